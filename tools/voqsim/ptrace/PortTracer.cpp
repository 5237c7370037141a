#include "PortTracer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "MachineFiles.h"
#include "ProgramStart.h"
#include "PortInstruction.h"
#include "PpdevDriver.h"

namespace voq::sim {

namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A tracee vanished under a request (killed from outside); its end is
// reported by waitpid like any other.
struct TTraceeGone {};

long Trace(__ptrace_request request, pid_t pid, void* address, void* data, const char* what) {
  errno = 0;
  const long result = ptrace(request, pid, address, data);
  if (result == -1 && errno != 0) {
    if (errno == ESRCH) throw TTraceeGone{};
    ThrowErrno(what);
  }
  return result;
}

void Resume(pid_t pid, int signal) {
  Trace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(signal)), "ptrace(PTRACE_CONT)");
}

user_regs_struct Registers(pid_t pid) {
  user_regs_struct regs{};
  Trace(PTRACE_GETREGS, pid, nullptr, &regs, "ptrace(PTRACE_GETREGS)");
  return regs;
}

void SetRegisters(pid_t pid, user_regs_struct& regs) {
  Trace(PTRACE_SETREGS, pid, nullptr, &regs, "ptrace(PTRACE_SETREGS)");
}

// What the system call filter reports with each stop (SECCOMP_RET_DATA).
enum : std::uint16_t { StopIoperm = 1, StopIopl = 2, StopPath = 3, StopDescriptorStat = 4, StopIoctl = 5 };

// The system calls whose path leads to the machine's files, and where their
// arguments are (x86-64 order: rdi, rsi, rdx, r10, r8, r9).
struct TPathCall {
  long Number;
  int Directory = -1;  // the directory descriptor; -1: the path is taken from the working directory
  int Path = 0;
  // For the stat family: the form of the buffer, where it is, and where the
  // flags are (AT_EMPTY_PATH with an empty path: the descriptor's own stat).
  int Form = 0;  // 0: none, 1: struct stat, 2: struct statx
  int Buffer = -1;
  int Flags = -1;
};

constexpr TPathCall PathCalls[] = {
    {__NR_open},
    {__NR_creat},
    {__NR_openat, 0, 1},
    {__NR_openat2, 0, 1},
    {__NR_stat, -1, 0, 1, 1},
    {__NR_lstat, -1, 0, 1, 1},
    {__NR_newfstatat, 0, 1, 1, 2, 3},
    {__NR_statx, 0, 1, 2, 4, 2},
    {__NR_access},
    {__NR_faccessat, 0, 1},
    {__NR_faccessat2, 0, 1},
    {__NR_readlink},
    {__NR_readlinkat, 0, 1},
    {__NR_chdir},
    {__NR_mkdir},
    {__NR_mkdirat, 0, 1},
    {__NR_unlink},
    {__NR_unlinkat, 0, 1},
    {__NR_rmdir},
    {__NR_statfs},
    {__NR_getxattr},
    {__NR_lgetxattr},
    {__NR_listxattr},
    {__NR_llistxattr},
};

const TPathCall* FindPathCall(long number) {
  for (const TPathCall& call : PathCalls) {
    if (call.Number == number) return &call;
  }
  return nullptr;
}

// Stops the 64-bit ioperm and iopl calls for the tracer, with a machine the
// calls that take paths, and with its device fstat and ioctl; lets every
// other system call through untouched.
std::vector<sock_filter> SyscallFilter(bool paths, bool device) {
  std::vector<std::pair<long, std::uint16_t>> stops = {{__NR_ioperm, StopIoperm}, {__NR_iopl, StopIopl}};
  if (paths) {
    for (const TPathCall& call : PathCalls) stops.emplace_back(call.Number, StopPath);
  }
  if (device) {
    stops.emplace_back(__NR_fstat, StopDescriptorStat);
    stops.emplace_back(__NR_ioctl, StopIoctl);
  }
  const auto jump = static_cast<std::uint8_t>(2 * stops.size() + 1);
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, jump),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const auto& [number, stop] : stops) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | stop));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return filter;
}

unsigned long long& Argument(user_regs_struct& regs, int index) {
  switch (index) {
    case 0: return regs.rdi;
    case 1: return regs.rsi;
    case 2: return regs.rdx;
    case 3: return regs.r10;
    case 4: return regs.r8;
    default: return regs.r9;
  }
}

// Makes the kernel skip the call and return result: the call number -1
// does it.
void SkipSyscall(pid_t pid, user_regs_struct& regs, long result) {
  regs.orig_rax = static_cast<unsigned long long>(-1);
  regs.rax = static_cast<unsigned long long>(result);
  SetRegisters(pid, regs);
}

bool ReadMemory(pid_t pid, std::uint64_t address, std::span<std::uint8_t> bytes) {
  const iovec local{bytes.data(), bytes.size()};
  const iovec remote{reinterpret_cast<void*>(address), bytes.size()};
  const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  if (got < 0 && errno == ESRCH) throw TTraceeGone{};
  return got == static_cast<ssize_t>(bytes.size());
}

bool WriteMemory(pid_t pid, std::uint64_t address, std::span<const std::uint8_t> bytes) {
  const iovec local{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  const iovec remote{reinterpret_cast<void*>(address), bytes.size()};
  const ssize_t got = process_vm_writev(pid, &local, 1, &remote, 1, 0);
  if (got < 0 && errno == ESRCH) throw TTraceeGone{};
  return got == static_cast<ssize_t>(bytes.size());
}

// The memory of a tracee, where the driver copies request arguments.
class TTraceeMemory final : public TCallerMemory {
 public:
  explicit TTraceeMemory(pid_t pid) noexcept : Pid(pid) {}
  bool Read(std::uint64_t address, std::span<std::uint8_t> bytes) override { return ReadMemory(Pid, address, bytes); }
  bool Write(std::uint64_t address, std::span<const std::uint8_t> bytes) override {
    return WriteMemory(Pid, address, bytes);
  }

 private:
  pid_t Pid;
};

// The NUL-terminated string at address in the tracee; none when it is not
// readable or longer than a path may be (the kernel answers the call then).
std::optional<std::string> ReadString(pid_t pid, std::uint64_t address) {
  std::string text;
  std::array<std::uint8_t, 256> chunk{};
  while (text.size() < PATH_MAX) {
    // Never across a page boundary: the next page may not be there.
    constexpr std::uint64_t PageSize = 4096;
    const std::size_t size = std::min<std::uint64_t>(chunk.size(), PageSize - address % PageSize);
    if (!ReadMemory(pid, address, std::span(chunk).first(size))) return std::nullopt;
    const auto end = std::find(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(size), 0);
    text.append(chunk.begin(), end);
    if (end != chunk.begin() + static_cast<std::ptrdiff_t>(size)) return text;
    address += size;
  }
  return std::nullopt;
}

// Where a symbolic link of /proc leads; none when it cannot be read.
std::optional<std::string> LinkTarget(const std::string& link) {
  std::array<char, PATH_MAX> target{};
  const ssize_t size = ::readlink(link.c_str(), target.data(), target.size());
  if (size <= 0 || static_cast<std::size_t>(size) == target.size()) return std::nullopt;
  return std::string(target.data(), static_cast<std::size_t>(size));
}

std::string ProcPath(pid_t pid, std::string_view what) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(what);
}

std::string FdInfoPath(pid_t pid, int fd) { return ProcPath(pid, "fdinfo/" + std::to_string(fd)); }

// Calls each(name, value) for every line "Name:<blanks>value" of a file of
// /proc (status, fdinfo), read in one go; false when it cannot be read.
template <typename TEach>
bool ForEachProcField(const std::string& file, TEach each) {
  const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::array<char, 4096> text{};
  const ssize_t size = ::read(in, text.data(), text.size());
  ::close(in);
  if (size <= 0) return false;
  std::string_view rest(text.data(), static_cast<std::size_t>(size));
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    value.remove_prefix(std::min(value.size(), value.find_first_not_of(" \t")));
    each(line.substr(0, colon), value);
  }
  return true;
}

// The value of one line "Name:\t<value>" of a file of /proc.
std::optional<std::string> ProcField(const std::string& file, std::string_view name) {
  std::optional<std::string> found;
  ForEachProcField(file, [&](std::string_view field, std::string_view value) {
    if (!found && field == name) found = std::string(value);
  });
  return found;
}

template <typename TNumber>
std::optional<TNumber> Number(std::string_view text, int base = 10) {
  TNumber value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

template <typename TNumber>
std::optional<TNumber> Number(const std::optional<std::string>& text, int base = 10) {
  if (!text) return std::nullopt;
  return Number<TNumber>(std::string_view(*text), base);
}

// A descriptor of the tracer's own, closed when it goes.
class TDescriptor {
 public:
  explicit TDescriptor(long fd) noexcept : Fd(static_cast<int>(fd)) {}
  ~TDescriptor() {
    if (Fd >= 0) ::close(Fd);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Get() const noexcept { return Fd; }

 private:
  int Fd;
};

// Marks of the open files of the device, in their file offsets: far above
// any offset of an empty file.
constexpr std::uint64_t FirstMark = std::uint64_t{1} << 40;

// Puts mark in the file offset of the tracee's open file fd (the offset
// belongs to the open file, which the tracer reaches through a copy of the
// descriptor).
bool MarkFile(pid_t pid, int fd, std::uint64_t mark) {
  const auto group = Number<pid_t>(ProcField(ProcPath(pid, "status"), "Tgid"));
  if (!group) return false;
  const TDescriptor process(::syscall(SYS_pidfd_open, *group, 0));
  if (process.Get() < 0) return false;
  const TDescriptor copy(::syscall(SYS_pidfd_getfd, process.Get(), fd, 0));
  if (copy.Get() < 0) return false;
  return ::lseek(copy.Get(), static_cast<off_t>(mark), SEEK_SET) == static_cast<off_t>(mark);
}

// Makes the stat buffer filled for the machine's device file that of the
// character device it stands for.
void MakeStatOfDevice(pid_t pid, std::uint64_t buffer, bool statx, unsigned minor) {
  // Read, changed and written back whole.
  const auto change = [&](auto& fields, auto make) {
    std::span bytes(reinterpret_cast<std::uint8_t*>(&fields), sizeof fields);
    if (!ReadMemory(pid, buffer, bytes)) return;
    make(fields, minor);
    WriteMemory(pid, buffer, bytes);
  };
  if (statx) {
    struct statx fields {};
    change(fields, MakeDeviceStatx);
  } else {
    struct stat fields {};
    change(fields, MakeDeviceStat);
  }
}

class TPipe {
 public:
  TPipe() {
    if (pipe2(Ends.data(), O_CLOEXEC) != 0) ThrowErrno("pipe2");
  }
  ~TPipe() {
    CloseRead();
    CloseWrite();
  }
  TPipe(const TPipe&) = delete;
  TPipe& operator=(const TPipe&) = delete;

  int Read() const noexcept { return Ends[0]; }
  int Write() const noexcept { return Ends[1]; }
  void CloseRead() noexcept { Close(Ends[0]); }
  void CloseWrite() noexcept { Close(Ends[1]); }

 private:
  static void Close(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::array<int, 2> Ends{-1, -1};
};

// What a child that could not become the program tells its parent.
struct TStartFailure {
  int Stage = 0;  // 1: system call filter, 2: exec
  int Error = 0;
};

[[noreturn]] void FailStart(int reportFd, int stage) noexcept {
  const TStartFailure failure{stage, errno};
  [[maybe_unused]] const auto written = ::write(reportFd, &failure, sizeof failure);
  _exit(127);
}

bool IsStopSignal(int signal) noexcept {
  return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

// Up to MaxInstructionLength bytes of the tracee's code at address; fewer
// when the code ends at an unreadable page.
std::size_t ReadCode(pid_t pid, std::uint64_t address, std::span<std::uint8_t, MaxInstructionLength> code) {
  constexpr std::uint64_t PageSize = 4096;
  const std::uint64_t toPageEnd = PageSize - address % PageSize;
  const std::size_t first = toPageEnd < code.size() ? static_cast<std::size_t>(toPageEnd) : code.size();
  const std::array<iovec, 2> local{{{code.data(), first}, {code.data() + first, code.size() - first}}};
  const std::array<iovec, 2> remote{{{reinterpret_cast<void*>(address), first},
                                     {reinterpret_cast<void*>(address + first), code.size() - first}}};
  const unsigned long pieces = first < code.size() ? 2 : 1;
  const ssize_t got = process_vm_readv(pid, local.data(), pieces, remote.data(), pieces, 0);
  if (got < 0) {
    if (errno == ESRCH) throw TTraceeGone{};
    return 0;  // no readable code at all: not ours to serve
  }
  return static_cast<std::size_t>(got);
}

}  // namespace

TPortTracer::TCpuPin::TCpuPin(bool pin) {
  if (!pin) return;
  if (sched_getaffinity(0, sizeof Saved, &Saved) != 0) ThrowErrno("sched_getaffinity");
  int cpu = sched_getcpu();
  if (cpu < 0 || !CPU_ISSET(cpu, &Saved)) {
    for (cpu = 0; cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &Saved); ++cpu) {
    }
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) ThrowErrno("sched_setaffinity");
  Active = true;
}

TPortTracer::TCpuPin::~TCpuPin() {
  if (Active) sched_setaffinity(0, sizeof Saved, &Saved);
}

TPortTracer::TPortTracer(std::span<const std::string> command, TPortTracerOptions options)
    : Options(options), Pin(options.PinToOneCpu), NextMark(FirstMark) {
  if (command.empty()) throw std::invalid_argument("no program to run");
  for (const TMachineDevice& device : Options.Machine ? Options.Machine->Devices() : std::vector<TMachineDevice>{}) {
    // The device's file as /proc shows it among a tracee's open files.
    const TDescriptor own(::open(device.File.c_str(), O_PATH | O_CLOEXEC));
    if (own.Get() < 0) ThrowErrno("cannot open the machine's device file");
    const auto file = ReadOpenFile("/proc/self/fdinfo/" + std::to_string(own.Get()));
    if (!file) throw std::runtime_error("cannot read what /proc says of the machine's device file");
    DeviceFiles.push_back(*file);
  }
  try {
    Start(command);
  } catch (...) {
    KillAll();
    throw;
  }
}

TPortTracer::~TPortTracer() { KillAll(); }

void TPortTracer::Start(std::span<const std::string> command) {
  // Everything the child needs is made before the fork: after it, the child
  // may only make async-signal-safe calls.
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  auto filter = SyscallFilter(Options.Machine != nullptr, !DeviceFiles.empty());
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  TPipe go;      // the tracer has attached: the child may exec
  TPipe report;  // a TStartFailure, or end of file once exec succeeded

  const pid_t child = fork();
  if (child < 0) ThrowErrno("fork");
  if (child == 0) {
    ::close(go.Write());
    ::close(report.Read());
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      // Without the privilege to filter system calls, the filter may only be
      // set for a process that can gain no privileges.
      if (errno != EACCES || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        FailStart(report.Write(), 1);
    }
    char byte = 0;
    if (::read(go.Read(), &byte, 1) != 1) _exit(127);  // the tracer went away
    execvp(argv[0], argv.data());
    FailStart(report.Write(), 2);
  }

  Program = child;
  Tracees.emplace(child, TTracee{});
  go.CloseRead();
  report.CloseWrite();
  const long traceOptions = PTRACE_O_EXITKILL | PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEFORK |
                            PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACESYSGOOD;
  if (ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void*>(traceOptions)) != 0)
    ThrowErrno("ptrace(PTRACE_SEIZE)");
  const char byte = 1;
  if (::write(go.Write(), &byte, 1) != 1) ThrowErrno("write");
  go.CloseWrite();

  while (!Loaded && Tracees.contains(Program)) Step(Program);
  if (Loaded) return;

  TStartFailure failure;
  if (::read(report.Read(), &failure, sizeof failure) == static_cast<ssize_t>(sizeof failure)) {
    errno = failure.Error;
    ThrowErrno(failure.Stage == 1 ? "cannot filter the system calls of '" + command[0] + "'"
                                  : "cannot run '" + command[0] + "'");
  }
  throw std::runtime_error("'" + command[0] + "' ended before it started");
}

int TPortTracer::Serve(TPortBackend& backend) {
  Backend = &backend;
  for (std::size_t device = 0; device < DeviceFiles.size(); ++device) {
    Drivers.push_back(std::make_unique<TPpdevDriver>(
        backend, Options.Machine->Devices()[device].Base,
        [this, device](std::uint64_t mark) { return FileStillOpen(device, mark); }));
  }
  struct TForget {
    TPortBackend*& Backend;
    std::vector<std::unique_ptr<TPpdevDriver>>& Drivers;
    ~TForget() {
      Backend = nullptr;
      Drivers.clear();
    }
  } forget{Backend, Drivers};
  while (!Tracees.empty()) Step(-1);
  return ExitStatusOf(ProgramStatus);
}

void TPortTracer::Step(pid_t which) {
  int status = 0;
  const pid_t pid = waitpid(which, &status, __WALL);
  if (pid < 0) {
    if (errno == EINTR) return;
    ThrowErrno("waitpid");
  }
  try {
    if (WIFSTOPPED(status))
      OnStop(pid, status);
    else
      OnEnd(pid, status);
  } catch (const TTraceeGone&) {
    // Its end comes with a later waitpid.
  }
}

void TPortTracer::OnEnd(pid_t pid, int status) {
  Tracees.erase(pid);
  Unclaimed.erase(pid);
  if (pid == Program) ProgramStatus = status;
}

void TPortTracer::OnStop(pid_t pid, int status) {
  const auto found = Tracees.find(pid);
  if (found == Tracees.end()) {
    // A new tracee stopped before its creator reported it: it waits until the
    // creator's permission can be handed down.
    Unclaimed.insert(pid);
    return;
  }
  const int signal = WSTOPSIG(status);
  const int event = static_cast<unsigned>(status) >> 16;
  switch (event) {
    case PTRACE_EVENT_SECCOMP:
      OnSeccompStop(pid);
      return;
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE: {
      unsigned long child = 0;
      Trace(PTRACE_GETEVENTMSG, pid, nullptr, &child, "ptrace(PTRACE_GETEVENTMSG)");
      OnNewTracee(pid, static_cast<pid_t>(child));
      Resume(pid, 0);
      return;
    }
    case PTRACE_EVENT_EXEC: {
      // An exec by another thread than the leader takes over the leader's id.
      unsigned long former = 0;
      Trace(PTRACE_GETEVENTMSG, pid, nullptr, &former, "ptrace(PTRACE_GETEVENTMSG)");
      const auto formerPid = static_cast<pid_t>(former);
      if (formerPid != pid) {
        if (const auto old = Tracees.find(formerPid); old != Tracees.end()) {
          found->second.Permission = old->second.Permission;
          Tracees.erase(old);
        }
      }
      if (pid == Program) Loaded = true;
      Resume(pid, 0);
      return;
    }
    case PTRACE_EVENT_STOP:
      if (found->second.AwaitingStart) {
        found->second.AwaitingStart = false;
        Resume(pid, 0);
      } else if (IsStopSignal(signal)) {
        // Group stop: stay stopped until SIGCONT, as without the tracer.
        Trace(PTRACE_LISTEN, pid, nullptr, nullptr, "ptrace(PTRACE_LISTEN)");
      } else {
        Resume(pid, 0);
      }
      return;
    case 0:
      if (signal == (SIGTRAP | 0x80)) {
        OnSyscallExit(pid);
        Resume(pid, 0);
        return;
      }
      Resume(pid, signal == SIGSEGV && ServePortFault(pid) ? 0 : signal);
      return;
    default:
      Resume(pid, 0);
      return;
  }
}

void TPortTracer::OnNewTracee(pid_t parent, pid_t child) {
  TTracee& tracee = Tracees[child];
  tracee.Permission = Tracees[parent].Permission;
  if (Unclaimed.erase(child) != 0) {
    Resume(child, 0);
  } else {
    tracee.AwaitingStart = true;
  }
}

void TPortTracer::OnSeccompStop(pid_t pid) {
  unsigned long which = 0;
  Trace(PTRACE_GETEVENTMSG, pid, nullptr, &which, "ptrace(PTRACE_GETEVENTMSG)");
  user_regs_struct regs = Registers(pid);
  bool stopAtExit = false;
  switch (which) {
    case StopIoperm:
    case StopIopl:
      SkipSyscall(pid, regs, ServeIoPermission(pid, which, regs));
      break;
    case StopPath:
      stopAtExit = ServePath(pid, regs);
      break;
    case StopDescriptorStat:
      stopAtExit = ServeDescriptorStat(pid, regs);
      break;
    case StopIoctl:
      ServeIoctl(pid, regs);
      break;
    default:
      break;
  }
  if (stopAtExit) {
    Trace(PTRACE_SYSCALL, pid, nullptr, nullptr, "ptrace(PTRACE_SYSCALL)");
  } else {
    Resume(pid, 0);
  }
}

void TPortTracer::OnSyscallExit(pid_t pid) {
  TTracee& tracee = Tracees[pid];
  if (!tracee.Exit) return;
  const TSyscallExit exit = *tracee.Exit;
  tracee.Exit.reset();
  user_regs_struct regs = Registers(pid);
  if (exit.Form != TStatForm::None && regs.rax == 0)
    MakeStatOfDevice(pid, exit.Buffer, exit.Form == TStatForm::Statx, exit.Minor);
  if (exit.Argument >= 0) {
    // The call's arguments are the program's registers, which it may still
    // count on.
    Argument(regs, exit.Argument) = exit.Saved;
    SetRegisters(pid, regs);
  }
}

long TPortTracer::ServeIoPermission(pid_t pid, unsigned long which, const user_regs_struct& regs) {
  TIoPermission& permission = Tracees[pid].Permission;
  const auto mayUsePorts = [&] { return MayUsePorts(pid); };
  // ioperm(from, num, turn_on), turn_on an int; iopl(level).
  if (which == StopIoperm)
    return permission.Ioperm(Options.Ports, regs.rdi, regs.rsi, static_cast<std::uint32_t>(regs.rdx) != 0, mayUsePorts);
  return permission.Iopl(regs.rdi, mayUsePorts);
}

bool TPortTracer::MayUsePorts(pid_t pid) const {
  return RuleGrantsPorts(Options.DirectAccess,
                         [&] { return Number<std::uint64_t>(ProcField(ProcPath(pid, "status"), "CapEff"), 16); });
}

bool TPortTracer::ServePath(pid_t pid, user_regs_struct& regs) {
  const TPathCall* call = FindPathCall(static_cast<long>(regs.orig_rax));
  if (!call || !Options.Machine) return false;
  const std::uint64_t address = Argument(regs, call->Path);
  const std::optional<std::string> path = ReadString(pid, address);
  if (!path) return false;  // the kernel answers
  const int directory = call->Directory >= 0 ? static_cast<int>(Argument(regs, call->Directory)) : AT_FDCWD;

  TSyscallExit exit;
  const auto statOfDevice = [&](std::size_t device) {
    exit.Form = call->Form == 2 ? TStatForm::Statx : TStatForm::Stat;
    exit.Buffer = Argument(regs, call->Buffer);
    exit.Minor = Options.Machine->Devices()[device].Minor;
  };
  if (path->empty()) {
    // The stat of the descriptor itself (AT_EMPTY_PATH).
    if (call->Form == 0 || (Argument(regs, call->Flags) & AT_EMPTY_PATH) == 0) return false;
    const auto device = DeviceOf(pid, directory);
    if (!device) return false;
    statOfDevice(*device);
    Tracees[pid].Exit = exit;
    return true;
  }
  std::string base;
  if (!path->starts_with('/')) {
    const auto from = LinkTarget(ProcPath(pid, directory == AT_FDCWD ? "cwd" : "fd/" + std::to_string(directory)));
    if (!from) return false;
    base = *from;
  }
  const std::string normal = NormalPath(base, *path);
  const std::optional<std::string> redirected = Options.Machine->Redirect(normal);
  const auto& devices = Options.Machine->Devices();
  for (std::size_t device = 0; device < devices.size(); ++device) {
    if (call->Form != 0 && (redirected ? *redirected : normal) == devices[device].File.string()) statOfDevice(device);
  }
  if (redirected) {
    // The new path goes below the stack pointer, past the red zone that the
    // code below it may use.
    constexpr std::uint64_t RedZone = 128;
    const std::uint64_t at = (regs.rsp - RedZone - redirected->size() - 1) & ~std::uint64_t{15};
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(redirected->c_str()), redirected->size() + 1);
    if (!WriteMemory(pid, at, bytes)) {
      SkipSyscall(pid, regs, -EFAULT);
      return false;
    }
    exit.Argument = call->Path;
    exit.Saved = address;
    Argument(regs, call->Path) = at;
    SetRegisters(pid, regs);
  }
  if (exit.Argument < 0 && exit.Form == TStatForm::None) return false;
  Tracees[pid].Exit = exit;
  return true;
}

bool TPortTracer::ServeDescriptorStat(pid_t pid, const user_regs_struct& regs) {
  // fstat(fd, buffer)
  const auto device = DeviceOf(pid, static_cast<int>(regs.rdi));
  if (!device) return false;
  Tracees[pid].Exit = TSyscallExit{-1, 0, TStatForm::Stat, regs.rsi, Options.Machine->Devices()[*device].Minor};
  return true;
}

void TPortTracer::ServeIoctl(pid_t pid, user_regs_struct& regs) {
  // ioctl(unsigned int fd, unsigned int request, unsigned long argument)
  const auto fd = static_cast<int>(static_cast<std::uint32_t>(regs.rdi));
  const auto request = static_cast<std::uint32_t>(regs.rsi);
  if (KernelsOwnRequest(request)) return;
  const std::optional<TOpenFile> file = ReadOpenFile(FdInfoPath(pid, fd));
  const auto device = file ? DeviceOf(*file) : std::nullopt;
  if (!device || *device >= Drivers.size()) return;
  std::uint64_t mark = file->Position;
  if (mark < FirstMark || mark >= NextMark) {
    // The file's first request: it gets its mark.
    mark = NextMark;
    if (!MarkFile(pid, fd, mark)) {
      SkipSyscall(pid, regs, -EIO);
      return;
    }
    ++NextMark;
  }
  TTraceeMemory memory(pid);
  SkipSyscall(pid, regs, Drivers[*device]->Request(mark, request, regs.rdx, memory));
  ++ServedDeviceRequests;
}

std::optional<std::size_t> TPortTracer::DeviceOf(const TOpenFile& file) const {
  for (std::size_t device = 0; device < DeviceFiles.size(); ++device) {
    if (file.Inode == DeviceFiles[device].Inode && file.MountId == DeviceFiles[device].MountId) return device;
  }
  return std::nullopt;
}

std::optional<std::size_t> TPortTracer::DeviceOf(pid_t pid, int fd) const {
  if (DeviceFiles.empty() || fd < 0) return std::nullopt;
  const std::optional<TOpenFile> file = ReadOpenFile(FdInfoPath(pid, fd));
  return file ? DeviceOf(*file) : std::nullopt;
}

bool TPortTracer::FileStillOpen(std::size_t device, std::uint64_t mark) const {
  for (const auto& [pid, tracee] : Tracees) {
    const std::string fds = ProcPath(pid, "fdinfo");
    DIR* directory = ::opendir(fds.c_str());
    if (!directory) continue;
    bool found = false;
    while (const dirent* entry = ::readdir(directory)) {
      if (entry->d_name[0] == '.') continue;
      const std::optional<TOpenFile> file = ReadOpenFile(fds + "/" + entry->d_name);
      if (file && file->Position == mark && DeviceOf(*file) == device) {
        found = true;
        break;
      }
    }
    ::closedir(directory);
    if (found) return true;
  }
  return false;
}

std::optional<TPortTracer::TOpenFile> TPortTracer::ReadOpenFile(const std::string& fdinfo) {
  // "pos:\t<offset>", "flags:\t<octal>", "mnt_id:\t<id>", "ino:\t<inode>", ...
  std::optional<std::uint64_t> position;
  std::optional<std::uint64_t> inode;
  std::optional<long> mount;
  ForEachProcField(fdinfo, [&](std::string_view name, std::string_view value) {
    if (name == "pos") position = Number<std::uint64_t>(value);
    if (name == "ino") inode = Number<std::uint64_t>(value);
    if (name == "mnt_id") mount = Number<long>(value);
  });
  if (!position || !inode || !mount) return std::nullopt;
  return TOpenFile{*position, *inode, *mount};
}

bool TPortTracer::ServePortFault(pid_t pid) {
  if (Backend == nullptr) return false;
  siginfo_t info{};
  Trace(PTRACE_GETSIGINFO, pid, nullptr, &info, "ptrace(PTRACE_GETSIGINFO)");
  if (info.si_code != SI_KERNEL) return false;  // sent by someone, or a page fault

  user_regs_struct regs = Registers(pid);
  constexpr unsigned long long UserCode64 = 0x33;
  if (regs.cs != UserCode64) return false;
  std::array<std::uint8_t, MaxInstructionLength> code{};
  const std::size_t got = ReadCode(pid, regs.rip, code);
  const auto instruction = DecodePortInstruction(std::span(code).first(got));
  if (!instruction) return false;

  const std::uint32_t port = PortOf(*instruction, regs.rdx);
  const auto range = Options.Ports.Find(port, instruction->Width);
  if (!range || !Tracees[pid].Permission.Allows(Options.Ports, *range, port, instruction->Width)) return false;
  regs.rax = CarryOutPortInstruction(*instruction, port, regs.rax, *Backend);
  regs.rip += instruction->Length;
  SetRegisters(pid, regs);
  ++Served;
  return true;
}

void TPortTracer::KillAll() noexcept {
  std::unordered_set<pid_t> remaining(Unclaimed);
  for (const auto& [pid, tracee] : Tracees) remaining.insert(pid);
  for (const pid_t pid : remaining) ::kill(pid, SIGKILL);
  while (!remaining.empty()) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (WIFSTOPPED(status)) {
      // A tracee created in the meantime.
      if (remaining.insert(pid).second) ::kill(pid, SIGKILL);
      continue;
    }
    remaining.erase(pid);
    if (pid == Program) ProgramStatus = status;
  }
  Tracees.clear();
  Unclaimed.clear();
}

}  // namespace voq::sim
