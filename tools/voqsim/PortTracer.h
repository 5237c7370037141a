#pragma once
// Runs an unmodified program under ptrace and carries out its parallel-port
// instructions with a port backend, so that a program written for the real
// port talks to whatever the backend is (the virtual player, a test script).
//
// The program's ioperm() and iopl() calls are answered by the tracer: they
// succeed without reaching the kernel, and the tracer keeps the permission
// they grant for each thread as the kernel would (inherited by fork and
// clone, kept across exec). Each in or out instruction then faults with a
// general protection fault; when it addresses the served ports and the thread
// holds the permission for them, the tracer performs it through the backend
// and lets the program go on after it. Every other fault and signal reaches
// the program unchanged, so a program that forgot ioperm() or strays off the
// served ports dies as it would on the real machine.
//
// The program and everything it starts (fork, vfork, clone, exec) are traced.
// Standard streams and other open descriptors are simply inherited.
//
// Limits: 64-bit x86 programs only; the string forms ins/outs are not
// carried out (they fault as without permission). The tracer must be used
// from one thread, and the process that uses it must have no other children
// while it runs: it collects every child's state change.

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <sched.h>

#include "port/PortBackend.h"

namespace voq::sim {

// A run of consecutive I/O ports, at most 64.
struct TPortRange {
  std::uint16_t First = PortBase;
  std::uint16_t Count = PortCount;

  // Whether every byte of a width-byte access at port falls in the range.
  bool Contains(std::uint32_t port, std::uint32_t width) const noexcept {
    return port >= First && port + width <= std::uint32_t{First} + Count;
  }
};

struct TPortTracerOptions {
  TPortRange Ports;
  // Runs the tracer and the program on one processor: each served
  // instruction is a round trip between the two, far cheaper when neither
  // has to wake another processor.
  bool PinToOneCpu = true;
};

// The I/O permission of one thread, as far as the served ports go.
struct TIoPermission {
  std::uint64_t Ports = 0;  // bit i: port First + i granted by ioperm()
  bool Iopl3 = false;       // iopl(3): every port

  bool Allows(const TPortRange& range, std::uint32_t port, std::uint32_t width) const noexcept;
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

  pid_t Pid() const noexcept { return Program; }

 private:
  struct TTracee {
    TIoPermission Permission;
    bool AwaitingStart = false;  // created, its first stop not seen yet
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
  void ServeSyscall(pid_t pid);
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
};

// The exit status a shell would show for a wait status.
int ExitStatusOf(int waitStatus) noexcept;

}  // namespace voq::sim
