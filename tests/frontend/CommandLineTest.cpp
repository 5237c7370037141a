// The command line: dispatch, parameter errors and the usage text, run both
// in-process (to see that a parameter error never reaches the port) and as
// the real program (its exact output and exit status).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frontend/CommandLine.h"
#include "frontend/NoPlayerReport.h"
#include "player/PlayerConnection.h"
#include "player/Filesystem.h"
#include "player/Timestamp.h"
#include "sim/FlashChips.h"
#include "sim/VirtualPlayer.h"
#include "support/FakeClock.h"
#include "support/PlayerImageFixture.h"
#include "support/RunProgram.h"
#include "support/UsageText.h"
#include "support/StringConsole.h"
#include "support/TempDir.h"

namespace voq {
namespace {

using ::testing::MatchesRegex;

using test::ParameterError;
using test::Usage;

// A command that reaches a switched-off player writes nothing on standard
// output, one line on standard error, and ends with status 1.
const std::string NoPlayer = std::string(NoPlayerLine) + std::string(LookEverywhereHint) + "\n";
// info itself looks everywhere: its line is the plain one.
const std::string NoPlayerOnInfo = std::string(NoPlayerLine) + "\n";
// What info shows of a player that does not answer, when it names no port
// and looks at no other.
const std::string InfoWithoutPlayer = "Player: no answer (no valid status word in 11 attempts)\n";

struct CommandLineCase {
  std::vector<std::string> Args;
  std::string Out;     // standard output with the player switched off
  bool NeedsPlayer;    // the command contacts the player
  int Status;          // the exit status with the player switched off
};

const std::vector<CommandLineCase>& Cases() {
  static const std::vector<CommandLineCase> cases = {
      {{}, Usage, false, 0},
      {{"list"}, "", true, 1},
      {{"LIST"}, "", true, 1},
      {{"List"}, "", true, 1},
      {{"lists"}, ParameterError("Command lists not recognised"), false, 2},
      {{"li"}, ParameterError("Command li not recognised"), false, 2},
      {{"list", "x"}, ParameterError("Too many parameters"), false, 2},
      {{"list", ""}, ParameterError("Too many parameters"), false, 2},
      {{"get"}, ParameterError("Incorrect number of parameters"), false, 2},
      {{"get", "1"}, ParameterError("Incorrect number of parameters"), false, 2},
      {{"get", "99"}, ParameterError("Incorrect number of parameters"), false, 2},
      {{"get", "1", "a", "b"}, ParameterError("Incorrect number of parameters"), false, 2},
      {{"get", "60", "f"}, ParameterError("Invalid song number"), false, 2},
      {{"get", "-1", "f"}, ParameterError("Invalid song number"), false, 2},
      {{"get", "5x", "f"}, ParameterError("Invalid song number"), false, 2},
      {{"get", "", "f"}, ParameterError("Invalid song number"), false, 2},
      {{"get", "7 ", "f"}, ParameterError("Invalid song number"), false, 2},
      {{"get", "0x3C", "f"}, ParameterError("Invalid song number"), false, 2},
      {{"get", " 7", "f"}, "", true, 1},
      {{"get", "+7", "f"}, "", true, 1},
      {{"GET", "$3B", "f"}, "", true, 1},
      {{"get", "0x3b", "f"}, "", true, 1},
      {{"get", "0", "f"}, "", true, 1},
      {{"backup"}, ParameterError("Incorrect number of parameters"), false, 2},
      {{"backup", "songs", "more"}, ParameterError("Incorrect number of parameters"), false, 2},
      {{"BackUp", "songs"}, "", true, 1},
      {{"backups", "songs"}, ParameterError("Command backups not recognised"), false, 2},
      {{"info"}, InfoWithoutPlayer, true, 1},
      {{"Info"}, InfoWithoutPlayer, true, 1},
      {{"info", "0x378"}, ParameterError("Too many parameters"), false, 2},
      {{"infos"}, ParameterError("Command infos not recognised"), false, 2},
      {{"put", "song.mp3"}, ParameterError("Command put not recognised"), false, 2},
      {{"FooBar"}, ParameterError("Command FooBar not recognised"), false, 2},
      {{""}, ParameterError("Command  not recognised"), false, 2},
  };
  return cases;
}

std::string Describe(const std::vector<std::string>& args) {
  std::string text = "voqcmdline";
  for (const std::string& arg : args) text += " '" + arg + "'";
  return text;
}

// --single-pass and --force change how a dump reads: with a command that
// makes none they are a usage error, before the player is touched; rescue
// takes --force, and refuses a single pass, which verifies nothing.
TEST(CommandLineTest, TheOptionsOfDumpGoWithTheCommandsThatDump) {
  const TLinkOpener noLink = []() -> TVoqLink& { throw std::logic_error("the link was opened"); };
  struct TCase {
    TDumpOptions Options;
    std::vector<std::string_view> Args;
    std::string Message;
  };
  const std::vector<TCase> cases = {
      {{.SinglePass = true}, {"list"}, "--single-pass goes with dump only"},
      {{.SinglePass = true}, {"info"}, "--single-pass goes with dump only"},
      {{.SinglePass = true}, {"rescue", "dir"}, "--single-pass goes with dump only: a rescue verifies every page"},
      {{.Force = true}, {"list"}, "--force goes with dump and rescue only"},
      {{.Force = true}, {"backup", "dir"}, "--force goes with dump and rescue only"},
      {{.SinglePass = true, .Force = true}, {"rescue", "dir"},
       "--single-pass goes with dump only: a rescue verifies every page"},
  };
  for (const TCase& c : cases) {
    test::TStringConsole console;
    test::TStringConsole errors;
    EXPECT_EQ(RunCommandLine(c.Args, console, errors, noLink, nullptr, {}, c.Options), StatusUsageError);
    EXPECT_EQ(console.Text, ParameterError(c.Message)) << c.Args[0];
    EXPECT_EQ(errors.Text, "");
  }
}

// --mapfile goes with map only, and on the player map has no image to take
// it from: usage errors, before the player is touched.
TEST(CommandLineTest, TheMapfileGoesWithMapOnAnImageOnly) {
  const TLinkOpener noLink = []() -> TVoqLink& { throw std::logic_error("the link was opened"); };
  struct TCase {
    std::vector<std::string_view> Args;
    std::string Error;
  };
  for (const TCase& c : {TCase{{"list"}, "--mapfile goes with map only"},
                         TCase{{"map"}, "map --mapfile writes an image's page map: give --image"},
                         TCase{{"map", "x"}, "Too many parameters"}}) {
    test::TStringConsole console;
    test::TStringConsole errors;
    EXPECT_EQ(RunCommandLine(c.Args, console, errors, noLink, nullptr, {}, {}, false, nullptr, "d.map"),
              StatusUsageError);
    EXPECT_EQ(console.Text, ParameterError(c.Error));
    EXPECT_EQ(errors.Text, "");
  }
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
    test::TStringConsole errors;
    const std::vector<std::string_view> args(c.Args.begin(), c.Args.end());
    EXPECT_EQ(RunCommandLine(args, console, errors, openLink), c.Status) << Describe(c.Args);

    EXPECT_EQ(console.Text, c.Out) << Describe(c.Args);
    const bool info = !c.Args.empty() && (c.Args[0] == "info" || c.Args[0] == "Info");
    EXPECT_EQ(errors.Text, c.NeedsPlayer ? (info ? NoPlayerOnInfo : NoPlayer) : "") << Describe(c.Args);
    EXPECT_EQ(opened, c.NeedsPlayer ? 1 : 0) << Describe(c.Args);
    if (c.NeedsPlayer) {
      // A switched-off player is asked eleven times, then the command ends with its line.
      EXPECT_EQ(clock.Sleeps.size(), 11u) << Describe(c.Args);
    } else {
      EXPECT_EQ(player.AccessCount(), 0u) << Describe(c.Args);
    }
    // Every line is written, and so flushed, on its own.
    for (const std::string& write : console.Writes) EXPECT_EQ(write.find('\n'), write.size() - 1);
  }
}

// The usage text is read on terminals of 80 columns: no line of it may wrap.
TEST(CommandLineTest, UsageTextFitsEightyColumns) {
  test::TStringConsole console;
  WriteUsage(console);
  for (const std::string& line : console.Writes) EXPECT_LE(line.size(), 80u + 1u) << line;  // with its line feed
}

// The outcomes of the commands on a player that answers, each with its exit
// status: what scripts rely on.
class CommandOutcomeTest : public test::TPlayerImageFixture {};

TEST_F(CommandOutcomeTest, EachOutcomeOnAPlayerEndsWithItsStatus) {
  AddSong(3, 1000);
  SetEntryTimestamp(Info.Entries[3], {2003, 7, 14, 9, 5});
  Publish();
  const test::TTempDir dir;
  const std::string copy = dir / "copy.mp3";
  const std::string unwritable = dir / "missing" / "copy.mp3";
  struct Case {
    std::vector<std::string> Args;
    std::string OutEnd;  // how standard output ends
    int Status;
  };
  const std::vector<Case> cases = {
      {{"list"}, "  Info  : 0kb, 0kbps, duration 0 seconds\n", 0},
      {{"get", "3", copy}, "Completed\n", 0},
      {{"get", "4", copy}, "No such song on player\n\n", 1},
      {{"get", "3", unwritable}, "Could not create file '" + unwritable + "'\n", 1},
      {{"backup", dir / "songs"}, "Songs copied: 1, already there: 0, failed: 0; bytes copied: 1000\n", 0},
      {{"backup", dir / "songs"}, "Songs copied: 0, already there: 1, failed: 0; bytes copied: 0\n", 0},
      {{"backup", unwritable}, "Could not create folder '" + unwritable + "': No such file or directory\n", 1},
  };
  for (const Case& c : cases) {
    test::TStringConsole console;
    test::TStringConsole errors;
    const std::vector<std::string_view> args(c.Args.begin(), c.Args.end());
    EXPECT_EQ(RunCommandLine(args, console, errors, [this]() -> TVoqLink& { return Link; }), c.Status)
        << Describe(c.Args);
    EXPECT_TRUE(console.Text.ends_with(c.OutEnd)) << Describe(c.Args) << "\n" << console.Text;
    EXPECT_EQ(errors.Text, "") << Describe(c.Args);
  }
  // A damaged table is a failure that reaches the program's end: status 1 there.
  Info.FreeListHead = 4097;
  Publish();
  test::TStringConsole console;
  const std::string_view list[] = {"list"};
  EXPECT_THROW(RunCommandLine(list, console, console, [this]() -> TVoqLink& { return Link; }), TFilesystemError);
}

TEST(CommandLineProgramTest, CommandLinesWithoutAPlayerPrintTheirLinesAndEndWithTheirStatus) {
  for (const CommandLineCase& c : Cases()) {
    if (c.NeedsPlayer) continue;
    std::vector<std::string> argv = {VOQCMDLINE_PATH};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    const test::TProgramRun run = test::RunProgram(argv);
    EXPECT_EQ(run.Out, c.Out) << Describe(c.Args);
    EXPECT_EQ(run.Err, "") << Describe(c.Args);
    EXPECT_EQ(run.Status, c.Status) << Describe(c.Args);
  }
}

TEST(CommandLineProgramTest, FailedWriteToStandardOutputEndsWithAReportAndStatusOne) {
  const test::TProgramRun run = test::RunProgram({VOQCMDLINE_PATH}, "/dev/full");
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Err, "voqcmdline: error: cannot write to standard output: No space left on device\n");
}

// Run as an unprivileged user, so that the port stays closed on any machine.
std::vector<std::string> Unprivileged() {
  if (geteuid() != 0) return {};
  return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

TEST(CommandLineProgramTest, CommandWithoutAWayToThePortEndsWithOneLineAndStatusOne) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Port;  // the port named in the error line
  };
  const std::vector<TCase> cases = {
      {{"list"}, "0x378"},
      {{"get", "3", "/tmp/voq-never-written"}, "0x378"},
      {{"--port", "0xE010", "list"}, "0xE010"},
      {{"-p", "53264", "get", "3", "/tmp/voq-never-written"}, "0xD010"},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> argv = Unprivileged();
    argv.push_back(VOQCMDLINE_PATH);
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    const test::TProgramRun run = test::RunProgram(argv);
    EXPECT_EQ(run.Status, 1) << Describe(c.Args);
    EXPECT_EQ(run.Out, "") << Describe(c.Args);
    // The port tried, why neither way is open, and the ports the kernel knows.
    EXPECT_THAT(run.Err, MatchesRegex("voqcmdline: error: cannot reach the parallel port at " + c.Port +
                                      ": [^\n]*; the kernel knows [^\n]*\n"))
        << Describe(c.Args);
  }
  EXPECT_NE(access("/tmp/voq-never-written", F_OK), 0);
}

// A trace file that cannot be created is one line, status 1, before the port
// is looked at: run where the port cannot be reached, the port's own error
// never comes. A missing file name is a usage error.
TEST(CommandLineProgramTest, ATraceFileThatCannotBeCreatedEndsTheRunBeforeThePort) {
  std::vector<std::string> argv = Unprivileged();
  argv.insert(argv.end(), {VOQCMDLINE_PATH, "--trace", "/voq-no-folder/trace.txt", "list"});
  const test::TProgramRun run = test::RunProgram(argv);
  EXPECT_EQ(run.Out, "");
  EXPECT_EQ(run.Err, "voqcmdline: error: cannot create the trace file '/voq-no-folder/trace.txt': No such file or"
                     " directory\n");
  EXPECT_EQ(run.Status, 1);

  const test::TProgramRun missing = test::RunProgram({VOQCMDLINE_PATH, "list", "--trace"});
  EXPECT_EQ(missing.Status, 2) << "after the command word, --trace is a parameter";
  const test::TProgramRun empty = test::RunProgram({VOQCMDLINE_PATH, "--trace"});
  EXPECT_EQ(empty.Out, ParameterError("Missing file after --trace"));
  EXPECT_EQ(empty.Status, 2);
}

TEST(CommandLineProgramTest, HelpAndVersionEndWithStatusZeroWithoutChoosingAPort) {
  // A device that no kernel lists: choosing it would fail.
  for (const std::vector<std::string>& prefix : {std::vector<std::string>{}, Unprivileged()}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"--port", "/dev/voq-none", "-h", "list"}}) {
      std::vector<std::string> argv = prefix;
      argv.push_back(VOQCMDLINE_PATH);
      argv.insert(argv.end(), args.begin(), args.end());
      const test::TProgramRun run = test::RunProgram(argv);
      EXPECT_EQ(run.Out, Usage) << Describe(args);
      EXPECT_EQ(run.Err, "") << Describe(args);
      EXPECT_EQ(run.Status, 0) << Describe(args);
    }
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {VOQCMDLINE_PATH, "--port", "/dev/voq-none", "--version"});
    const test::TProgramRun run = test::RunProgram(argv);
    EXPECT_EQ(run.Out, "voqcmdline " VOQ_VERSION "\n");
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(run.Status, 0);
  }
}

TEST(CommandLineProgramTest, MissingOrInvalidPortIsAUsageErrorWithStatusTwo) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--port"}, "Missing port after --port"},
      {{"-p"}, "Missing port after -p"},
      {{"--port", "lpt1", "list"}, "Invalid port 'lpt1'"},
      {{"--port=0x10000", "get", "1", "f"}, "Invalid port '0x10000'"},
  };
  for (const auto& [args, message] : cases) {
    std::vector<std::string> argv = {VOQCMDLINE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const test::TProgramRun run = test::RunProgram(argv);
    EXPECT_EQ(run.Out, ParameterError(message)) << Describe(args);
    EXPECT_EQ(run.Err, "") << Describe(args);
    EXPECT_EQ(run.Status, 2) << Describe(args);
  }
}

TEST(CommandLineProgramTest, DeviceTheKernelDoesNotListIsRefused) {
  const test::TProgramRun run = test::RunProgram({VOQCMDLINE_PATH, "--port", "/dev/voq-none", "list"});
  EXPECT_EQ(run.Out, "");
  EXPECT_THAT(run.Err, MatchesRegex("voqcmdline: error: cannot use /dev/voq-none: it is no parallel port the "
                                    "kernel knows; the kernel knows [^\n]*\n"));
  EXPECT_EQ(run.Status, 1);
}

}  // namespace
}  // namespace voq
