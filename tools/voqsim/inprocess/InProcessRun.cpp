#include "InProcessRun.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/ppdev.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "MachineFiles.h"
#include "ProgramStart.h"
#include "SharedRun.h"

extern char** environ;

namespace voq::sim {

using inprocess::PutText;
using inprocess::TSharedRun;

namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

constexpr std::string_view LibraryName = "libvoqsim-inprocess.so";

// The shared memory of a run, unmapped and closed when it goes.
class TSharedMemory {
 public:
  TSharedMemory() {
    Fd = static_cast<int>(::syscall(SYS_memfd_create, "voqsim-run", MFD_CLOEXEC));
    if (Fd < 0) ThrowErrno("cannot make the run's shared memory");
    if (::ftruncate(Fd, sizeof(TSharedRun)) != 0) {
      ::close(Fd);
      ThrowErrno("cannot make the run's shared memory");
    }
    void* memory = ::mmap(nullptr, sizeof(TSharedRun), PROT_READ | PROT_WRITE, MAP_SHARED, Fd, 0);
    if (memory == MAP_FAILED) {
      ::close(Fd);
      ThrowErrno("cannot map the run's shared memory");
    }
    Run = std::construct_at(static_cast<TSharedRun*>(memory));
  }
  ~TSharedMemory() {
    std::destroy_at(Run);
    ::munmap(Run, sizeof(TSharedRun));
    ::close(Fd);
  }
  TSharedMemory(const TSharedMemory&) = delete;
  TSharedMemory& operator=(const TSharedMemory&) = delete;

  TSharedRun& Get() const noexcept { return *Run; }
  int Descriptor() const noexcept { return Fd; }

 private:
  int Fd = -1;
  TSharedRun* Run = nullptr;
};

// Keeps every process of the run off the machine's real port whatever
// happens (a program started from the program does not load the library):
// ioperm() and iopl() fail with EPERM and the requests of the ppdev driver's
// set fail with ENOTTY in the kernel, as on a machine without the port.
std::vector<sock_filter> SafetyFilter() {
  constexpr auto Errno = [](int error) { return static_cast<std::uint32_t>(SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)); };
  constexpr std::uint32_t RequestLow = offsetof(seccomp_data, args) + sizeof(std::uint64_t);  // args[1], low half
  return {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioperm, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, Errno(EPERM)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_iopl, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, Errno(EPERM)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The request's type byte 'p' and a number from PPSETMODE's up.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, RequestLow),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xFF00),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PP_IOCTL << 8, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, RequestLow),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xFF),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, _IOC_NR(PPSETMODE), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, Errno(ENOTTY)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
}

// The program's environment with the library loaded in front of what
// LD_PRELOAD loads, and the descriptor of the shared memory; what the program
// had is kept in it, for the library to put back.
std::vector<std::string> ProgramEnvironment(TSharedRun& run, const std::string& library, int shared) {
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view text(*variable);
    if (text.starts_with("LD_PRELOAD=")) {
      run.HadPreload = true;
      PutText(run.ProgramPreload, text.substr(11));
      continue;
    }
    if (text.starts_with(std::string(inprocess::SharedRunVariable) + "=")) continue;
    environment.emplace_back(text);
  }
  std::string preload = "LD_PRELOAD=" + library;
  if (run.HadPreload && run.ProgramPreload[0] != '\0') preload += std::string(":") + run.ProgramPreload;
  environment.push_back(preload);
  environment.push_back(std::string(inprocess::SharedRunVariable) + "=" + std::to_string(shared));
  return environment;
}

// What a child that could not become the program tells voqsim.
struct TStartFailure {
  int Stage = 0;  // 1: the safety filter, 2: exec
  int Error = 0;
};

[[noreturn]] void FailStart(int reportFd, int stage) noexcept {
  const TStartFailure failure{stage, errno};
  [[maybe_unused]] const auto written = ::write(reportFd, &failure, sizeof failure);
  ::_exit(127);
}

bool KeepOpenAcrossExec(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

}  // namespace

std::optional<std::string> InProcessLibrary() {
  std::array<char, PATH_MAX> self{};
  const ssize_t size = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (size <= 0) return std::nullopt;
  const std::filesystem::path directory = std::filesystem::path(std::string(self.data(), static_cast<std::size_t>(size))).parent_path();
  for (const std::filesystem::path& candidate :
       {directory / LibraryName, directory / VOQSIM_LIBRARY_FROM_PROGRAM / LibraryName}) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(candidate, error)) continue;
    std::string path = std::filesystem::weakly_canonical(candidate).string();
    // LD_PRELOAD splits its list at spaces and colons and has no escape:
    // a library there cannot be named to the program.
    if (path.find_first_of(" :") != std::string::npos) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

TInProcessRun RunInProcess(std::span<const std::string> command, TImageFile& image, const TPlayerFaults& faults,
                           const TMachine& machine, const std::string& library) {
  if (command.empty()) throw std::invalid_argument("no program to run");
  const TMachineFiles files(machine.Ways.Ppdev, machine.Bases());
  const TSharedMemory memory;
  TSharedRun& run = memory.Get();
  run.Faults = faults;
  run.ChipsPresent = image.ChipsPresent();
  run.ImageFd = image.Descriptor();
  run.ImageUse = image.Use();
  PutMachine(run, machine);
  PutText(run.MachineRoot, files.Root().string());

  // Everything the child needs is made before the fork: after it, the child
  // may only make async-signal-safe calls.
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = ProgramEnvironment(run, library, memory.Descriptor());
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::vector<sock_filter> filter = SafetyFilter();
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  std::array<int, 2> report{};
  if (::pipe2(report.data(), O_CLOEXEC) != 0) ThrowErrno("pipe2");

  const pid_t voqsim = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    ThrowErrno("fork");
  }
  if (child == 0) {
    ::close(report[0]);
    // The program goes with voqsim, as a traced one does.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != voqsim) ::_exit(127);
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      // Without the privilege to filter system calls, the filter may only be
      // set for a process that can gain no privileges.
      if (errno != EACCES || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        FailStart(report[1], 1);
    }
    if (!KeepOpenAcrossExec(memory.Descriptor()) || !KeepOpenAcrossExec(image.Descriptor())) FailStart(report[1], 2);
    ::execvpe(argv[0], argv.data(), envp.data());
    FailStart(report[1], 2);
  }
  ::close(report[1]);
  TStartFailure failure;
  const ssize_t got = ::read(report[0], &failure, sizeof failure);
  ::close(report[0]);
  const TKeyboardSignalsIgnored keyboard;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) ThrowErrno("waitpid");
  }
  if (got == static_cast<ssize_t>(sizeof failure)) {
    errno = failure.Error;
    ThrowErrno(failure.Stage == 1 ? "cannot filter the system calls of '" + command[0] + "'"
                                  : "cannot run '" + command[0] + "'");
  }

  TInProcessRun result;
  result.Status = ExitStatusOf(status);
  result.Served = run.Served.load(std::memory_order_acquire) == child;
  result.Instructions = run.Instructions.load(std::memory_order_relaxed);
  result.Requests = run.Requests.load(std::memory_order_relaxed);
  result.ViolationCount = run.Violations.load(std::memory_order_acquire);
  const std::uint32_t kept = run.KeptViolations.load(std::memory_order_acquire);
  for (std::uint32_t i = 0; i < kept && i < TVirtualPlayer::MaxKeptViolations; ++i)
    result.Violations.emplace_back(run.ViolationTexts[i]);
  result.Refused = run.Refused.load(std::memory_order_acquire) != 0;
  result.LibraryFailed = run.Failed.load(std::memory_order_acquire) != 0;
  if (run.ModelFailed.load(std::memory_order_acquire) != 0) result.ModelFailure = run.ModelFailure;
  return result;
}

}  // namespace voq::sim
