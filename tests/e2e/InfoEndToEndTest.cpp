// info and --trace with the real programs, both ways to the port: what info
// shows of the player of an image and of a player switched off; the trace of
// a list, and of a get whose player is lost part-way, which holds every line
// up to the loss. By direct port access each run takes seconds: few runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "EndToEndFixture.h"

namespace voq {
namespace {

using namespace e2e;

const std::string NoPlayer =
    "Unable to connect to player. Please make sure the VOQ is turned on and connected\n";

class InfoEndToEnd : public EndToEnd {
 protected:
  // The port the program takes on voqsim's machine: the kernel lists the
  // player's port only when it offers its ppdev device.
  std::string PortLine(const TWay& way) const {
    return way.Options.empty() ? "Port: 0x378, by direct access\n"
                               : "Port: 0x378 (/dev/parport0), through its ppdev device\n";
  }

  // The lines of the trace file, with their times checked and taken off.
  static std::vector<std::string> TraceTexts(const fs::path& file) {
    std::istringstream in(ReadFile(file));
    std::vector<std::string> texts;
    double last = 0;
    const std::regex timed(" *([0-9]+\\.[0-9]{6}) (.*)");
    for (std::string line; std::getline(in, line);) {
      std::smatch match;
      if (!std::regex_match(line, match, timed)) {
        ADD_FAILURE() << "a line without its time: " << line;
        continue;
      }
      const double time = std::stod(match[1]);
      EXPECT_GE(time, last) << line;
      last = time;
      texts.push_back(match[2]);
    }
    return texts;
  }

  // The page transfers of a trace, without what the line says of them.
  static std::vector<std::string> PageReads(const std::vector<std::string>& texts) {
    std::vector<std::string> pages;
    for (const std::string& text : texts) {
      if (text.starts_with("ReadFlashRam(")) pages.push_back(text.substr(0, text.find(')') + 1));
    }
    return pages;
  }

  static std::vector<std::string> InfoPageReads() {
    std::vector<std::string> pages;
    for (int page = 0; page < 64; ++page) pages.push_back("ReadFlashRam(00, " + std::to_string(page) + ", 512, <ptr>)");
    return pages;
  }
};

using InfoEndToEndWay = ByWay<InfoEndToEnd>;
INSTANTIATE_TEST_SUITE_P(Port, InfoEndToEndWay, testing::ValuesIn(BothWays), WayName);

TEST_P(InfoEndToEndWay, InfoShowsThePortThePlayerItsChipsAndItsSongTable) {
  const fs::path image = MakeImage();
  const TProgramRun run = RunOnPlayer(image, {}, {VOQCMDLINE_PATH, "info"});
  std::string chips;
  // The chips of a player voqsim makes answer as the player's own did.
  for (int chip = 0; chip < 8; ++chip) chips += "Chip " + std::to_string(chip) + ": EC 73: Samsung, 16 MiB, 3.3 V\n";
  EXPECT_EQ(run.Out, PortLine(GetParam()) + "Player: answers, status byte 0x55\n" + chips +
                         "Downloading filesystem information ...\n"
                         "Memory free/total: 135069/135135 kb\n"
                         "Songs: 2\n"
                         "Song table: blocks on chips 0 to 7; songs on chip 0\n");
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(run.Status, 0);
}

TEST_P(InfoEndToEndWay, InfoWithThePlayerSwitchedOffLooksForItOnEveryPort) {
  const TProgramRun run = RunOnPlayer(MakeImage(), {"--off"}, {VOQCMDLINE_PATH, "info"});
  EXPECT_EQ(run.Out, PortLine(GetParam()) +
                         "Player: no answer (no valid status word in 11 attempts)\n"
                         "Other ports: the kernel lists no other parallel port\n");
  EXPECT_EQ(run.Err, NoPlayer);
  EXPECT_EQ(run.Status, 1);
}

TEST_P(InfoEndToEndWay, TheTraceOfAListShowsEveryExchangeOfTheRun) {
  const fs::path trace = Dir / "trace.txt";
  const TProgramRun run = RunOnPlayer(MakeImage(), {}, {VOQCMDLINE_PATH, "--trace", trace, "list"});
  EXPECT_EQ(run.Out, Listing());
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(run.Status, 0);
  const std::vector<std::string> texts = TraceTexts(trace);
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(std::regex_match(texts.front(), std::regex("voqcmdline " VOQ_VERSION " on Linux .*; command line: --trace " +
                                                         trace.string() + " list")))
      << texts.front();
  // The connection decisions, then the handshake, then the pages.
  const auto way = std::find_if(texts.begin(), texts.end(), [](const std::string& text) {
    return text.starts_with("Port: 0x378") && (text.ends_with("by direct access") || text.ends_with("claimed"));
  });
  const auto connecting = std::find(texts.begin(), texts.end(), "Connecting to player ...");
  EXPECT_LT(way, connecting);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Port: the port at 0x378" +
                                                      std::string(GetParam().Options.empty() ? "" : " (/dev/parport0)") +
                                                      " locked for this run"),
            texts.end());
  EXPECT_EQ(PageReads(texts), InfoPageReads());
  EXPECT_EQ(texts.back(), "Exit status 0");
}

TEST_P(InfoEndToEndWay, TheTraceOfAGetWhosePlayerIsLostHoldsEveryLineUpToTheLoss) {
  const fs::path trace = Dir / "trace.txt";
  const fs::path copy = Dir / "copy.mp3";
  // The filesystem information, then two pages of the song.
  const TProgramRun run =
      RunOnPlayer(MakeImage(), {"--unplug-after", "66"}, {VOQCMDLINE_PATH, "--trace", trace, "get", "0", copy});
  EXPECT_EQ(run.Status, 1);
  EXPECT_FALSE(fs::exists(copy));
  const std::vector<std::string> texts = TraceTexts(trace);
  std::vector<std::string> pages = InfoPageReads();
  pages.push_back("ReadFlashRam(00, 64, 528, <ptr>)");
  pages.push_back("ReadFlashRam(00, 65, 528, <ptr>)");
  EXPECT_EQ(PageReads(texts), pages);
  ASSERT_GE(texts.size(), 2u);
  EXPECT_TRUE(texts[texts.size() - 2].starts_with("Failure: Song 0 was not copied completely: ")) << texts[texts.size() - 2];
  EXPECT_EQ(texts.back(), "Exit status 1");
  // The failure as the user read it.
  EXPECT_NE(run.Err.find(texts[texts.size() - 2].substr(9)), std::string::npos) << run.Err;
}

// A trace file that cannot be created is one line, before the command runs.
TEST_F(InfoEndToEnd, ATraceFileThatCannotBeCreatedEndsTheRunAtOnce) {
  const TProgramRun run =
      RunOnPlayer(MakeImage(), {}, {VOQCMDLINE_PATH, "--trace", (Dir / "missing" / "trace.txt").string(), "list"});
  EXPECT_EQ(run.Out, "");
  EXPECT_EQ(run.Err, "voqcmdline: error: cannot create the trace file '" + (Dir / "missing" / "trace.txt").string() +
                         "': No such file or directory\n");
  EXPECT_EQ(run.Status, 1);
}

// A trace that cannot be written to the end fails the run, though the
// command itself went well: the owner would otherwise send a trace that
// stops short.
TEST_F(InfoEndToEnd, ATraceThatCannotBeWrittenFailsARunThatOtherwiseWentWell) {
  const TProgramRun run = RunOnPlayer(MakeImage(), {}, {VOQCMDLINE_PATH, "--trace", "/dev/full", "list"});
  EXPECT_EQ(run.Out, Listing());
  EXPECT_EQ(run.Err, "voqcmdline: error: the trace file '/dev/full' is incomplete: No space left on device\n");
  EXPECT_EQ(run.Status, 1);
}

// A machine with two parallel ports, nothing on the first and the player on
// the second: info finds no player on the port it takes, looks at the other,
// says where the player answers and how to name it; and the player is there.
TEST_F(InfoEndToEnd, InfoFindsThePlayerOnTheSecondPortOfTheMachine) {
  const fs::path image = MakeImage();
  const std::vector<std::string> machine{"--ppdev", "--base", "0xE010", "--other-port", "0x378"};
  struct TCase {
    std::string Name;
    std::vector<std::string> Options;
    std::string Way;
  };
  std::vector<TCase> cases = {{"through the ppdev devices", machine, "through its ppdev device"}};
  if (geteuid() == 0) {
    std::vector<std::string> direct = machine;
    direct.push_back("--direct-for-root");
    cases.push_back({"root by direct access", direct, "by direct access"});
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TProgramRun info = RunOnPlayer(image, c.Options, {VOQCMDLINE_PATH, "info"});
    EXPECT_EQ(info.Out, "Port: 0x378 (/dev/parport0), " + c.Way + "\n"
                        "Player: no answer (no valid status word in 11 attempts)\n"
                        "Other ports:\n"
                        "  /dev/parport1 at 0xE010: a player answers: use voqcmdline --port /dev/parport1\n");
    EXPECT_EQ(info.Err, NoPlayer);
    EXPECT_EQ(info.Status, 1);
  }
  const TProgramRun list = RunOnPlayer(image, machine, {VOQCMDLINE_PATH, "--port", "/dev/parport1", "list"});
  EXPECT_EQ(list.Out, Listing());
  EXPECT_EQ(list.Status, 0);
}

}  // namespace
}  // namespace voq
