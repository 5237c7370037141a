// The real programs end to end: build/voqsim makes a player image from MP3
// files, and build/voqcmdline runs under `voqsim run` against it, its
// requests to the port's ppdev device, or its port instructions, served by
// the virtual player. Most cases run through the ppdev device, served in the
// program's own process (a run takes some tens of milliseconds); those about
// what differs between the ways to the port or the runners run those too:
// by direct access, each port instruction a fault (seconds), and through
// ptrace (seconds).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndFixture.h"

namespace voq {
namespace {

using namespace e2e;

class EndToEndWay : public ByWay<EndToEnd> {};
INSTANTIATE_TEST_SUITE_P(Port, EndToEndWay, testing::ValuesIn(PpdevOnly), WayName);
class EndToEndEveryWay : public ByWay<EndToEnd> {};
INSTANTIATE_TEST_SUITE_P(Port, EndToEndEveryWay, testing::ValuesIn(EveryWay), WayName);
class EndToEndBothWays : public ByWay<EndToEnd> {};
INSTANTIATE_TEST_SUITE_P(Port, EndToEndBothWays, testing::ValuesIn(BothWays), WayName);
class EndToEndBothRunners : public ByWay<EndToEnd> {};
INSTANTIATE_TEST_SUITE_P(Port, EndToEndBothRunners, testing::ValuesIn(BothRunners), WayName);

TEST_P(EndToEndEveryWay, ListShowsTheSongsOfTheImage) {
  const fs::path image = MakeImage();
  const TProgramRun run = RunOnPlayer(image, {}, {VOQCMDLINE_PATH, "list"});
  EXPECT_EQ(run.Out, Listing());
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(run.Status, 0);
}

TEST_P(EndToEndBothWays, ListOnAPortAtAnotherAddressNamedByTheOption) {
  // A port on an expansion card. Without ppdev the kernel lists no port and
  // the option is what takes the program there; with it, the kernel lists
  // this one, and the option finds its device.
  const fs::path image = MakeImage();
  const TProgramRun run = RunOnPlayer(image, {"--base", "0xE010"}, {VOQCMDLINE_PATH, "--port", "0xE010", "list"});
  EXPECT_EQ(run.Out, Listing());
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(run.Status, 0);
}

TEST_P(EndToEndEveryWay, GetCopiesASongByteForByteFromAScatteredImage) {
  const fs::path image = MakeImage({"--scatter"});
  const fs::path copy = Dir / "copy.mp3";
  const TProgramRun run = RunOnPlayer(image, {}, {VOQCMDLINE_PATH, "get", "0", copy});
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(run.Status, 0);
  EXPECT_TRUE(run.Out.starts_with("Downloading filesystem information ...\nDownloading file: |")) << run.Out;
  EXPECT_TRUE(run.Out.ends_with("Completed\n")) << run.Out;
  const std::string original = ReadFile(Song(0));
  ASSERT_GT(original.size(), 1000u);
  EXPECT_TRUE(ReadFile(copy) == original) << "the copy differs from " << Song(0);
}

// Switched off, or not plugged in with the port's lines floating high or low.
TEST_P(EndToEndWay, APlayerSwitchedOffIsReportedOnStandardErrorWithStatusOne) {
  const fs::path image = MakeImage();
  const fs::path copy = Dir / "copy.mp3";
  for (const std::vector<std::string>& faults :
       {std::vector<std::string>{"--off"}, std::vector<std::string>{"--unplug-after", "0", "--lines", "high"},
        std::vector<std::string>{"--unplug-after", "0", "--lines", "low"}}) {
    for (const std::vector<std::string>& command : {std::vector<std::string>{VOQCMDLINE_PATH, "list"},
                                                    std::vector<std::string>{VOQCMDLINE_PATH, "get", "0", copy}}) {
      const std::string name = command[1] + " " + faults.back();
      const TProgramRun run = RunOnPlayer(image, faults, command);
      EXPECT_EQ(run.Out, "") << name;
      EXPECT_EQ(run.Err, "Unable to connect to player. Please make sure the VOQ is turned on and connected"
                         " ('voqcmdline info' looks for it on every port)\n") << name;
      EXPECT_EQ(run.Status, 1) << name;
    }
  }
  EXPECT_FALSE(fs::exists(copy));
}

TEST_P(EndToEndWay, GetThatFindsNoSongOrCannotCreateItsFileEndsWithStatusOne) {
  const fs::path image = MakeImage();
  const std::string unwritable = Dir / "missing" / "copy.mp3";
  struct TCase {
    std::vector<std::string> Command;
    std::string Out;
  };
  const std::vector<TCase> cases = {
      {{VOQCMDLINE_PATH, "get", "7", Dir / "copy.mp3"}, "No such song on player\n\n"},
      {{VOQCMDLINE_PATH, "get", "0", unwritable}, "Could not create file '" + unwritable + "'\n"},
  };
  for (const TCase& c : cases) {
    const TProgramRun run = RunOnPlayer(image, {}, c.Command);
    EXPECT_EQ(run.Out, "Downloading filesystem information ...\n" + c.Out);
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(run.Status, 1);
  }
  EXPECT_EQ(Dir.FileCount(), 3u) << "the songs and the image, nothing else";
}

TEST_P(EndToEndWay, APlayerUnpluggedDuringGetEndsItWithOneClearErrorAndStatusOne) {
  const fs::path image = MakeImage();
  const fs::path copy = Dir / "copy.mp3";
  // 64 pages of filesystem information, then two of the song.
  const TProgramRun run = RunOnPlayer(image, {"--unplug-after", "66"}, {VOQCMDLINE_PATH, "get", "0", copy});
  EXPECT_EQ(run.Out, "Downloading filesystem information ...\n"
                     "Downloading file: |" + std::string(40, ' ') + "|" + std::string(41, '\b') + "\n");
  // The poll before the page, or chip 0's identification, finds the player
  // gone, whichever comes first under the tracer.
  const std::string start = "voqcmdline: error: Song 0 was not copied completely: the player did not deliver page 2 "
                            "of block 1 because it ";
  const std::string end = "; copying stopped after 0 of " + std::to_string(fs::file_size(Song(0))) +
                          " bytes; '" + copy.string() + "' was not created\n";
  EXPECT_TRUE(run.Err == start + "stopped answering" + end ||
              run.Err == start + "went away (it no longer answers as it did)" + end)
      << run.Err;
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(Dir.FileCount(), 3u) << "the songs and the image, nothing else";
}

// The pids of the children of process pid.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t child = 0; in >> child;) children.push_back(child);
  }
  return children;
}

TEST_P(EndToEndBothRunners, AnInterruptedGetLeavesAnExistingFileAsItWasAndNoTemporaryFile) {
  const fs::path long_song = Dir / "long_tone.mp3";
  fs::copy_file(fs::path(VOQ_TEST_SONGS) / "long_tone.mp3", long_song);
  const fs::path image = Dir / "player.img";
  ASSERT_EQ(RunProgram({VOQSIM_PATH, "mkimage", image, long_song}).Status, 0);
  const fs::path copy = Dir / "copy.mp3";
  const std::string old = "the user's own bytes\n";
  std::ofstream(copy) << old;
  ASSERT_EQ(chmod(copy.c_str(), 0604), 0);
  const auto names = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(Dir.Get())) found.push_back(entry.path().filename());
    std::ranges::sort(found);
    return found;
  };
  const std::vector<std::string> before = names();

  for (const int signal : {SIGINT, SIGTERM}) {
    test::TStartedProgram run(OnPlayer(image, {}, {VOQCMDLINE_PATH, "get", "0", copy}));
    // The copy runs once the bar is drawn; the song takes the player many
    // seconds, so the signal comes while it is being copied.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (run.OutSoFar().find("Downloading file: |") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(names(), before) << "no temporary file while copying";
    const std::vector<pid_t> children = ChildrenOf(run.Pid);
    ASSERT_EQ(children.size(), 1u);
    ASSERT_EQ(kill(children[0], signal), 0);
    const TProgramRun ended = run.Wait();
    EXPECT_EQ(ended.Status, 128 + signal) << strsignal(signal) << ": " << ended.Err;
    EXPECT_FALSE(ended.Out.ends_with("Completed\n")) << strsignal(signal);
    EXPECT_EQ(names(), before) << strsignal(signal);
    EXPECT_EQ(ReadFile(copy), old) << strsignal(signal);
    struct stat status {};
    ASSERT_EQ(stat(copy.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0604u) << strsignal(signal);
  }
}

// Two runs on one port, under one voqsim run: two `voqcmdline get`s started
// by a shell in its directory, the first as it is, the second after the words
// of prefix. Returns voqsim's run; the shell leaves the two statuses in
// "statuses".
TProgramRun RunTwoGets(const fs::path& image, const std::vector<std::string>& options, const fs::path& directory,
                       const std::vector<std::string>& prefix) {
  const std::string script = R"(cd "$1" && shift
"$0" get 0 a.mp3 >a.out 2>a.err & a=$!
"$@" "$0" get 0 b.mp3 >b.out 2>b.err & b=$!
wait $a; first=$?; wait $b; echo $first $? >statuses)";
  std::vector<std::string> program{"sh", "-c", script, directory / "voqcmdline", directory};
  program.insert(program.end(), prefix.begin(), prefix.end());
  return RunOnPlayer(image, options, program);
}

// A directory that another user may write to, with a copy of the program
// that they may run.
fs::path SharedDirectory(const fs::path& parent) {
  const fs::path directory = parent / "runs";
  fs::create_directory(directory);
  fs::permissions(parent, fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
  fs::permissions(directory, fs::perms::all);
  fs::copy_file(VOQCMDLINE_PATH, directory / "voqcmdline");
  return directory;
}

// Both start at once; one takes the port, the other says once that it waits,
// and goes on when the first has ended. The player sees no broken cycle. A
// shell starts them, so voqsim serves them through ptrace, and says so.
TEST_F(EndToEnd, TwoGetsStartedAtOnceOnOnePortTakeTurnsAndBothCopyExactly) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Options;
    std::vector<std::string> SecondAs;  // the words before the second run
  };
  std::vector<TCase> cases = {{"both by ppdev", {"--ppdev"}, {}}};
  if (geteuid() == 0) {
    // Root takes the port directly, the other user through the device.
    cases.push_back({"direct and ppdev", {"--ppdev", "--direct-for-root"},
                     {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}});
  }
  const fs::path image = MakeImage();
  const std::string song = ReadFile(Song(0));
  const std::string waiting = "voqcmdline: waiting for the port at 0x378 (/dev/parport0), which another run is using\n";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const test::TTempDir scratch;
    const fs::path directory = SharedDirectory(scratch.Get());
    const TProgramRun run = RunTwoGets(image, c.Options, directory, c.SecondAs);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_TRUE(run.Err.starts_with("voqsim: serving 'sh' through ptrace, which is slower: it can start other "
                                    "programs (it calls ") &&
                run.Err.find('\n') == run.Err.size() - 1)
        << run.Err;
    EXPECT_EQ(ReadFile(directory / "statuses"), "0 0\n");
    for (const char* name : {"a", "b"}) {
      EXPECT_TRUE(ReadFile(directory / (std::string(name) + ".mp3")) == song) << name << ".mp3 differs from the song";
      EXPECT_TRUE(ReadFile(directory / (std::string(name) + ".out")).ends_with("Completed\n")) << name;
    }
    const std::string errors = ReadFile(directory / "a.err") + ReadFile(directory / "b.err");
    EXPECT_EQ(errors, waiting) << "one run waited, and said so once";
  }
}

// The pid of the child of parent whose command line holds word.
pid_t ChildWith(pid_t parent, const std::string& word) {
  for (const pid_t child : ChildrenOf(parent)) {
    std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
    for (std::string arg; std::getline(in, arg, '\0');) {
      if (arg.find(word) != std::string::npos) return child;
    }
  }
  return -1;
}

TEST_P(EndToEndWay, ARunWaitingForThePortEndsAtCtrlCWithNothingDone) {
  const fs::path image = MakeImage();
  // The second starts once the first holds the port (it has written its
  // first line), in the foreground, so that Ctrl-C is not ignored.
  const std::string script = R"(cd "$1"
"$0" get 0 a.mp3 >a.out 2>a.err & a=$!
n=0; until [ -s a.out ] || [ $n -ge 600 ]; do sleep 0.1; n=$((n+1)); done
"$0" get 0 b.mp3 >b.out 2>b.err; echo $? >b.status
wait $a)";
  test::TStartedProgram run(OnPlayer(image, {}, {"sh", "-c", script, VOQCMDLINE_PATH, Dir.Get()}));
  const std::string device = GetParam().Options.empty() ? "" : " (/dev/parport0)";
  const std::string waiting = "voqcmdline: waiting for the port at 0x378" + device + ", which another run is using\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadFile(Dir / "b.err") != waiting && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(ReadFile(Dir / "b.err"), waiting);
  const std::vector<pid_t> shell = ChildrenOf(run.Pid);
  ASSERT_EQ(shell.size(), 1u);
  const pid_t second = ChildWith(shell[0], "b.mp3");
  ASSERT_GT(second, 0);
  ASSERT_EQ(kill(second, SIGINT), 0);

  const TProgramRun ended = run.Wait();
  EXPECT_EQ(ended.Status, 0) << ended.Err;  // the first run's, and no protocol violation
  EXPECT_EQ(ReadFile(Dir / "b.status"), std::to_string(128 + SIGINT) + "\n");
  EXPECT_EQ(ReadFile(Dir / "b.out"), "");
  EXPECT_EQ(ReadFile(Dir / "b.err"), waiting);
  EXPECT_FALSE(fs::exists(Dir / "b.mp3"));
  EXPECT_TRUE(ReadFile(Dir / "a.mp3") == ReadFile(Song(0)));
}

// The player lost at each moment, between pages or with power gone in the
// middle of one, with the port's lines floating high, low or mixed: never
// "Completed", never status 0, one line on standard error that names what
// happened. Under the tracer a page takes about as long as
// the keep-alive interval, so whether the poll or the chip's identification
// notices first is left open: the line ends with either reason.
TEST_P(EndToEndWay, APlayerLostAtAnyMomentEndsTheRunWithOneLineAndStatusOne) {
  const fs::path image = MakeImage();
  const fs::path copy = Dir / "copy.mp3";
  const std::string loadFailed = "voqcmdline: error: Could not read the filesystem information from the player because ";
  const std::string pageFailed = "voqcmdline: error: Song 0 was not copied completely: the player did not deliver page ";
  const std::string endFailed =
      "voqcmdline: error: Song 0 was not copied completely: the player did not confirm the pages read last because ";
  // Song 0 is block 1, 8492 bytes: 17 pages after the 64 of the filesystem
  // information.
  struct TCase {
    std::string Command;
    std::string Pages;
    std::string Lines;
    std::string MidPage;  // status reads into the next page when power goes mid-page, or empty
    std::string Start;    // the error line up to its reason
  };
  const std::vector<TCase> cases = {
      {"list", "10", "high", "", loadFailed},
      {"list", "10", "low", "", loadFailed},
      {"list", "10", "high", "500", loadFailed},
      {"get", "70", "high", "", pageFailed + "6 of block 1 because "},
      {"get", "70", "0xF8", "", pageFailed + "6 of block 1 because "},
      // Power gone in page 6: its last bytes read the floating lines, and
      // page 7's poll or identification tells; the copy keeps none of it.
      {"get", "70", "high", "500", pageFailed + "7 of block 1 because "},
      {"get", "70", "low", "500", pageFailed + "7 of block 1 because "},
      {"get", "81", "high", "", endFailed},
      {"get", "81", "low", "", endFailed},
  };
  for (const TCase& c : cases) {
    const std::string name = c.Command + " after " + c.Pages + " pages" +
                             (c.MidPage.empty() ? "" : " and " + c.MidPage + " status reads") + ", lines " + c.Lines;
    std::vector<std::string> program{VOQCMDLINE_PATH, c.Command};
    if (c.Command == "get") program.insert(program.end(), {"0", copy});
    std::vector<std::string> faults{"--unplug-after", c.Pages, "--lines", c.Lines};
    if (!c.MidPage.empty()) faults.insert(faults.end(), {"--mid-page", c.MidPage});
    const TProgramRun run = RunOnPlayer(image, faults, program);
    EXPECT_EQ(run.Status, 1) << name;
    EXPECT_EQ(run.Out.find("Completed"), std::string::npos) << name << ": " << run.Out;
    EXPECT_EQ(run.Out.find("Memory"), std::string::npos) << name << ": " << run.Out;
    EXPECT_TRUE(run.Err.starts_with(c.Start)) << name << ": " << run.Err;
    const std::string reason = run.Err.substr(std::min(c.Start.size(), run.Err.size()));
    EXPECT_TRUE(reason.starts_with("it stopped answering") ||
                reason.starts_with("it went away (it no longer answers as it did)"))
        << name << ": " << run.Err;
    EXPECT_EQ(run.Err.find('\n'), run.Err.size() - 1) << name << ": one line on standard error";
    for (const fs::directory_entry& entry : fs::directory_iterator(Dir.Get()))
      EXPECT_EQ(entry.path().filename().string().find("copy.mp3"), std::string::npos)
          << name << ": no file of the copy is left: " << entry.path();
  }
}

// A dip in the player's power in the middle of a song page, the player back
// a moment later and started afresh: no exchange can tell, so a plain get
// completes with wrong bytes, which break the song's frames (status 1); a
// verified one reads that page again and copies the song exactly.
TEST_P(EndToEndWay, APowerDipInAPageIsCaughtOnlyByAVerifiedGet) {
  const fs::path image = MakeImage();
  const fs::path copy = Dir / "copy.mp3";
  // The dip comes after this many page reads, 500 status reads into the next.
  const auto dipAfter = [](const char* pages) -> std::vector<std::string> {
    return {"--unplug-after", pages, "--mid-page", "500", "--back-after", "200"};
  };
  // In song 0's page 6, after the 64 pages of the filesystem information
  // and its pages 0 to 5: 70 page reads, or 140 when each is read twice.
  const TProgramRun plain = RunOnPlayer(image, dipAfter("70"), {VOQCMDLINE_PATH, "get", "0", copy});
  EXPECT_EQ(plain.Status, 1) << plain.Err;
  EXPECT_NE(plain.Out.find("Completed, damaged at 0:0"), std::string::npos) << plain.Out;
  EXPECT_FALSE(ReadFile(copy) == ReadFile(Song(0))) << "the dip reached the copy";

  const TProgramRun verified =
      RunOnPlayer(image, dipAfter("140"), {VOQCMDLINE_PATH, "--verify", "get", "0", copy});
  EXPECT_EQ(verified.Status, 0) << verified.Err;
  EXPECT_TRUE(ReadFile(copy) == ReadFile(Song(0))) << "the copy differs from " << Song(0);
  EXPECT_TRUE(verified.Err.starts_with("Verify: 1 of 81 pages needed more than two reads to agree"))
      << verified.Err;
}

// Over a cable that reads one byte of page data in a thousand with a wrong
// nibble, a verified copy is the song's exact bytes, and one line on
// standard error says how many pages were read again. (About 25 s under the
// tracer: each page is read four or five times.)
TEST_P(EndToEndWay, AVerifiedGetOverAFlakyCableWritesTheExactSong) {
  const fs::path image = MakeImage();
  const fs::path copy = Dir / "copy.mp3";
  const TProgramRun run = RunOnPlayer(image, {"--flaky", "0.001", "--seed", "7"},
                                      {VOQCMDLINE_PATH, "--verify", "get", "0", copy});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(run.Out.ends_with("Completed\n")) << run.Out;
  EXPECT_TRUE(ReadFile(copy) == ReadFile(Song(0))) << "the copy differs from " << Song(0);
  EXPECT_TRUE(run.Err.starts_with("Verify: ") && run.Err.find('\n') == run.Err.size() - 1) << run.Err;
  EXPECT_NE(run.Err.find(" pages needed more than two reads to agree ("), std::string::npos) << run.Err;
}

// A cable that garbles a byte in twenty: no two reads of a page agree, and
// the verified copy fails visibly, leaving the user's file as it was.
TEST_P(EndToEndWay, AVerifiedGetOverACableTooPoorToAgreeFailsVisibly) {
  const fs::path image = MakeImage();
  const fs::path copy = Dir / "copy.mp3";
  const std::string old = "the user's own bytes\n";
  std::ofstream(copy) << old;
  const TProgramRun run =
      RunOnPlayer(image, {"--flaky", "0.05"}, {VOQCMDLINE_PATH, "--verify", "get", "0", copy});
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Out, "Downloading filesystem information ...\n");
  EXPECT_EQ(run.Err,
            "Verify: 1 of 1 page needed more than two reads to agree (22 extra reads)\n"
            "voqcmdline: error: Could not read the filesystem information from the player because a page gave "
            "different bytes on every read: the cable or the player is unreliable\n");
  EXPECT_EQ(ReadFile(copy), old);
}

// Either runner, either way: the same violations, reported after the
// program, and status 3.
TEST_F(EndToEnd, AProtocolViolationIsReportedAfterTheProgramAndFailsTheRun) {
  const fs::path image = MakeImage();
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--runner", "in-process"}, std::vector<std::string>{"--runner", "ptrace"},
        std::vector<std::string>{"--runner", "in-process", "--ppdev", "--direct-for-root"}}) {
    SCOPED_TRACE(options[1] + (options.size() > 2 ? " with ppdev" : ""));
    // Reading the output-only data port, then writing the input-only status
    // port.
    const TProgramRun run =
        RunOnPlayer(image, options, {VOQ_PORT_PROBE, "ioperm:378:3:1", "inb:378", "outb:379:0", "exit:5"});
    EXPECT_EQ(run.Out, "ioperm 0\ninb 378 1122334455667700\n");
    EXPECT_EQ(run.Err,
              "voqsim: protocol violation at access 0: read of the data port 0x378, which is output only\n"
              "voqsim: protocol violation at access 1: write of 0x00 to the status port 0x379, which is input only\n"
              "voqsim: the player saw 2 protocol violations; the program's exit status was 5\n");
    EXPECT_EQ(run.Status, 3);
  }
}

// A program that cannot be served in its own process is served through
// ptrace, with a line that says why, unless that runner is asked for; one
// that nothing can be loaded into cannot have the in-process runner.
TEST_F(EndToEnd, AProgramTheInProcessRunnerCannotServeIsServedThroughPtrace) {
  const fs::path image = MakeImage();
  const std::vector<std::string> probe{VOQ_STATIC_PORT_PROBE, "ioperm:378:3:1", "outb:37a:0", "inb:37a", "exit:0"};
  const std::string output = "ioperm 0\ninb 37a 1122334455667700\n";
  const std::string violation =
      "voqsim: protocol violation at access 1: read of the control port 0x37A, which is output only\n"
      "voqsim: the player saw 1 protocol violation; the program's exit status was 0\n";
  const TProgramRun fallen = RunOnPlayer(image, {}, probe);
  EXPECT_EQ(fallen.Out, output);
  EXPECT_EQ(fallen.Err, "voqsim: serving '" + probe[0] + "' through ptrace, which is slower: it is statically linked\n" +
                            violation);
  EXPECT_EQ(fallen.Status, 3);

  const TProgramRun asked = RunOnPlayer(image, {"--runner", "ptrace"}, probe);
  EXPECT_EQ(asked.Out, output);
  EXPECT_EQ(asked.Err, violation);

  const TProgramRun refused = RunOnPlayer(image, {"--runner", "in-process"}, probe);
  EXPECT_EQ(refused.Out, "");
  EXPECT_TRUE(refused.Err.starts_with("voqsim: '" + probe[0] +
                                      "' cannot be served in its own process: it is statically linked\n"))
      << refused.Err;
  EXPECT_EQ(refused.Status, 2);
}

// The file at path, as far as a replacement would change it: a new image is
// a new file renamed over the old one.
struct TFileIdentity {
  ino_t Inode = 0;
  std::int64_t Modified = 0;
  bool operator==(const TFileIdentity&) const = default;
};

TFileIdentity Identity(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return {status.st_ino, status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec};
}

TEST_F(EndToEnd, MkimageRefusesWhatDoesNotFitAndLeavesExistingFilesAlone) {
  const fs::path image = MakeImage();
  const TFileIdentity before = Identity(image);
  const fs::path text = Dir / "notes.mp3";
  std::ofstream(text) << "not a song, only text\n";
  const std::string missing = Dir / "missing.mp3";
  const std::string songBytes = ReadFile(Song(1));

  struct TCase {
    std::string Image;
    std::vector<std::string> Songs;
    std::string Err;
  };
  const std::vector<TCase> cases = {
      {image, {Song(0), text}, "voqsim: '" + text.string() + "' is not an MP3 file: it has no MPEG audio frame\n"},
      {image, std::vector<std::string>(61, Song(0)), "voqsim: a player holds at most 60 songs, and 61 were given\n"},
      {image, {Song(0), missing}, "voqsim: cannot read '" + missing + "': No such file or directory\n"},
      // The image's name forgotten: the first song would be the image.
      {Song(1), {Song(0)}, "voqsim: '" + Song(1).string() + "' exists and is no player image: it is not replaced\n"},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> argv{VOQSIM_PATH, "mkimage", c.Image};
    argv.insert(argv.end(), c.Songs.begin(), c.Songs.end());
    const TProgramRun run = RunProgram(argv);
    EXPECT_EQ(run.Err, c.Err);
    EXPECT_EQ(run.Status, 1);
  }
  EXPECT_TRUE(Identity(image) == before) << "the image was replaced";
  EXPECT_TRUE(ReadFile(Song(1)) == songBytes);
  // Nothing was left behind: the image, the songs and the text.
  EXPECT_EQ(Dir.FileCount(), 4u);
}

}  // namespace
}  // namespace voq
