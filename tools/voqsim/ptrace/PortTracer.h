#pragma once
// Runs an unmodified program under ptrace and carries out its parallel-port
// instructions with a port backend, so that a program written for the real
// port talks to whatever the backend is (the virtual player, a test script).
//
// The program's ioperm() and iopl() calls are answered by the tracer without
// reaching the kernel, and the tracer keeps the permission they grant for
// each thread as the kernel would (inherited by fork and clone, kept across
// exec). Whom they grant ports to is the run's choice (TDirectAccessRule):
// everyone (the default), nobody (EPERM, as for a user who is not root), or,
// as the kernel does, the processes that hold CAP_SYS_RAWIO. Each in or out
// instruction then faults with a general protection fault; when it addresses
// the served ports and the thread holds the permission for them, the tracer
// performs it through the backend and lets the program go on after it. Every
// other fault and signal reaches the program unchanged, so a program that
// forgot ioperm() or strays off the served ports dies as it would on the real
// machine.
//
// The program and everything it starts (fork, vfork, clone, exec) are traced,
// so one run serves several programs on the same port. Standard streams and
// other open descriptors are simply inherited.
//
// With the files of a machine (MachineFiles.h), every path the traced
// programs name under the machine's own places leads into the machine's
// directory instead: the tracer rewrites the path of the system call (into
// the tracee's stack, below its red zone) and puts the argument back when the
// call returns. The calls that take paths and are rewritten: open, creat,
// openat, openat2, the stat family (stat, lstat, newfstatat, statx), access,
// faccessat, faccessat2, readlink, readlinkat, chdir, mkdir, mkdirat, unlink,
// unlinkat, rmdir, statfs and the reading of extended attributes (getxattr,
// lgetxattr, listxattr, llistxattr); calls with two paths (rename, link,
// symlink) are not. When the machine has a ppdev device, its file answers
// stat as the character device it stands for, and every ioctl on it is served
// by a model of the ppdev driver (PpdevDriver.h) on the same backend as the
// port instructions. The driver's state belongs to the open file; the tracer
// tells the open files apart by a mark it puts in their file offset, so the
// device's read() and write(), which would move it, are not served.
//
// Limits: 64-bit x86 programs only; the string forms ins/outs are not
// carried out (they fault as without permission). The tracer must be used
// from one thread, and the process that uses it must have no other children
// while it runs: it collects every child's state change.

#include <sys/types.h>
#include <sys/user.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sched.h>

#include "MachinePorts.h"
#include "port/PortBackend.h"

namespace voq::sim {

class TMachineFiles;
class TPpdevDriver;

struct TPortTracerOptions {
  TServedPorts Ports;
  // Runs the tracer and the program on one processor: each served
  // instruction is a round trip between the two, far cheaper when neither
  // has to wake another processor.
  bool PinToOneCpu = true;
  TDirectAccessRule DirectAccess = TDirectAccessRule::Everyone;
  // The machine the programs see (not owned; it must outlive the tracer).
  // Null: the host's files, with no device.
  const TMachineFiles* Machine = nullptr;
};

class TPortTracer {
 public:
  // Starts command[0] (looked up in PATH) with the rest as its arguments and
  // waits until it has been loaded. Throws std::system_error when it cannot
  // be started (errno of execvp: ENOENT, EACCES...) or when tracing fails.
  explicit TPortTracer(std::span<const std::string> command, TPortTracerOptions options = {});
  // Kills and collects whatever is still running.
  ~TPortTracer();

  TPortTracer(const TPortTracer&) = delete;
  TPortTracer& operator=(const TPortTracer&) = delete;

  // Serves the port instructions of the program and of all its descendants
  // with backend until every one of them has ended. Returns the program's
  // exit status, or 128 + the signal number when a signal ended it. Failures
  // of the backend propagate (the traced processes are then killed when the
  // tracer is destroyed).
  int Serve(TPortBackend& backend);

  // In and out instructions carried out for the program so far (a 16- or
  // 32-bit one counts once).
  std::uint64_t ServedInstructions() const noexcept { return Served; }
  // Requests to the machine's ppdev device served for the program so far.
  std::uint64_t ServedRequests() const noexcept { return ServedDeviceRequests; }

  pid_t Pid() const noexcept { return Program; }

 private:
  // What to do when a system call returns: put back the argument rewritten
  // at its entry, make the stat buffer filled by it that of the device.
  enum class TStatForm : std::uint8_t { None, Stat, Statx };
  struct TSyscallExit {
    int Argument = -1;  // the argument to put back; -1: none
    std::uint64_t Saved = 0;
    TStatForm Form = TStatForm::None;
    std::uint64_t Buffer = 0;
    unsigned Minor = 0;  // the device's
  };
  struct TTracee {
    TIoPermission Permission;
    bool AwaitingStart = false;  // created, its first stop not seen yet
    std::optional<TSyscallExit> Exit;
  };
  // An open file of a tracee, as /proc tells it.
  struct TOpenFile {
    std::uint64_t Position = 0;
    std::uint64_t Inode = 0;
    long MountId = -1;
  };

  // Restores the tracer thread's processor set when the tracer goes.
  class TCpuPin {
   public:
    explicit TCpuPin(bool pin);
    ~TCpuPin();
    TCpuPin(const TCpuPin&) = delete;
    TCpuPin& operator=(const TCpuPin&) = delete;

   private:
    cpu_set_t Saved{};
    bool Active = false;
  };

  void Start(std::span<const std::string> command);
  // Waits for one state change of which (-1: any tracee) and answers it.
  void Step(pid_t which);
  void OnStop(pid_t pid, int status);
  void OnEnd(pid_t pid, int status);
  void OnNewTracee(pid_t parent, pid_t child);
  void OnSeccompStop(pid_t pid);
  void OnSyscallExit(pid_t pid);
  long ServeIoPermission(pid_t pid, unsigned long which, const user_regs_struct& regs);
  bool MayUsePorts(pid_t pid) const;
  // Each true when the call is to stop again as it returns.
  bool ServePath(pid_t pid, user_regs_struct& regs);
  bool ServeDescriptorStat(pid_t pid, const user_regs_struct& regs);
  void ServeIoctl(pid_t pid, user_regs_struct& regs);
  static std::optional<TOpenFile> ReadOpenFile(const std::string& fdinfo);
  // Which of the machine's devices the open file is; none when it is no
  // device.
  std::optional<std::size_t> DeviceOf(pid_t pid, int fd) const;
  std::optional<std::size_t> DeviceOf(const TOpenFile& file) const;
  bool FileStillOpen(std::size_t device, std::uint64_t mark) const;
  bool ServePortFault(pid_t pid);
  void KillAll() noexcept;

  TPortTracerOptions Options;
  TCpuPin Pin;
  pid_t Program = -1;
  bool Loaded = false;  // the program's first exec went through
  int ProgramStatus = 0;
  std::unordered_map<pid_t, TTracee> Tracees;
  std::unordered_set<pid_t> Unclaimed;  // stopped new tracees whose creator has not reported them yet
  TPortBackend* Backend = nullptr;
  std::uint64_t Served = 0;
  std::vector<TOpenFile> DeviceFiles;  // the machine's devices, as /proc tells them of the tracer's own
  std::vector<std::unique_ptr<TPpdevDriver>> Drivers;  // one a device, while Serve() runs
  std::uint64_t NextMark;
  std::uint64_t ServedDeviceRequests = 0;
};

}  // namespace voq::sim
