#include "PortTracer.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "PortInstruction.h"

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
enum : std::uint16_t { StopIoperm = 1, StopIopl = 2 };

// Stops the 64-bit ioperm and iopl calls for the tracer and lets every other
// system call through untouched.
std::array<sock_filter, 8> SyscallFilter() {
  return {{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioperm, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_iopl, 1, 2),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | StopIoperm),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | StopIopl),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }};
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

int ExitStatusOf(int waitStatus) noexcept {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 255;
}

bool TIoPermission::Allows(const TPortRange& range, std::uint32_t port, std::uint32_t width) const noexcept {
  if (Iopl3) return true;
  const std::uint64_t wanted = ((std::uint64_t{1} << width) - 1) << (port - range.First);
  return (Ports & wanted) == wanted;
}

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
    : Options(options), Pin(options.PinToOneCpu) {
  if (command.empty()) throw std::invalid_argument("no program to run");
  if (Options.Ports.Count == 0 || Options.Ports.Count > 64)
    throw std::invalid_argument("the served ports must be 1 to 64 ports");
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
  auto filter = SyscallFilter();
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
                            PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE;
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
  struct TForget {
    TPortBackend*& Backend;
    ~TForget() { Backend = nullptr; }
  } forget{Backend};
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
      ServeSyscall(pid);
      Resume(pid, 0);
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

void TPortTracer::ServeSyscall(pid_t pid) {
  unsigned long which = 0;
  Trace(PTRACE_GETEVENTMSG, pid, nullptr, &which, "ptrace(PTRACE_GETEVENTMSG)");
  user_regs_struct regs = Registers(pid);
  TIoPermission& permission = Tracees[pid].Permission;
  const TPortRange& range = Options.Ports;
  long result = 0;
  if (which == StopIoperm) {
    // ioperm(from, num, turn_on), with the kernel's check of the range.
    const std::uint64_t from = regs.rdi;
    const std::uint64_t count = regs.rsi;
    const bool turnOn = static_cast<std::uint32_t>(regs.rdx) != 0;  // an int
    if (count == 0 || from >= 0x10000 || count > 0x10000 - from) {
      result = -EINVAL;
    } else {
      for (std::uint64_t port = from; port < from + count; ++port) {
        if (!range.Contains(static_cast<std::uint32_t>(port), 1)) continue;
        const std::uint64_t bit = std::uint64_t{1} << (port - range.First);
        permission.Ports = turnOn ? permission.Ports | bit : permission.Ports & ~bit;
      }
    }
  } else {
    // iopl(level)
    const std::uint64_t level = regs.rdi;
    if (level > 3) {
      result = -EINVAL;
    } else {
      permission.Iopl3 = level == 3;
    }
  }
  // The call number -1 makes the kernel skip the call and return rax.
  regs.orig_rax = static_cast<unsigned long long>(-1);
  regs.rax = static_cast<unsigned long long>(result);
  SetRegisters(pid, regs);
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

  const std::uint32_t port = instruction->Imm8 ? *instruction->Imm8 : static_cast<std::uint32_t>(regs.rdx & 0xFFFF);
  const std::uint32_t width = instruction->Width;
  if (!Options.Ports.Contains(port, width) || !Tracees[pid].Permission.Allows(Options.Ports, port, width))
    return false;

  // A wide access reaches the byte-wide registers one after the other, the
  // lowest port first.
  if (instruction->Direction == TPortDirection::Out) {
    for (std::uint32_t i = 0; i < width; ++i)
      Backend->Out(static_cast<std::uint16_t>(port + i), static_cast<std::uint8_t>(regs.rax >> (8 * i)));
  } else {
    std::uint64_t value = 0;
    for (std::uint32_t i = 0; i < width; ++i)
      value |= std::uint64_t{Backend->In(static_cast<std::uint16_t>(port + i))} << (8 * i);
    // al and ax keep the rest of rax; eax clears the upper half, as every
    // 32-bit register write does.
    const std::uint64_t kept = width == 1 ? ~std::uint64_t{0xFF} : width == 2 ? ~std::uint64_t{0xFFFF} : 0;
    regs.rax = (regs.rax & kept) | value;
  }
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
