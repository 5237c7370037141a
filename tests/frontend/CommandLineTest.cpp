// The command line: dispatch, parameter errors and the usage text, run both
// in-process (to see that a parameter error never reaches the port) and as
// the real program (its exact output and exit status).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frontend/VOQCommandLineMain.h"
#include "sim/FlashChips.h"
#include "sim/VirtualPlayer.h"
#include "support/FakeClock.h"
#include "support/RunProgram.h"
#include "support/UsageText.h"
#include "support/StringConsole.h"

namespace voq {
namespace {

using ::testing::MatchesRegex;

using test::ParameterError;
using test::Usage;

struct CommandLineCase {
  std::vector<std::string> Args;
  std::string Out;     // standard output with the player switched off
  bool NeedsPlayer;    // the command contacts the player
};

const std::vector<CommandLineCase>& Cases() {
  static const std::vector<CommandLineCase> cases = {
      {{}, Usage, false},
      {{"list"}, "", true},
      {{"LIST"}, "", true},
      {{"List"}, "", true},
      {{"lists"}, ParameterError("Command lists not recognised"), false},
      {{"li"}, ParameterError("Command li not recognised"), false},
      {{"list", "x"}, ParameterError("Too many parameters"), false},
      {{"list", ""}, ParameterError("Too many parameters"), false},
      {{"get"}, ParameterError("Incorrect number of parameters"), false},
      {{"get", "1"}, ParameterError("Incorrect number of parameters"), false},
      {{"get", "99"}, ParameterError("Incorrect number of parameters"), false},
      {{"get", "1", "a", "b"}, ParameterError("Incorrect number of parameters"), false},
      {{"get", "60", "f"}, ParameterError("Invalid song number"), false},
      {{"get", "-1", "f"}, ParameterError("Invalid song number"), false},
      {{"get", "5x", "f"}, ParameterError("Invalid song number"), false},
      {{"get", "", "f"}, ParameterError("Invalid song number"), false},
      {{"get", "7 ", "f"}, ParameterError("Invalid song number"), false},
      {{"get", "0x3C", "f"}, ParameterError("Invalid song number"), false},
      {{"get", " 7", "f"}, "", true},
      {{"get", "+7", "f"}, "", true},
      {{"GET", "$3B", "f"}, "", true},
      {{"get", "0x3b", "f"}, "", true},
      {{"get", "0", "f"}, "", true},
      {{"put", "song.mp3"}, ParameterError("Command put not recognised"), false},
      {{"FooBar"}, ParameterError("Command FooBar not recognised"), false},
      {{""}, ParameterError("Command  not recognised"), false},
  };
  return cases;
}

std::string Describe(const std::vector<std::string>& args) {
  std::string text = "voqcmdline";
  for (const std::string& arg : args) text += " '" + arg + "'";
  return text;
}

TEST(CommandLineTest, OutputOfEachCommandLineAndWhetherItReachesThePlayer) {
  for (const CommandLineCase& c : Cases()) {
    sim::TFlashChips flash;
    sim::TVirtualPlayer player(flash);
    player.SetPoweredOn(false);
    test::TFakeClock clock;
    TVoqLink link(player, clock);
    int opened = 0;
    const TLinkOpener openLink = [&]() -> TVoqLink& {
      ++opened;
      return link;
    };
    test::TStringConsole console;
    const std::vector<std::string_view> args(c.Args.begin(), c.Args.end());
    RunCommandLine(args, console, openLink);

    EXPECT_EQ(console.Text, c.Out) << Describe(c.Args);
    EXPECT_EQ(opened, c.NeedsPlayer ? 1 : 0) << Describe(c.Args);
    if (c.NeedsPlayer) {
      // A switched-off player is asked eleven times, then the command ends silently.
      EXPECT_EQ(clock.Sleeps.size(), 11u) << Describe(c.Args);
    } else {
      EXPECT_EQ(player.AccessCount(), 0u) << Describe(c.Args);
    }
    // Every line is written, and so flushed, on its own.
    for (const std::string& write : console.Writes) EXPECT_EQ(write.find('\n'), write.size() - 1);
  }
}

TEST(CommandLineProgramTest, ParameterErrorsPrintTheirLinesAndEndWithStatusZero) {
  for (const CommandLineCase& c : Cases()) {
    if (c.NeedsPlayer) continue;
    std::vector<std::string> argv = {VOQCMDLINE_PATH};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    const test::TProgramRun run = test::RunProgram(argv);
    EXPECT_EQ(run.Out, c.Out) << Describe(c.Args);
    EXPECT_EQ(run.Err, "") << Describe(c.Args);
    EXPECT_EQ(run.Status, 0) << Describe(c.Args);
  }
}

TEST(CommandLineProgramTest, FailedWriteToStandardOutputEndsWithAReportAndStatusOne) {
  const test::TProgramRun run = test::RunProgram({VOQCMDLINE_PATH}, "/dev/full");
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Err, "voqcmdline: error: cannot write to standard output: No space left on device\n");
}

TEST(CommandLineProgramTest, CommandWithoutAWayToThePortEndsWithOneLineAndStatusOne) {
  // Run as an unprivileged user, so that the port stays closed on any machine.
  std::vector<std::string> prefix;
  if (geteuid() == 0) prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, std::vector<std::string>{"get", "3", "/tmp/voq-never-written"}}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(VOQCMDLINE_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    const test::TProgramRun run = test::RunProgram(argv);
    EXPECT_EQ(run.Status, 1) << Describe(args);
    EXPECT_EQ(run.Out, "") << Describe(args);
    EXPECT_THAT(run.Err, MatchesRegex("voqcmdline: error: cannot reach the parallel port at 0x378: [^\n]*\n"))
        << Describe(args);
  }
  EXPECT_NE(access("/tmp/voq-never-written", F_OK), 0);
}

}  // namespace
}  // namespace voq
