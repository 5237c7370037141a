// The library `voqsim run` loads into the program (LD_PRELOAD) to serve its
// port traffic in the program's own process, where it is made:
//   - ioperm() and iopl() are answered as the machine would answer them;
//   - a port instruction faults (the kernel grants no port), and the fault
//     handler carries it out on the player and lets the program go on after
//     it; every other fault goes on to the program's own handler, or ends the
//     program as it would have;
//   - ioctl() on the machine's ppdev device is served by the model of the
//     driver, every other ioctl goes to the kernel;
//   - the C library's functions that take a path lead the machine's own
//     places into the machine's directory (MachineFiles.h), and the stat
//     functions make the device's file look like the device.
// The program keeps its own handlers for the faults: sigaction() and signal()
// for SIGSEGV and SIGBUS record them, and the library's handler passes on to
// them every fault that is not a port instruction's.
//
// The library serves the process voqsim starts, and only it: it takes its
// settings out of the environment (SharedRun.h), so that programs started
// from it never load it, and a process forked from it that uses the port is
// ended with a line that says so.

#undef _FORTIFY_SOURCE

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "MachineFiles.h"
#include "MemoryProbe.h"
#include "ServedProcess.h"
#include "SharedRun.h"

#define VOQSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace voq::sim::inprocess {
namespace {

// The process served; null in any other process, where every function below
// is the C library's.
TServedProcess* Served = nullptr;
std::optional<TServedProcess> Process;

// The C library's own definition of a function the library takes over.
template <typename TFunction>
TFunction* Next(const char* name) noexcept {
  return reinterpret_cast<TFunction*>(::dlsym(RTLD_NEXT, name));
}
// The same for a function the C library keeps in an older version only.
template <typename TFunction>
TFunction* NextOld(const char* name) noexcept {
  return reinterpret_cast<TFunction*>(::dlvsym(RTLD_NEXT, name, "GLIBC_2.2.5"));
}

int Result(long result) noexcept {
  if (result < 0) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return static_cast<int>(result);
}

// ---- Faults

using TSigaction = int(int, const struct sigaction*, struct sigaction*);
TSigaction* RealSigaction = nullptr;

// The actions the program asked for, of the signals the library takes.
struct sigaction ProgramSegv {};
struct sigaction ProgramBus {};

bool Taken(int signal) noexcept { return Served != nullptr && (signal == SIGSEGV || signal == SIGBUS); }
struct sigaction& ProgramAction(int signal) noexcept { return signal == SIGSEGV ? ProgramSegv : ProgramBus; }

// What would have happened to the signal without the library.
void PassOn(int signal, siginfo_t* info, void* context) {
  struct sigaction& action = ProgramAction(signal);
  const bool sent = info->si_code <= 0;  // by kill() or raise(), not by a fault
  if (action.sa_handler == SIG_IGN && sent) return;
  if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) {
    // The default action ends the program: a fault comes back as the
    // instruction runs again, a signal sent is sent again (the handler runs
    // with the signal unblocked).
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    RealSigaction(signal, &defaults, nullptr);
    if (sent) ::raise(signal);
    return;
  }
  const struct sigaction run = action;
  if ((static_cast<unsigned>(run.sa_flags) & SA_RESETHAND) != 0) {
    action = {};
    action.sa_handler = SIG_DFL;
  }
  sigset_t mask = run.sa_mask;
  if ((run.sa_flags & SA_NODEFER) == 0) sigaddset(&mask, signal);
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &mask, &saved);
  if ((run.sa_flags & SA_SIGINFO) != 0) {
    run.sa_sigaction(signal, info, context);
  } else {
    run.sa_handler(signal);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void OnFault(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  auto& registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const auto rip = static_cast<std::uintptr_t>(registers[REG_RIP]);
  if (const auto resume = ProbeResumeAt(rip)) {
    registers[REG_RIP] = static_cast<greg_t>(*resume);
    errno = savedErrno;
    return;
  }
  // A port instruction without the permission faults with a general
  // protection fault: SIGSEGV from the kernel, in 64-bit code.
  constexpr std::uint64_t UserCode64 = 0x33;
  const auto codeSegment = static_cast<std::uint64_t>(registers[REG_CSGSFS]) & 0xFFFF;
  if (signal == SIGSEGV && info->si_code == SI_KERNEL && Served != nullptr && codeSegment == UserCode64) {
    auto rax = static_cast<std::uint64_t>(registers[REG_RAX]);
    if (const auto length = Served->ServePortInstruction(rip, rax, static_cast<std::uint64_t>(registers[REG_RDX]))) {
      registers[REG_RAX] = static_cast<greg_t>(rax);
      registers[REG_RIP] = static_cast<greg_t>(rip + *length);
      errno = savedErrno;
      return;
    }
  }
  errno = savedErrno;
  PassOn(signal, info, context);
}

void TakeFaults() {
  struct sigaction ours {};
  ours.sa_sigaction = OnFault;
  // Unblocked in the handler: a copy of the program's memory may fault in
  // it, and a signal sent again must end the program.
  ours.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART;
  sigemptyset(&ours.sa_mask);
  RealSigaction(SIGSEGV, &ours, &ProgramSegv);
  RealSigaction(SIGBUS, &ours, &ProgramBus);
}

// ---- Start

[[noreturn]] void FailStart(TSharedRun& shared, std::string_view what) noexcept {
  const std::string text = "voqsim: cannot serve the program in its own process: " + std::string(what) + "\n";
  shared.Failed.store(1, std::memory_order_release);
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
  ::_exit(1);
}

// Gives the program back the environment it was started with.
void RestoreEnvironment(const TSharedRun& shared) {
  ::unsetenv(SharedRunVariable);
  if (shared.HadPreload) {
    ::setenv("LD_PRELOAD", shared.ProgramPreload, 1);
  } else {
    ::unsetenv("LD_PRELOAD");
  }
}

__attribute__((constructor)) void StartServing() {
  const char* handle = ::getenv(SharedRunVariable);
  if (handle == nullptr) return;
  int fd = -1;
  const std::string_view text(handle);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (error != std::errc{} || end != text.data() + text.size() || fd < 0) return;
  void* memory = ::mmap(nullptr, sizeof(TSharedRun), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (memory == MAP_FAILED) {
    const std::string failure = "voqsim: cannot serve the program in its own process: cannot map the run's memory\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, failure.data(), failure.size());
    ::_exit(1);
  }
  auto& shared = *static_cast<TSharedRun*>(memory);
  if (shared.Magic != TSharedRun::ExpectedMagic || shared.Size != sizeof(TSharedRun))
    FailStart(shared, "the library is not the one of this voqsim");
  pid_t none = 0;
  if (!shared.Served.compare_exchange_strong(none, ::getpid())) return;  // not the program: never served
  RestoreEnvironment(shared);
  RealSigaction = Next<TSigaction>("sigaction");
  if (RealSigaction == nullptr) FailStart(shared, "no sigaction in the C library");
  try {
    Process.emplace(shared);
  } catch (const std::exception& failure) {
    FailStart(shared, failure.what());
  }
  Served = &*Process;
  TakeFaults();
  pthread_atfork(nullptr, nullptr, [] {
    if (Served != nullptr) Served->Forked();
  });
}

// ---- Paths

// The path a call hands the C library for a path it names relative to a
// directory: the machine's, where it names one of the machine's own places.
class TPath {
 public:
  TPath(int directory, const char* path) : Given(path) {
    if (Served != nullptr) Machine = Served->MachinePathOf(directory, path);
  }
  explicit TPath(const char* path) : TPath(AT_FDCWD, path) {}
  const char* Get() const noexcept { return Machine ? Machine->c_str() : Given; }
  bool Redirected() const noexcept { return Machine.has_value(); }

 private:
  const char* Given;
  std::optional<std::string> Machine;
};

// A descriptor opened at a machine's path may be the device's.
int Opened(int fd, const TPath& path) {
  if (fd >= 0 && Served != nullptr) {
    // The number may have been a device's, closed in a way the library does
    // not see (inside the C library): that file is closed.
    Served->Closed(fd);
    if (path.Redirected()) Served->Opened(fd);
  }
  return fd;
}

FILE* Opened(FILE* file, const TPath& path) {
  if (file != nullptr) Opened(::fileno(file), path);
  return file;
}

int StatOfDevice(int result, struct stat* status) {
  if (result != 0 || Served == nullptr || status == nullptr) return result;
  if (const auto minor = Served->DeviceMinor(status->st_dev, status->st_ino)) MakeDeviceStat(*status, *minor);
  return result;
}

int StatxOfDevice(int result, struct statx* status) {
  if (result != 0 || Served == nullptr || status == nullptr) return result;
  if (const auto minor = Served->DeviceMinor(makedev(status->stx_dev_major, status->stx_dev_minor), status->stx_ino))
    MakeDeviceStatx(*status, *minor);
  return result;
}

// A path that comes back from the C library as the machine's directory
// holds it: the path as the program named it.
char* ProgramPath(char* path) {
  if (path == nullptr || Served == nullptr) return path;
  const std::string_view root = Served->MachineDirectory();
  const std::string_view text(path);
  if (text.starts_with(root) && text.size() > root.size() && text[root.size()] == '/')
    std::memmove(path, path + root.size(), text.size() - root.size() + 1);
  return path;
}

// The mode argument of open(), when the flags say there is one.
bool TakesMode(int flags) noexcept { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

}  // namespace
}  // namespace voq::sim::inprocess

using namespace voq::sim::inprocess;
using voq::sim::MakeDeviceStat;

// The forms the C library keeps for programs built against older versions,
// and the checked forms of the fortified headers.
extern "C" {
int __xstat(int version, const char* path, struct stat* status);
int __lxstat(int version, const char* path, struct stat* status);
int __fxstat(int version, int fd, struct stat* status);
int __fxstatat(int version, int directory, const char* path, struct stat* status, int flags);
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int directory, const char* path, int flags);
int __openat64_2(int directory, const char* path, int flags);
char* __realpath_chk(const char* path, char* resolved, size_t resolvedLength);
}

// ---- The port

VOQSIM_EXPORT int ioperm(unsigned long from, unsigned long count, int turnOn) {
  if (Served == nullptr) return static_cast<int>(::syscall(SYS_ioperm, from, count, turnOn));
  return Result(Served->Ioperm(from, count, turnOn));
}

VOQSIM_EXPORT int iopl(int level) {
  if (Served == nullptr) return static_cast<int>(::syscall(SYS_iopl, level));
  return Result(Served->Iopl(level));
}

VOQSIM_EXPORT int ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (Served != nullptr) {
    if (const auto result = Served->DeviceRequest(fd, request, reinterpret_cast<std::uintptr_t>(argument)))
      return Result(*result);
  }
  return static_cast<int>(::syscall(SYS_ioctl, fd, request, argument));
}

// ---- Signals

VOQSIM_EXPORT int sigaction(int signal, const struct sigaction* action, struct sigaction* old) {
  if (!Taken(signal)) {
    static auto* const real = Next<TSigaction>("sigaction");
    return real(signal, action, old);
  }
  if (old != nullptr) *old = ProgramAction(signal);
  if (action != nullptr) ProgramAction(signal) = *action;
  return 0;
}

VOQSIM_EXPORT int __sigaction(int signal, const struct sigaction* action, struct sigaction* old) {
  return sigaction(signal, action, old);
}

namespace {
// signal() and its kin for the signals the library takes: the handler
// recorded with the flags each gives it.
sighandler_t RecordHandler(int signal, sighandler_t handler, int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  struct sigaction old {};
  sigaction(signal, &action, &old);
  return old.sa_handler;
}
}  // namespace

VOQSIM_EXPORT sighandler_t signal(int signal, sighandler_t handler) {
  if (!Taken(signal)) {
    static auto* const real = Next<sighandler_t(int, sighandler_t)>("signal");
    return real(signal, handler);
  }
  return RecordHandler(signal, handler, SA_RESTART);
}

VOQSIM_EXPORT sighandler_t bsd_signal(int signal, sighandler_t handler) { return ::signal(signal, handler); }

VOQSIM_EXPORT sighandler_t sysv_signal(int signal, sighandler_t handler) {
  if (!Taken(signal)) {
    static auto* const real = Next<sighandler_t(int, sighandler_t)>("sysv_signal");
    return real(signal, handler);
  }
  return RecordHandler(signal, handler, static_cast<int>(SA_RESETHAND | SA_NODEFER));
}

VOQSIM_EXPORT sighandler_t __sysv_signal(int signal, sighandler_t handler) { return sysv_signal(signal, handler); }

// ---- Descriptors

VOQSIM_EXPORT int close(int fd) {
  static auto* const real = Next<int(int)>("close");
  const int result = real(fd);
  if (Served != nullptr) Served->Closed(fd);
  return result;
}

VOQSIM_EXPORT int fclose(FILE* file) {
  static auto* const real = Next<int(FILE*)>("fclose");
  const int fd = file != nullptr ? ::fileno(file) : -1;
  const int result = real(file);
  if (fd >= 0 && Served != nullptr) Served->Closed(fd);
  return result;
}

VOQSIM_EXPORT int close_range(unsigned first, unsigned last, int flags) {
  static auto* const real = Next<int(unsigned, unsigned, int)>("close_range");
  const int result = real(first, last, flags);
  if (result == 0 && Served != nullptr && (static_cast<unsigned>(flags) & CLOSE_RANGE_CLOEXEC) == 0) {
    Served->ClosedRange(first, last);
  }
  return result;
}

VOQSIM_EXPORT int dup(int fd) {
  static auto* const real = Next<int(int)>("dup");
  const int copy = real(fd);
  if (copy >= 0 && Served != nullptr) Served->Duplicated(fd, copy);
  return copy;
}

VOQSIM_EXPORT int dup2(int fd, int to) {
  static auto* const real = Next<int(int, int)>("dup2");
  const int copy = real(fd, to);
  if (copy >= 0 && Served != nullptr) Served->Duplicated(fd, copy);
  return copy;
}

VOQSIM_EXPORT int dup3(int fd, int to, int flags) {
  static auto* const real = Next<int(int, int, int)>("dup3");
  const int copy = real(fd, to, flags);
  if (copy >= 0 && Served != nullptr) Served->Duplicated(fd, copy);
  return copy;
}

namespace {
using TFcntl = int(int, int, ...);

int Fcntl(TFcntl* real, int fd, int command, va_list arguments) {
  // Every command takes an int, a pointer or nothing: passed on as a word.
  const auto argument = va_arg(arguments, unsigned long);
  const int result = real(fd, command, argument);
  if ((command == F_DUPFD || command == F_DUPFD_CLOEXEC) && result >= 0 && Served != nullptr)
    Served->Duplicated(fd, result);
  return result;
}
}  // namespace

VOQSIM_EXPORT int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  static auto* const real = Next<TFcntl>("fcntl");
  const int result = Fcntl(real, fd, command, arguments);
  va_end(arguments);
  return result;
}

VOQSIM_EXPORT int fcntl64(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  static auto* const real = Next<TFcntl>("fcntl64");
  const int result = Fcntl(real, fd, command, arguments);
  va_end(arguments);
  return result;
}

// ---- Opening files

namespace {
using TOpen = int(const char*, int, ...);
using TOpenAt = int(int, const char*, int, ...);

TOpen* RealOpen() {
  static auto* const real = Next<TOpen>("open");
  return real;
}

TOpen* RealOpen64() {
  static auto* const real = Next<TOpen>("open64");
  return real;
}

TOpenAt* RealOpenAt() {
  static auto* const real = Next<TOpenAt>("openat");
  return real;
}

TOpenAt* RealOpenAt64() {
  static auto* const real = Next<TOpenAt>("openat64");
  return real;
}

int OpenAt(TOpenAt* real, int directory, const char* given, int flags, mode_t mode) {
  const TPath path(directory, given);
  return Opened(real(directory, path.Get(), flags, mode), path);
}

int Open(TOpen* real, const char* given, int flags, mode_t mode) {
  const TPath path(given);
  return Opened(real(path.Get(), flags, mode), path);
}

mode_t ModeArgument(int flags, va_list arguments) {
  return TakesMode(flags) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}
}  // namespace

VOQSIM_EXPORT int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeArgument(flags, arguments);
  va_end(arguments);
  return Open(RealOpen(), path, flags, mode);
}

VOQSIM_EXPORT int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeArgument(flags, arguments);
  va_end(arguments);
  return Open(RealOpen64(), path, flags, mode);
}

VOQSIM_EXPORT int __open_2(const char* path, int flags) { return Open(RealOpen(), path, flags, 0); }
VOQSIM_EXPORT int __open64_2(const char* path, int flags) { return Open(RealOpen64(), path, flags, 0); }

VOQSIM_EXPORT int openat(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeArgument(flags, arguments);
  va_end(arguments);
  return OpenAt(RealOpenAt(), directory, path, flags, mode);
}

VOQSIM_EXPORT int openat64(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeArgument(flags, arguments);
  va_end(arguments);
  return OpenAt(RealOpenAt64(), directory, path, flags, mode);
}

VOQSIM_EXPORT int __openat_2(int directory, const char* path, int flags) {
  return OpenAt(RealOpenAt(), directory, path, flags, 0);
}
VOQSIM_EXPORT int __openat64_2(int directory, const char* path, int flags) {
  return OpenAt(RealOpenAt64(), directory, path, flags, 0);
}

VOQSIM_EXPORT int creat(const char* path, mode_t mode) { return Open(RealOpen(), path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
VOQSIM_EXPORT int creat64(const char* path, mode_t mode) {
  return Open(RealOpen64(), path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

VOQSIM_EXPORT FILE* fopen(const char* given, const char* mode) {
  static auto* const real = Next<FILE*(const char*, const char*)>("fopen");
  const TPath path(given);
  return Opened(real(path.Get(), mode), path);
}

VOQSIM_EXPORT FILE* fopen64(const char* given, const char* mode) {
  static auto* const real = Next<FILE*(const char*, const char*)>("fopen64");
  const TPath path(given);
  return Opened(real(path.Get(), mode), path);
}

VOQSIM_EXPORT FILE* freopen(const char* given, const char* mode, FILE* stream) {
  static auto* const real = Next<FILE*(const char*, const char*, FILE*)>("freopen");
  const TPath path(given);
  return Opened(real(path.Get(), mode, stream), path);
}

VOQSIM_EXPORT FILE* freopen64(const char* given, const char* mode, FILE* stream) {
  static auto* const real = Next<FILE*(const char*, const char*, FILE*)>("freopen64");
  const TPath path(given);
  return Opened(real(path.Get(), mode, stream), path);
}

VOQSIM_EXPORT DIR* opendir(const char* given) {
  static auto* const real = Next<DIR*(const char*)>("opendir");
  return real(TPath(given).Get());
}

// ---- The stat family

VOQSIM_EXPORT int stat(const char* path, struct stat* status) {
  static auto* const real = Next<int(const char*, struct stat*)>("stat");
  return StatOfDevice(real(TPath(path).Get(), status), status);
}

VOQSIM_EXPORT int stat64(const char* path, struct stat64* status) {
  static auto* const real = Next<int(const char*, struct stat64*)>("stat64");
  return StatOfDevice(real(TPath(path).Get(), status), reinterpret_cast<struct stat*>(status));
}

VOQSIM_EXPORT int lstat(const char* path, struct stat* status) {
  static auto* const real = Next<int(const char*, struct stat*)>("lstat");
  return StatOfDevice(real(TPath(path).Get(), status), status);
}

VOQSIM_EXPORT int lstat64(const char* path, struct stat64* status) {
  static auto* const real = Next<int(const char*, struct stat64*)>("lstat64");
  return StatOfDevice(real(TPath(path).Get(), status), reinterpret_cast<struct stat*>(status));
}

VOQSIM_EXPORT int fstat(int fd, struct stat* status) {
  static auto* const real = Next<int(int, struct stat*)>("fstat");
  return StatOfDevice(real(fd, status), status);
}

VOQSIM_EXPORT int fstat64(int fd, struct stat64* status) {
  static auto* const real = Next<int(int, struct stat64*)>("fstat64");
  return StatOfDevice(real(fd, status), reinterpret_cast<struct stat*>(status));
}

VOQSIM_EXPORT int fstatat(int directory, const char* path, struct stat* status, int flags) {
  static auto* const real = Next<int(int, const char*, struct stat*, int)>("fstatat");
  return StatOfDevice(real(directory, TPath(directory, path).Get(), status, flags), status);
}

VOQSIM_EXPORT int fstatat64(int directory, const char* path, struct stat64* status, int flags) {
  static auto* const real = Next<int(int, const char*, struct stat64*, int)>("fstatat64");
  return StatOfDevice(real(directory, TPath(directory, path).Get(), status, flags),
                      reinterpret_cast<struct stat*>(status));
}

VOQSIM_EXPORT int statx(int directory, const char* path, int flags, unsigned mask, struct statx* status) {
  static auto* const real = Next<int(int, const char*, int, unsigned, struct statx*)>("statx");
  return StatxOfDevice(real(directory, TPath(directory, path).Get(), flags, mask, status), status);
}

VOQSIM_EXPORT int __xstat(int version, const char* path, struct stat* status) {
  static auto* const real = NextOld<int(int, const char*, struct stat*)>("__xstat");
  return StatOfDevice(real(version, TPath(path).Get(), status), status);
}

VOQSIM_EXPORT int __xstat64(int version, const char* path, struct stat* status) { return __xstat(version, path, status); }

VOQSIM_EXPORT int __lxstat(int version, const char* path, struct stat* status) {
  static auto* const real = NextOld<int(int, const char*, struct stat*)>("__lxstat");
  return StatOfDevice(real(version, TPath(path).Get(), status), status);
}

VOQSIM_EXPORT int __lxstat64(int version, const char* path, struct stat* status) {
  return __lxstat(version, path, status);
}

VOQSIM_EXPORT int __fxstat(int version, int fd, struct stat* status) {
  static auto* const real = NextOld<int(int, int, struct stat*)>("__fxstat");
  return StatOfDevice(real(version, fd, status), status);
}

VOQSIM_EXPORT int __fxstat64(int version, int fd, struct stat* status) { return __fxstat(version, fd, status); }

VOQSIM_EXPORT int __fxstatat(int version, int directory, const char* path, struct stat* status, int flags) {
  static auto* const real = NextOld<int(int, int, const char*, struct stat*, int)>("__fxstatat");
  return StatOfDevice(real(version, directory, TPath(directory, path).Get(), status, flags), status);
}

VOQSIM_EXPORT int __fxstatat64(int version, int directory, const char* path, struct stat* status, int flags) {
  return __fxstatat(version, directory, path, status, flags);
}

// ---- Other calls that take a path

VOQSIM_EXPORT int access(const char* path, int mode) {
  static auto* const real = Next<int(const char*, int)>("access");
  return real(TPath(path).Get(), mode);
}

VOQSIM_EXPORT int eaccess(const char* path, int mode) {
  static auto* const real = Next<int(const char*, int)>("eaccess");
  return real(TPath(path).Get(), mode);
}

VOQSIM_EXPORT int euidaccess(const char* path, int mode) {
  static auto* const real = Next<int(const char*, int)>("euidaccess");
  return real(TPath(path).Get(), mode);
}

VOQSIM_EXPORT int faccessat(int directory, const char* path, int mode, int flags) {
  static auto* const real = Next<int(int, const char*, int, int)>("faccessat");
  return real(directory, TPath(directory, path).Get(), mode, flags);
}

VOQSIM_EXPORT ssize_t readlink(const char* path, char* buffer, size_t size) {
  static auto* const real = Next<ssize_t(const char*, char*, size_t)>("readlink");
  return real(TPath(path).Get(), buffer, size);
}

VOQSIM_EXPORT ssize_t readlinkat(int directory, const char* path, char* buffer, size_t size) {
  static auto* const real = Next<ssize_t(int, const char*, char*, size_t)>("readlinkat");
  return real(directory, TPath(directory, path).Get(), buffer, size);
}

VOQSIM_EXPORT int chdir(const char* path) {
  static auto* const real = Next<int(const char*)>("chdir");
  return real(TPath(path).Get());
}

VOQSIM_EXPORT int mkdir(const char* path, mode_t mode) {
  static auto* const real = Next<int(const char*, mode_t)>("mkdir");
  return real(TPath(path).Get(), mode);
}

VOQSIM_EXPORT int mkdirat(int directory, const char* path, mode_t mode) {
  static auto* const real = Next<int(int, const char*, mode_t)>("mkdirat");
  return real(directory, TPath(directory, path).Get(), mode);
}

VOQSIM_EXPORT int unlink(const char* path) {
  static auto* const real = Next<int(const char*)>("unlink");
  return real(TPath(path).Get());
}

VOQSIM_EXPORT int unlinkat(int directory, const char* path, int flags) {
  static auto* const real = Next<int(int, const char*, int)>("unlinkat");
  return real(directory, TPath(directory, path).Get(), flags);
}

VOQSIM_EXPORT int rmdir(const char* path) {
  static auto* const real = Next<int(const char*)>("rmdir");
  return real(TPath(path).Get());
}

VOQSIM_EXPORT int statfs(const char* path, struct statfs* status) {
  static auto* const real = Next<int(const char*, struct statfs*)>("statfs");
  return real(TPath(path).Get(), status);
}

VOQSIM_EXPORT int statfs64(const char* path, struct statfs64* status) {
  static auto* const real = Next<int(const char*, struct statfs64*)>("statfs64");
  return real(TPath(path).Get(), status);
}

VOQSIM_EXPORT int statvfs(const char* path, struct statvfs* status) {
  static auto* const real = Next<int(const char*, struct statvfs*)>("statvfs");
  return real(TPath(path).Get(), status);
}

VOQSIM_EXPORT int statvfs64(const char* path, struct statvfs64* status) {
  static auto* const real = Next<int(const char*, struct statvfs64*)>("statvfs64");
  return real(TPath(path).Get(), status);
}

VOQSIM_EXPORT ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  static auto* const real = Next<ssize_t(const char*, const char*, void*, size_t)>("getxattr");
  return real(TPath(path).Get(), name, value, size);
}

VOQSIM_EXPORT ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
  static auto* const real = Next<ssize_t(const char*, const char*, void*, size_t)>("lgetxattr");
  return real(TPath(path).Get(), name, value, size);
}

VOQSIM_EXPORT ssize_t listxattr(const char* path, char* list, size_t size) {
  static auto* const real = Next<ssize_t(const char*, char*, size_t)>("listxattr");
  return real(TPath(path).Get(), list, size);
}

VOQSIM_EXPORT ssize_t llistxattr(const char* path, char* list, size_t size) {
  static auto* const real = Next<ssize_t(const char*, char*, size_t)>("llistxattr");
  return real(TPath(path).Get(), list, size);
}

VOQSIM_EXPORT char* realpath(const char* path, char* resolved) {
  static auto* const real = Next<char*(const char*, char*)>("realpath");
  return ProgramPath(real(TPath(path).Get(), resolved));
}

VOQSIM_EXPORT char* __realpath_chk(const char* path, char* resolved, size_t resolvedLength) {
  static auto* const real = Next<char*(const char*, char*, size_t)>("__realpath_chk");
  return ProgramPath(real(TPath(path).Get(), resolved, resolvedLength));
}

VOQSIM_EXPORT char* canonicalize_file_name(const char* path) {
  static auto* const real = Next<char*(const char*)>("canonicalize_file_name");
  return ProgramPath(real(TPath(path).Get()));
}
