// The in-process runner against the ptrace runner: the same program, the same
// steps, the same player and machine, run both ways, must see and do the same
// (its output, its status, the player's violations); and what only the
// in-process runner has to care for: its own traces left out of the
// program's environment and descriptors, the program's own fault handler,
// and a process the program starts, which it does not serve.

#include "InProcessRun.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "EmptyImageTest.h"
#include "ImageFile.h"
#include "PlayerBackend.h"
#include "TracedRun.h"
#include "support/CapturedStdout.h"
#include "support/Thrown.h"

namespace voq::sim {
namespace {

// What a run came to, as the program and the player saw it.
struct TOutcome {
  // The statuses expected in this file are exit codes or 128 plus a signal number, so a -1 that is
  // still here means no status was ever stored.
  int Status = -1;
  std::string Output;
  std::vector<std::string> Violations;
  // Compared on its own besides the list, so that a violation counted but not listed, or listed
  // but not counted, shows up as a difference between the runners.
  std::uint64_t ViolationCount = 0;
};

// Given unchanged to both InProcess and Traced, so that a difference between their outcomes points
// to the runner and not to what it was asked to run.
struct TSetting {
  TMachine Machine;
  TPlayerFaults Faults;
};

// Builds a setting from the machine alone: Faults keep their defaults, and so does any member of
// TMachine not named in the braces. For example, On(direct, 0x378, {0x278, 0x3BC}) puts the player
// at 0x378 and describes two further ports beside it.
TSetting On(TPortWays ways, std::uint16_t base = PortBase, std::vector<std::uint16_t> others = {}) {
  TSetting setting;
  setting.Machine = {.Base = base, .OtherPorts = std::move(others), .Ways = ways};
  return setting;
}

// Each test gets a fresh empty two-chip image from the base class, and both helpers below open
// that same file, so the two runs of a case start from the same player.
class InProcessRunTest : public TEmptyImageTest {
 protected:
  // The program's path has to come first, as the command's name; each step then becomes one
  // argument of its own, such as "outb:378:d0". Ports and byte values in the steps are
  // hexadecimal.
  static std::vector<std::string> Probe(const std::vector<std::string>& steps) {
    std::vector<std::string> command{VOQ_PORT_PROBE};
    command.insert(command.end(), steps.begin(), steps.end());
    return command;
  }

  // Opens the image without asking to keep what is programmed, so a run leaves the file unchanged
  // for the next one. Callers that need more than the common outcome, such as Refused or the
  // instruction count, pass details and get the whole result copied there.
  TOutcome InProcess(const std::vector<std::string>& steps, const TSetting& setting = {},
                     TInProcessRun* details = nullptr) const {
    TOutcome outcome;
    TImageFile image(Image());
    // Has to be in place before the program starts, since the probe reports what it sees on
    // standard output; the text is fetched once the run has returned.
    test::TCapturedStdout captured;
    const TInProcessRun run =
        RunInProcess(Probe(steps), image, setting.Faults, setting.Machine, VOQSIM_INPROCESS_LIBRARY);
    outcome.Output = captured.Text();
    outcome.Status = run.Status;
    outcome.Violations = run.Violations;
    outcome.ViolationCount = run.ViolationCount;
    if (details != nullptr) *details = run;
    return outcome;
  }

  // Here the player model lives in the test's own process, so it is made before the run and asked
  // for its violations afterwards. A failure of the model therefore leaves this method as an
  // exception, where InProcess returns it as a field of the result.
  TOutcome Traced(const std::vector<std::string>& steps, const TSetting& setting = {}) const {
    TOutcome outcome;
    TImageFile image(Image());
    TImagePlayer player(image.ChipsPresent(), image.PageArea(), setting.Faults);
    test::TCapturedStdout captured;
    outcome.Status = RunTraced(Probe(steps), player, setting.Machine);
    outcome.Output = captured.Text();
    // The in-process runner hands its violations over as text, so these are turned into text too
    // before the two lists are compared.
    for (const TViolation& violation : player.Player().Violations()) outcome.Violations.push_back(violation.Text());
    outcome.ViolationCount = player.Player().ViolationCount();
    return outcome;
  }
};

// A program ended by a signal is reported the way a shell does it: SIGSEGV is 11 on Linux, which
// makes 139.
constexpr int SegmentationFault = 128 + SIGSEGV;

// Each case runs both ways; Output, when given, is what both must print.
TEST_F(InProcessRunTest, ServesWhatThePtraceRunnerServesAndTheSameWay) {
  // The default ways let any user have the ports through ioperm and give the machine no parport
  // device. The ppdev machine is the reverse: it has the device and refuses ioperm even to root,
  // so its cases come out the same whoever runs the tests.
  const TPortWays direct{};
  const TPortWays ppdev{.Ppdev = true, .DirectForRoot = false};
  struct TCase {
    std::string Name;
    std::vector<std::string> Steps;
    TSetting Setting;
    int Status;
    std::optional<std::string> Output;
  };
  // The probe prints whole registers and buffers, so the texts also show what must stay untouched.
  // Reading one byte changes only the lowest: "inb 278 11223344556677a5" holds the a5 just written
  // under seven old bytes. Likewise "00eeeeee" after rcontrol is a four-byte buffer of which one
  // byte was filled, and "eeeeeeee" one that the request left alone. Base addresses are printed in
  // decimal, 0xE010 as 57360.
  const std::vector<TCase> cases = {
      {"a page of traffic, one byte, word and long at a time",
       {"ioperm:378:3:1", "outb:378:d0", "outb:37a:8", "outb:37a:0", "inb:379", "outw:378:0085", "inw:379",
        "outl:378:00000002"},
       On(direct),
       SegmentationFault,  // a long reaches port 0x37B, which is not served
       {}},
      {"the protocol broken", {"ioperm:378:3:1", "inb:378", "outb:379:1", "exit:0"}, On(direct), 0, {}},
      {"no permission, then ports off the served ones",
       {"ioperm:378:3:0", "iopl:3", "outb80:1", "inb80", "ioperm:378:2:1", "outb:37a:0"},
       On(direct),
       SegmentationFault,
       "ioperm 0\niopl 0\n"},
      {"the port at another base", {"ioperm:E010:3:1", "outb:E012:8", "inb:E011", "outb:378:1"},
       On(direct, 0xE010),
       SegmentationFault,
       {}},
      {"the machine's files",
       {"stat:/dev/parport0", "ls:/proc/sys/dev/parport", "cat:/proc/sys/dev/parport/parport0/base-addr",
        "create:/var/lock/x.lock", "ls:/run/lock", "stat:/dev/parport1", "stat:/dev/null", "exit:0"},
       On(ppdev, 0xE010),
       0,
       "stat char 99:0\nls parport0\ncat 57360\t0\ncreate 0\nls x.lock\nstat -2\nstat char 1:3\n"},
      {"a machine without the device", {"stat:/dev/parport0", "ls:/proc/sys/dev/parport", "exit:0"}, On(direct), 0,
       "stat -2\nls -2\n"},
      {"a machine with two ports, the player on the second",
       {"ls:/proc/sys/dev/parport", "cat:/proc/sys/dev/parport/parport0/base-addr",
        "cat:/proc/sys/dev/parport/parport1/base-addr", "stat:/dev/parport1", "open:/dev/parport0", "ioctl:excl",
        "ioctl:claim", "ioctl:wcontrol:8", "ioctl:rcontrol", "ioctl:rstatus", "ioctl:wdata:85", "open:/dev/parport1",
        "ioctl:excl", "ioctl:claim", "ioctl:rstatus", "exit:0"},
       On(ppdev, 0xE010, {0x378}),
       0,
       {}},
      {"ports with nothing attached read back what was written and float high",
       {"ioperm:378:3:1", "ioperm:278:3:1", "outb:278:a5", "outb:27a:4", "inb:278", "inb:279", "inb:27a", "inb:379",
        "outb:37a:8", "exit:0"},
       On(direct, 0x378, {0x278, 0x3BC}),
       0,
       "ioperm 0\nioperm 0\ninb 278 11223344556677a5\ninb 279 112233445566777f\ninb 27a 1122334455667704\n"
       "inb 379 1122334455667706\n"},
      {"the device's requests with the driver's rules",
       {"open:/dev/parport0", "ioctl:rstatus", "ioctl:excl", "ioctl:claim", "ioctl:rstatus", "ioctl:wdata:d0",
        "ioctl0:wdata", "ioctl0:rstatus", "ioctl:release", "ioctl:wdata:d1", "ioperm:378:3:1"},
       On(ppdev),
       0,
       {}},
      {"the last close of a file releases its claim",
       {"open:/dev/parport0", "ioctl:excl", "ioctl:claim", "dup", "close", "ioctl:rcontrol", "close",
        "open:/dev/parport0", "ioctl:excl", "ioctl:claim", "exit:0"},
       On(ppdev),
       0,
       "open 0\nioctl excl 0 eeeeeeee\nioctl claim 0 eeeeeeee\ndup 0\nclose 0\nioctl rcontrol 0 00eeeeee\n"
       "close 0\nopen 0\nioctl excl 0 eeeeeeee\nioctl claim 0 eeeeeeee\n"},
      {"a file closed through a stream, or with every descriptor at once, is closed",
       {"open:/dev/parport0", "ioctl:excl", "ioctl:claim", "fclose", "open:/dev/parport0", "ioctl:excl",
        "ioctl:claim", "closeall", "open:/dev/parport0", "ioctl:excl", "ioctl:claim", "exit:0"},
       On(ppdev),
       0,
       "open 0\nioctl excl 0 eeeeeeee\nioctl claim 0 eeeeeeee\nfclose 0\nopen 0\nioctl excl 0 eeeeeeee\n"
       "ioctl claim 0 eeeeeeee\ncloseall 0\nopen 0\nioctl excl 0 eeeeeeee\nioctl claim 0 eeeeeeee\n"},
      {"the program's own fault handler", {"catch", "ioperm:378:3:1", "inb:379", "ioperm:378:3:0", "inb:379"},
       On(direct),
       7,
       {}},
      {"a fault that is no port instruction's", {"catch", "null"}, On(direct), 7, "caught 11 1\n"},
      {"and without a handler", {"null"}, On(direct), SegmentationFault, ""},
      {"exit status and signals", {"print:x", "raise:15"}, On(direct), 128 + SIGTERM, "x\n"},
      {"a SIGSEGV sent is no fault to serve", {"ioperm:378:3:1", "raise:11"}, On(direct), SegmentationFault,
       "ioperm 0\n"},
      {"the descriptors the program sees", {"open:/dev/parport0", "fds", "exit:0"}, On(ppdev), 0, {}},
      {"the environment the program sees", {"env:LD_PRELOAD", "env:VOQSIM_IN_PROCESS", "exit:0"}, On(direct), 0,
       "env LD_PRELOAD -\nenv VOQSIM_IN_PROCESS -\n"},
  };
  // The ptrace run sets the standard for output and violations. The status is checked against a
  // fixed number for both runners, so that two runners going wrong in the same way are still
  // noticed.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TOutcome traced = Traced(c.Steps, c.Setting);
    const TOutcome served = InProcess(c.Steps, c.Setting);
    EXPECT_EQ(served.Output, traced.Output);
    EXPECT_EQ(served.Status, c.Status);
    EXPECT_EQ(traced.Status, c.Status);
    EXPECT_EQ(served.Violations, traced.Violations);
    EXPECT_EQ(served.ViolationCount, traced.ViolationCount);
    if (c.Output) {
      EXPECT_EQ(served.Output, *c.Output);
    }
  }
}

TEST_F(InProcessRunTest, GrantsPortsAsTheMachineSays) {
  const TPortWays everyone{};
  const TPortWays nobody{.Ppdev = true, .DirectForRoot = false};
  const TPortWays root{.Ppdev = true, .DirectForRoot = true};
  // On the third machine the answer depends on who runs the tests: direct access is given to root
  // and refused with -1 to everybody else, so the expected text is chosen by the effective user.
  const std::string asRoot = geteuid() == 0 ? "ioperm 0\niopl 0\n" : "ioperm -1\niopl -1\n";
  for (const auto& [ways, output] : {std::pair{everyone, std::string("ioperm 0\niopl 0\n")},
                                     std::pair{nobody, std::string("ioperm -1\niopl -1\n")}, std::pair{root, asRoot}}) {
    EXPECT_EQ(InProcess({"ioperm:378:3:1", "iopl:3", "exit:0"}, On(ways)).Output, output);
  }
  // Requests that make no sense are refused with -22 (EINVAL) even where access is free to
  // everyone: three ports from 0xFFFE would run past the last port 0xFFFF, and iopl knows no level
  // above 3.
  EXPECT_EQ(InProcess({"ioperm:fffe:3:1", "iopl:4", "exit:0"}).Output, "ioperm -22\niopl -22\n");
}

TEST_F(InProcessRunTest, CountsWhatItServedAndReportsTheViolations) {
  TInProcessRun run;
  const TOutcome outcome = InProcess({"ioperm:378:3:1", "loop:100", "inb:378", "exit:0"}, {}, &run);
  EXPECT_TRUE(run.Served);
  // The hundred turns of the loop account for two port instructions each and the read of 0x378 for
  // one more, 2 * 100 + 1 = 201. The ioperm call is not counted.
  EXPECT_EQ(run.Instructions, 201u);
  EXPECT_EQ(run.Requests, 0u);
  ASSERT_EQ(outcome.Violations.size(), 1u);
  // Only the end of the text is compared; what stands in front of it is left open here.
  EXPECT_TRUE(outcome.Violations[0].ends_with("read of the data port 0x378, which is output only"))
      << outcome.Violations[0];
}

// The player lives in the program's process: a process the program starts
// has a copy of it, which must not pass for the player, so it is ended.
TEST_F(InProcessRunTest, AProcessTheProgramStartsIsNotServed) {
  // A port instruction and a mere request for permission are both enough to have the child ended
  // with status 1. The parent runs on, prints the child's status and ends normally, so Refused is
  // the only field of the result checked here that tells what happened.
  for (const std::string use : {"inb:379", "ioperm:378:3:1"}) {
    SCOPED_TRACE(use);
    TInProcessRun run;
    const TOutcome outcome = InProcess({"ioperm:378:3:1", "fork", use}, {}, &run);
    EXPECT_EQ(outcome.Output, "ioperm 0\nchild exit 1\n");
    EXPECT_TRUE(run.Refused);
    EXPECT_EQ(outcome.Status, 0) << "the program's own status";
  }
  // A child that leaves the port alone is no concern.
  TInProcessRun run;
  EXPECT_EQ(InProcess({"fork", "print:child"}, {}, &run).Output, "child\nchild exit 0\n");
  EXPECT_FALSE(run.Refused);
}

// Nor is a second thread of the program: the player is served from the
// thread that started it.
TEST_F(InProcessRunTest, ASecondThreadOfTheProgramIsNotServed) {
  TInProcessRun run;
  const TOutcome outcome = InProcess({"ioperm:378:3:1", "thread", "inb:379"}, {}, &run);
  // Nothing follows the first line, because the refusal ends the whole program and not just the
  // thread. That is why the status is 1 here, while a refused child process leaves its parent's
  // status at 0.
  EXPECT_EQ(outcome.Output, "ioperm 0\n");
  EXPECT_TRUE(run.Refused);
  EXPECT_EQ(outcome.Status, 1) << "the program ends there";
}

TEST_F(InProcessRunTest, LeavesTheProgramsOwnPreloadInItsEnvironment) {
  // The program inherits the test's environment, so the variable is set here. The runner may take
  // out only what it put into LD_PRELOAD itself; the library named by the user has to remain.
  ASSERT_EQ(setenv("LD_PRELOAD", "libm.so.6", 1), 0);
  const TOutcome outcome = InProcess({"env:LD_PRELOAD", "exit:0"});
  // Taken back before the result is checked, so that programs started by later tests in this
  // process do not inherit it.
  unsetenv("LD_PRELOAD");
  EXPECT_EQ(outcome.Output, "env LD_PRELOAD libm.so.6\n");
}

// A failure of the player model while it serves a port instruction (in the
// in-process runner, from the fault handler) or a request to the device ends
// the program there, under either runner, and is handed on as what it was.
TEST_F(InProcessRunTest, AFailureOfThePlayerEndsTheRunWithAReport) {
  const TPortWays ppdev{.Ppdev = true, .DirectForRoot = false};
  struct TCase {
    std::vector<std::string> Steps;
    TMachine Machine;
  };
  // Both cases reach the port's registers at least three times, the first through three outb
  // instructions, the second through wdata, rstatus and wdata, so a failure set for the third
  // access strikes before the final exit:0 step could end the program with 0.
  const std::vector<TCase> cases = {
      {{"ioperm:378:3:1", "outb:378:d0", "outb:37a:8", "outb:37a:0", "inb:379", "exit:0"}, {}},
      {{"open:/dev/parport0", "ioctl:excl", "ioctl:claim", "ioctl:wdata:d0", "ioctl:rstatus", "ioctl:wdata:d1",
        "exit:0"},
       On(ppdev).Machine},
  };
  for (const TCase& c : cases) {
    TSetting setting;
    setting.Machine = c.Machine;
    setting.Faults.ModelFailureAt = 3;
    TInProcessRun run;
    const TOutcome outcome = InProcess(c.Steps, setting, &run);
    EXPECT_EQ(run.ModelFailure, "failed as asked at port access 3") << c.Steps[0];
    EXPECT_EQ(outcome.Status, ModelFailureStatus) << c.Steps[0];
    EXPECT_EQ(test::ThrownMessage<TModelFailure>([&] { Traced(c.Steps, setting); }),
              "failed as asked at port access 3")
        << c.Steps[0];
  }
}

TEST_F(InProcessRunTest, ReportsAProgramThatCannotStart) {
  TImageFile image(Image());
  // The first path does not exist; the second exists but is a device that cannot be executed,
  // which is refused even to root.
  for (const auto& [program, error] : {std::pair{"/nonexistent/voqsim-test-program", std::errc::no_such_file_or_directory},
                                       std::pair{"/dev/null", std::errc::permission_denied}}) {
    try {
      RunInProcess(std::vector<std::string>{program}, image, {}, {}, VOQSIM_INPROCESS_LIBRARY);
      // Only recorded, not thrown, so the second program is still tried when the first one wrongly
      // starts.
      ADD_FAILURE() << program << " started";
    } catch (const std::system_error& failure) {
      EXPECT_EQ(failure.code(), error) << program;
      // "cannot run " is 11 characters long; the system's own wording after it is not compared.
      EXPECT_EQ(std::string(failure.what()).substr(0, 11), "cannot run ") << failure.what();
    }
  }
}

}  // namespace
}  // namespace voq::sim
