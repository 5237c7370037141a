/*
 * Runs small programs under TPortTracer and checks what reaches the port backend, what the program
 * prints and how it ends. RunProbe turns a list of steps into a command for the probe; RunTraced
 * starts the tracer on a command, serves it with a scripted port and gathers the outcome in a
 * TRun, which the tests compare with literal values. Tests about a failed start, the kill on
 * destruction or a throwing backend construct the tracer themselves, because they need its
 * lifetime in their own hands.
 */
#include "PortTracer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "MachineFiles.h"
#include "support/CapturedStdout.h"

namespace voq::sim {
namespace {

// One byte on one port, with the direction seen from the program. A wider access arrives as
// several of these, lowest port first. The defaulted comparison lets whole lists be compared,
// order included.
struct TAccess {
  bool IsOut = false;
  std::uint16_t Port = 0;
  std::uint8_t Value = 0;
  bool operator==(const TAccess&) const = default;
};

TAccess OutTo(std::uint16_t port, std::uint8_t value) { return {true, port, value}; }
TAccess InFrom(std::uint16_t port, std::uint8_t value) { return {false, port, value}; }

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of TAccess;
// otherwise a failed comparison shows raw bytes. The int{} is needed because a std::uint8_t would
// be streamed as a character.
void PrintTo(const TAccess& access, std::ostream* os) {
  *os << (access.IsOut ? "out " : "in ") << std::hex << access.Port << " " << int{access.Value};
}

// Records every access and answers the ins from a script (0 once it is used
// up).
class TScriptedPort final : public TPortBackend {
 public:
  std::vector<TAccess> Accesses;
  std::deque<std::uint8_t> Answers;

  void Out(std::uint16_t port, std::uint8_t value) override { Accesses.push_back(OutTo(port, value)); }
  // Takes the answer before noting the access, so that the list holds the value the program
  // received, including the 0 after the script has run out.
  std::uint8_t In(std::uint16_t port) override {
    std::uint8_t value = 0;
    if (!Answers.empty()) {
      value = Answers.front();
      Answers.pop_front();
    }
    Accesses.push_back(InFrom(port, value));
    return value;
  }
};

// What is left of a finished run. Status is the exit code, or 128 plus the signal number if a
// signal ended the program. Accesses is a copy, since the port itself ends with RunTraced.
struct TRun {
  int Status = -1;
  std::string Output;
  std::vector<TAccess> Accesses;
  std::uint64_t Served = 0;
  std::uint64_t Requests = 0;
};

std::vector<std::string> ProbeCommand(const std::vector<std::string>& steps) {
  std::vector<std::string> command{VOQ_PORT_PROBE};
  command.insert(command.end(), steps.begin(), steps.end());
  return command;
}

// Runs command under the tracer.
TRun RunTraced(const std::vector<std::string>& command, std::deque<std::uint8_t> answers = {},
               TPortTracerOptions options = {}) {
  TScriptedPort port;
  port.Answers = std::move(answers);
  TRun run;
  // Must begin before the tracer is constructed, because the constructor already starts the
  // program. The tracer is declared after the port and the capture, so it is destroyed before
  // both.
  test::TCapturedStdout captured;
  TPortTracer tracer(command, options);
  run.Status = tracer.Serve(port);
  run.Served = tracer.ServedInstructions();
  run.Requests = tracer.ServedRequests();
  // Read after Serve has returned: by then the program has ended and its output is complete.
  run.Output = captured.Text();
  run.Accesses = port.Accesses;
  return run;
}

// Runs the probe with steps under the tracer.
TRun RunProbe(const std::vector<std::string>& steps, std::deque<std::uint8_t> answers = {},
              TPortTracerOptions options = {}) {
  return RunTraced(ProbeCommand(steps), std::move(answers), options);
}

// SIGSEGV is 11, so this is 139, the number a shell would report too.
constexpr int SegmentationFault = 128 + SIGSEGV;

TEST(PortTracer, ServesTheProgramsPortInstructionsInOrder) {
  // Pinning may change the timing but not the result, so both runs share their expectations.
  for (const bool pinned : {true, false}) {
    SCOPED_TRACE(pinned ? "pinned" : "not pinned");
    const TRun run = RunProbe({"ioperm:378:3:1", "outb:378:a5", "outb:37a:04", "inb:379", "outb:378:00", "inb:378"},
                              {0x5A, 0x3C}, {.Ports = {}, .PinToOneCpu = pinned});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Accesses, (std::vector{OutTo(0x378, 0xA5), OutTo(0x37A, 0x04), InFrom(0x379, 0x5A),
                                         OutTo(0x378, 0x00), InFrom(0x378, 0x3C)}));
    // ioperm() succeeds for the program although this kernel has none, and
    // an 8-bit in replaces al only.
    EXPECT_EQ(run.Output, "ioperm 0\ninb 379 112233445566775a\ninb 378 112233445566773c\n");
    // Three outs and two ins; the ioperm call does not count.
    EXPECT_EQ(run.Served, 5u);
  }
}

// Compares the affinity mask of the calling thread before and after a run. A mask narrowed by
// pinning would otherwise stay with the test process and be inherited by the programs that later
// tests start.
TEST(PortTracer, LeavesTheProcessorSetAsItFoundIt) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  RunProbe({"exit:0"});
  cpu_set_t after;
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

TEST(PortTracer, WideAccessesReachConsecutivePortsLowestFirst) {
  // A 32-bit access needs four ports: 0x80 to 0x83 here.
  const TPortTracerOptions wide{.Ports = {0x80, 4}};
  struct TCase {
    std::vector<std::string> Steps;
    std::vector<TAccess> Accesses;
    std::string Output;
  };
  // The script answers 0x34, then 0x12, then 0. Bytes are little-endian from the lowest port up:
  // outw of beef to 0x379 puts EF there and BE on 0x37A, and inw from 0x378 yields 0x1234. In the
  // last case inb80 uses up the 0x34, so inw80 gets 0x12 and 0x00, which makes 0x0012.
  const std::vector<TCase> cases = {
      {{"ioperm:378:3:1", "outw:379:beef"}, {OutTo(0x379, 0xEF), OutTo(0x37A, 0xBE)}, "ioperm 0\n"},
      {{"ioperm:378:3:1", "inw:378"}, {InFrom(0x378, 0x34), InFrom(0x379, 0x12)}, "ioperm 0\ninw 378 1122334455661234\n"},
      {{"ioperm:80:4:1", "outl80:deadbeef"},
       {OutTo(0x80, 0xEF), OutTo(0x81, 0xBE), OutTo(0x82, 0xAD), OutTo(0x83, 0xDE)},
       "ioperm 0\n"},
      // eax clears the upper half of rax.
      {{"ioperm:80:4:1", "inl80"},
       {InFrom(0x80, 0x34), InFrom(0x81, 0x12), InFrom(0x82, 0x00), InFrom(0x83, 0x00)},
       "ioperm 0\ninl80 0000000000001234\n"},
      {{"ioperm:80:4:1", "outw80:beef", "inb80", "inw80"},
       {OutTo(0x80, 0xEF), OutTo(0x81, 0xBE), InFrom(0x80, 0x34), InFrom(0x80, 0x12), InFrom(0x81, 0x00)},
       "ioperm 0\ninb80 1122334455667734\ninw80 1122334455660012\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Steps.back());
    // The first step tells which ports a case needs. Those at 0x80 get the four-port range; the
    // others run on the default options, which serve 0x378 to 0x37A.
    const bool wideRange = c.Steps.front().starts_with("ioperm:80");
    const TRun run = RunProbe(c.Steps, {0x34, 0x12}, wideRange ? wide : TPortTracerOptions{});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Accesses, c.Accesses);
    EXPECT_EQ(run.Output, c.Output);
  }
}

// A port must pass two tests, the program's own permission and the served range. Failing either
// one ends the program with SIGSEGV, while the accesses served before that stay recorded.
TEST(PortTracer, InstructionsWithoutPermissionOrOffTheServedPortsFaultAsOnTheMachine) {
  struct TCase {
    std::vector<std::string> Steps;
    std::vector<TAccess> Accesses;  // served before the fault
  };
  // Permission is kept per port: taking back 0x379 leaves 0x37A usable. A wide access is served
  // whole or not at all, so inl at 0x378 must not pass on the three bytes whose ports are granted
  // and served.
  const std::vector<TCase> cases = {
      {{"inb:379"}, {}},
      {{"ioperm:378:1:1", "outb:378:1", "outb:37a:1"}, {OutTo(0x378, 1)}},
      {{"ioperm:378:3:1", "ioperm:379:1:0", "outb:37a:2", "inb:379"}, {OutTo(0x37A, 2)}},
      {{"iopl:3", "outb:37a:3", "iopl:0", "outb:37a:4"}, {OutTo(0x37A, 3)}},
      // Beyond the served ports: the real port permission would not help.
      {{"ioperm:278:3:1", "outb:278:1"}, {}},
      {{"iopl:3", "outb:37b:1"}, {}},
      {{"ioperm:378:3:1", "inl:378"}, {}},  // reaches 0x37B
      {{"ioperm:80:1:1", "outb80:1"}, {}},
      {{"iopl:3", "inb80"}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Steps.back());
    const TRun run = RunProbe(c.Steps);
    EXPECT_EQ(run.Status, SegmentationFault);
    EXPECT_EQ(run.Accesses, c.Accesses);
  }
}

// The value 22 is EINVAL. A count of 0 is refused, and so is a range beyond the last port: 0xFFFF
// with count 2 would reach 0x10000, while count 1 just fits. The levels of iopl end at 3, so 4 is
// refused.
TEST(PortTracer, AnswersIopermAndIoplAsTheKernelDoes) {
  const TRun run = RunProbe({"ioperm:378:3:1", "ioperm:378:3:0", "ioperm:378:0:1", "ioperm:ffff:2:1", "iopl:3",
                             "iopl:0", "iopl:4", "ioperm:ffff:1:1"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Output, "ioperm 0\nioperm 0\nioperm -22\nioperm -22\niopl 0\niopl 0\niopl -22\nioperm 0\n");
}

// Everyone and Nobody fix the answer for any program; RawIo makes it depend on whether the calling
// process has CAP_SYS_RAWIO.
TEST(PortTracer, GrantsPortsAsTheRunSays) {
  struct TCase {
    const char* Name;
    TDirectAccessRule Rule;
    std::vector<std::string> Prefix;  // runs the probe
    std::string Output;
  };
  const std::string granted = "ioperm 0\niopl 0\nioperm 0\n";
  const std::string refused = "ioperm -1\niopl -1\nioperm 0\n";  // EPERM; turning ports off is always allowed
  std::vector<TCase> cases = {
      {"everyone", TDirectAccessRule::Everyone, {}, granted},
      {"nobody", TDirectAccessRule::Nobody, {}, refused},
  };
  // What RawIo answers depends on who runs the test. Root can show both sides: setpriv starts
  // under the tracer, gives up user 0 and with it the capability, and then executes the probe. The
  // rule must therefore look at the process as it is when it makes the call. Any other user can
  // show just the refusal.
  if (geteuid() == 0) {
    cases.push_back({"root, with CAP_SYS_RAWIO", TDirectAccessRule::RawIo, {}, granted});
    cases.push_back({"another user", TDirectAccessRule::RawIo,
                     {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, refused});
  } else {
    cases.push_back({"a user without CAP_SYS_RAWIO", TDirectAccessRule::RawIo, {}, refused});
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> command = c.Prefix;
    for (const std::string& word : ProbeCommand({"ioperm:378:3:1", "iopl:3", "ioperm:378:3:0", "exit:0"}))
      command.push_back(word);
    TPortTracerOptions options;
    options.DirectAccess = c.Rule;
    const TRun run = RunTraced(command, {}, options);
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Output, c.Output);
  }
}

// The machine's own paths lead into its directory, for every path-taking
// call a program makes, and its device looks like the character device.
TEST(PortTracer, ShowsTheProgramTheMachinesFiles) {
  // The cd makes the second stat use a relative path. Errors of the earlier commands go to
  // standard error and so stay out of the output; just the ls of parport1 redirects them. The
  // closing true keeps that failure out of the exit status.
  const std::string script =
      "stat -c '%F %t:%T %a' /dev/parport0; cd /dev && stat -c %F parport0;"
      " ls /proc/sys/dev/parport; cat /proc/sys/dev/parport/parport0/base-addr;"
      " : >/var/lock/x.lock && ls /run/lock; ls /dev/null; ls /dev/parport1 2>&1; true";
  struct TCase {
    bool Ppdev;
    std::string Output;
  };
  // The %t of stat is hexadecimal, so 63 is major number 99. 57360 is 0xE010, the base address
  // given to TMachineFiles below, in decimal.
  const TCase cases[] = {
      {true,
       "character special file 63:0 666\ncharacter special file\nparport0\n57360\t0\nx.lock\n/dev/null\n"
       "ls: cannot access '/dev/parport1': No such file or directory\n"},
      {false,
       "x.lock\n/dev/null\nls: cannot access '/dev/parport1': No such file or directory\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Ppdev ? "ppdev" : "no ppdev");
    const TMachineFiles machine(c.Ppdev, 0xE010);
    TPortTracerOptions options;
    // Kept as a plain pointer, so the machine has to outlive the run.
    options.Machine = &machine;
    const TRun run = RunTraced({"sh", "-c", script}, {}, options);
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Output, c.Output);
    // Looks from outside the traced program: the file written through /var/lock must lie in
    // run/lock of the machine's directory.
    EXPECT_TRUE(std::filesystem::exists(machine.Root() / "run/lock/x.lock"));
  }
}

// Leading a path elsewhere means changing the argument in the program's memory, and the program
// must not notice this after the call. Both opens have to succeed and report the argument as the
// same.
TEST(PortTracer, PutsBackThePathArgumentItRewrote) {
  const TMachineFiles machine(true, 0x378);
  TPortTracerOptions options;
  options.Machine = &machine;
  const TRun run = RunProbe({"openat:/dev/parport0", "openat:/etc/hostname", "exit:0"}, {}, options);
  EXPECT_EQ(run.Output, "openat 0 same\nopenat 0 same\n");
}

// The ppdev device of the machine: its requests are served by the driver's
// model on the port, with the kernel's rules; the port instructions are not.
TEST(PortTracer, ServesTheDevicesRequestsOnThePort) {
  const TMachineFiles machine(true, 0x378);
  TPortTracerOptions options;
  options.Machine = &machine;
  // Refuses ioperm, which shows that the device's requests do not depend on the right to use port
  // instructions.
  options.DirectAccess = TDirectAccessRule::Nobody;
  const TRun run = RunProbe({"open:/dev/parport0", "ioctl:rstatus", "ioctl:excl", "ioctl:claim", "ioctl:rstatus",
                             "ioctl:wdata:d0", "ioctl:release", "ioctl:wdata:d1", "ioperm:378:3:1", "outb:378:1"},
                            {0x5A}, options);
  // The last column is the argument's memory after the call, with ee where nothing was stored.
  EXPECT_EQ(run.Output,
            "open 0\n"
            "ioctl rstatus -22 eeeeeeee\n"  // before the claim: EINVAL, nothing written
            "ioctl excl 0 eeeeeeee\n"
            "ioctl claim 0 eeeeeeee\n"
            "ioctl rstatus 0 5aeeeeee\n"  // one byte written
            "ioctl wdata 0 d0eeeeee\n"
            "ioctl release 0 eeeeeeee\n"
            "ioctl wdata -22 d1eeeeee\n"
            "ioperm -1\n");
  // The claim writes the control register at 0x37A, the status request reads 0x379 and the data
  // request writes 0x378. The requests refused before the claim and after the release must leave
  // no access here.
  EXPECT_EQ(run.Accesses, (std::vector{OutTo(0x37A, 0x00), InFrom(0x379, 0x5A), OutTo(0x378, 0xD0)}));
  EXPECT_EQ(run.Status, SegmentationFault) << "the port instruction without permission";
  EXPECT_EQ(run.Served, 0u);
  // Refused requests count as well: seven ioctls, two of them answered with -22.
  EXPECT_EQ(run.Requests, 7u);
}

// Output written before the end must not get lost: x still appears although SIGTERM then ends the
// probe with status 143.
TEST(PortTracer, PassesExitStatusSignalsAndOutputThrough) {
  struct TCase {
    std::vector<std::string> Steps;
    int Status;
    std::string Output;
  };
  const std::vector<TCase> cases = {
      {{"print:hello", "exit:3"}, 3, "hello\n"},
      {{"exit:0"}, 0, ""},
      {{"print:x", "raise:15"}, 128 + SIGTERM, "x\n"},
      // A SIGSEGV that another process or the program sends is no fault to
      // serve, even with the permission.
      {{"ioperm:378:3:1", "raise:11"}, SegmentationFault, "ioperm 0\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Steps.back());
    const TRun run = RunProbe(c.Steps);
    EXPECT_EQ(run.Status, c.Status);
    EXPECT_EQ(run.Output, c.Output);
    EXPECT_TRUE(run.Accesses.empty());
  }
}

// Steps after fork run in the child, while the parent waits and prints how it ended. Two nested
// forks therefore print that line twice, but ioperm 0 just once. A thread or an exec adds no line
// of its own.
TEST(PortTracer, FollowsChildrenThreadsAndExecWithThePermissionHandedDown) {
  struct TCase {
    std::vector<std::string> Steps;
    std::string Output;
  };
  const std::vector<TCase> cases = {
      {{"ioperm:378:3:1", "fork", "outb:378:9", "inb:379"}, "ioperm 0\ninb 379 1122334455667766\nchild exit 0\n"},
      {{"fork", "ioperm:378:3:1", "fork", "outb:378:9", "inb:379"},
       "ioperm 0\ninb 379 1122334455667766\nchild exit 0\nchild exit 0\n"},
      {{"ioperm:378:3:1", "thread", "outb:378:9", "inb:379"}, "ioperm 0\ninb 379 1122334455667766\n"},
      {{"ioperm:378:3:1", "exec", "outb:378:9", "inb:379"}, "ioperm 0\ninb 379 1122334455667766\n"},
      // The thread that calls exec hands its own permission to the new program.
      {{"thread", "ioperm:378:3:1", "exec", "outb:378:9", "inb:379"}, "ioperm 0\ninb 379 1122334455667766\n"},
  };
  // On two processors a new process may stop before its creator reports it.
  for (const bool pinned : {true, false}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.Steps) + (pinned ? " pinned" : " not pinned"));
      const TRun run = RunProbe(c.Steps, {0x66}, {.Ports = {}, .PinToOneCpu = pinned});
      EXPECT_EQ(run.Status, 0);
      EXPECT_EQ(run.Output, c.Output);
      EXPECT_EQ(run.Accesses, (std::vector{OutTo(0x378, 9), InFrom(0x379, 0x66)}));
    }
  }
}

TEST(PortTracer, ChildrenGetThePermissionOfTheirCreatorOnly) {
  // The child's ioperm() does not grant the parent anything.
  const TRun run = RunProbe({"fork", "ioperm:378:3:1", "exit:0"});
  EXPECT_EQ(run.Output, "ioperm 0\nchild exit 0\n");
  // The parent gives the permission back before the fork, so the child starts without it and its
  // outb ends in signal 11.
  const TRun parent = RunProbe({"ioperm:378:3:1", "ioperm:378:3:0", "fork", "outb:378:1"});
  EXPECT_EQ(parent.Output, "ioperm 0\nioperm 0\nchild signal 11\n");
  EXPECT_TRUE(parent.Accesses.empty());
}

// The value 19 is SIGSTOP. The parent must learn of the stop before it learns of the exit, so the
// tracer has to leave the child stopped and not simply resume it.
TEST(PortTracer, AStoppedChildStaysStoppedUntilContinued) {
  const TRun run = RunProbe({"stopchild"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Output, "child stopped 19\nchild exit 0\n");
}

// A failed start must come out of the constructor, before any Serve, with the program's name in
// the message. The first path does not exist; /dev/null exists but may not be executed.
TEST(PortTracer, ReportsAProgramThatCannotStart) {
  struct TCase {
    std::string Program;
    std::errc Error;
  };
  for (const auto& c : {TCase{"/nonexistent/voqsim-test-program", std::errc::no_such_file_or_directory},
                        TCase{"/dev/null", std::errc::permission_denied}}) {
    try {
      TPortTracer tracer(std::vector{c.Program});
      ADD_FAILURE() << c.Program << " started";
    } catch (const std::system_error& failure) {
      // Comparing with a std::errc holds for a code of the system category as well as for one of
      // the generic category.
      EXPECT_EQ(failure.code(), c.Error) << c.Program;
      EXPECT_NE(std::string(failure.what()).find(c.Program), std::string::npos) << failure.what();
    }
  }
}

// Signal 0 is not delivered; the call just checks that the process exists. A zombie still exists,
// so false means that the process was also collected.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(PortTracer, KillsTheProgramWhenItIsGivenUp) {
  pid_t pid = -1;
  {
    // Serve is not called here: the program is alive after construction, and the destructor alone
    // has to end and collect it.
    TPortTracer tracer(ProbeCommand({"ioperm:378:3:1", "outb:378:1"}));
    pid = tracer.Pid();
    ASSERT_TRUE(Alive(pid));
  }
  EXPECT_FALSE(Alive(pid));
}

// The outb of the forked child makes Out throw. The exception has to pass through Serve to the
// caller, and destroying the tracer must then end parent and child alike.
TEST(PortTracer, AFailingBackendEndsTheRunAndEveryTracedProcess) {
  class TBrokenPort final : public TPortBackend {
   public:
    void Out(std::uint16_t, std::uint8_t) override { throw std::runtime_error("port broken"); }
    std::uint8_t In(std::uint16_t) override { return 0; }
  } broken;
  pid_t pid = -1;
  {
    TPortTracer tracer(ProbeCommand({"ioperm:378:3:1", "fork", "outb:378:1"}));
    pid = tracer.Pid();
    EXPECT_THROW(tracer.Serve(broken), std::runtime_error);
  }
  EXPECT_FALSE(Alive(pid));
  // The child that made the access is gone and collected too.
  int status = 0;
  // Asks for any child of the test process, with __WALL for cloned ones too. ECHILD means that
  // none is left, neither running nor as a zombie; WNOHANG keeps a leftover process from blocking
  // the test. Children left by earlier tests in the same process would fail this too.
  EXPECT_EQ(waitpid(-1, &status, __WALL | WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace voq::sim
