// The trace file of --trace: each line in the file as soon as it is logged,
// after the time since the run started; what a run on the player writes to
// it, exchange by exchange; a player lost in the middle of a copy leaves
// every line up to the loss.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/TraceLog.h"
#include "frontend/CommandLine.h"
#include "frontend/TraceFile.h"
#include "player/PlayerConnection.h"
#include "support/FakeClock.h"
#include "support/PlayerImageFixture.h"
#include "support/StringConsole.h"
#include "support/TempDir.h"

namespace voq {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

std::vector<std::string> FileLines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines without their times.
std::vector<std::string> Texts(const std::vector<std::string>& lines) {
  std::vector<std::string> texts;
  for (const std::string& line : lines) texts.push_back(line.substr(line.find(' ', line.find_first_not_of(' ')) + 1));
  return texts;
}

TEST(TraceFile, EachLineIsInTheFileAtOnceAfterTheTimeSinceTheStart) {
  const test::TTempDir dir;
  const auto file = dir / "trace.txt";
  std::ofstream(file) << "an earlier trace\n";
  test::TFakeClock clock;
  const auto started = clock.Now;
  {
    TTraceFile trace(file, clock, started);
    EXPECT_TRUE(LogEnabled());
    LogMessage("first");
    // In the file before the next line is logged: nothing waits in a buffer.
    EXPECT_THAT(FileLines(file), ElementsAre("    0.000000 first"));
    clock.Advance(std::chrono::microseconds(12'345'678));
    LogMessage("second");
    EXPECT_THAT(FileLines(file), ElementsAre("    0.000000 first", "   12.346678 second"));
    EXPECT_EQ(trace.WriteError(), 0);
  }
  EXPECT_FALSE(LogEnabled()) << "the handler outlived the trace";
}

TEST(TraceFile, AFileThatCannotBeCreatedIsOneLineAndInstallsNothing) {
  test::TFakeClock clock;
  try {
    TTraceFile trace("/nonexistent-folder/trace.txt", clock, clock.Now);
    FAIL() << "created";
  } catch (const TTraceFileError& error) {
    EXPECT_STREQ(error.what(), "cannot create the trace file '/nonexistent-folder/trace.txt': No such file or directory");
  }
  EXPECT_FALSE(LogEnabled());
}

TEST(TraceFile, AFailedWriteIsToldAndEndsTheTrace) {
  test::TFakeClock clock;
  TTraceFile trace("/dev/full", clock, clock.Now);
  LogMessage("lost");
  EXPECT_EQ(trace.WriteError(), ENOSPC);
  EXPECT_EQ(trace.IncompleteText(), "the trace file '/dev/full' is incomplete: No space left on device");
}

class TraceOfARunTest : public test::TPlayerImageFixture {
 protected:
  void SetUp() override { Trace.emplace(File, TraceClock, TraceClock.Now); }
  void TearDown() override {
    Trace.reset();
    test::TPlayerImageFixture::TearDown();
  }

  int Run(const std::vector<std::string_view>& args) {
    return RunCommandLine(args, Console, Errors, [this]() -> TVoqLink& { return Link; });
  }

  test::TTempDir Dir;
  std::filesystem::path File = Dir / "trace.txt";
  test::TFakeClock TraceClock;
  std::optional<TTraceFile> Trace;
  test::TStringConsole Console;
  test::TStringConsole Errors;
};

// list: the handshake, then each of the 64 pages of the filesystem
// information after its chip's identification, with the wait and a digest.
TEST_F(TraceOfARunTest, ListWritesEveryExchangeWithThePlayer) {
  Player.SetFlashId(0, 0xEC73);
  Publish();
  EXPECT_EQ(Run({"list"}), StatusSuccess);
  const std::vector<std::string> lines = FileLines(File);
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, std::regex(" +[0-9]+\\.[0-9]{6} .+"))) << line;
  const std::vector<std::string> texts = Texts(lines);
  ASSERT_GE(texts.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(texts.begin(), texts.begin() + 5),
              ElementsAre("Connecting to player ...", "ReadStatusWord() = 5F55 (valid)", "ReadFlashId(04) = 5A C3",
                          "ReadStatusWord() = 5F55 (valid)", "ReadFlashId(00) = EC 73"));
  std::vector<std::string> pages;
  for (std::size_t i = 5; i < texts.size(); ++i) {
    if (texts[i].starts_with("ReadStatusWord() = 5F55 (valid)")) continue;  // the keep-alive polls
    if (texts[i].starts_with("ReadFlashRam(")) {
      ASSERT_EQ(texts[i - 1], "ReadFlashId(00) = EC 73") << "page " << pages.size();
      pages.push_back(texts[i]);
    }
  }
  ASSERT_EQ(pages.size(), 64u);
  for (std::size_t page = 0; page < pages.size(); ++page) {
    EXPECT_THAT(pages[page], StartsWith("ReadFlashRam(00, " + std::to_string(page) + ", 512, <ptr>): ready after 1.000 ms, bytes "));
  }
  // Pages of the table that hold nothing but erased bytes read as such.
  EXPECT_EQ(pages[63], "ReadFlashRam(00, 63, 512, <ptr>): ready after 1.000 ms, bytes all 00");
}

// A get whose player goes away after two pages of the song: the file holds
// every line up to the loss, the last pages delivered among them, and what
// the link saw afterwards, already when the failure reaches the caller.
TEST_F(TraceOfARunTest, AGetWhosePlayerIsLostLeavesEveryLineUpToTheLoss) {
  AddSong(0, 3 * 528);
  Publish();
  Player.UnplugAfter(test::InfoPageReads + 2);
  const test::TTempDir out;
  EXPECT_THROW(Run({"get", "0", (out / "copy.mp3").string()}), std::runtime_error);
  const std::vector<std::string> texts = Texts(FileLines(File));
  std::vector<std::string> pages;
  for (const std::string& text : texts) {
    if (text.starts_with("ReadFlashRam(")) pages.push_back(text.substr(0, text.find(')') + 1));
  }
  ASSERT_EQ(pages.size(), test::InfoPageReads + 2);
  EXPECT_EQ(pages[64], "ReadFlashRam(00, 64, 528, <ptr>)");
  EXPECT_EQ(pages[65], "ReadFlashRam(00, 65, 528, <ptr>)");
  // The loss itself: the keep-alive poll that follows finds no valid status
  // word in its eleven attempts, and the copy ends there.
  const auto last = std::find_if(texts.begin(), texts.end(),
                                 [](const std::string& text) { return text.starts_with("ReadFlashRam(00, 65,"); });
  EXPECT_EQ(std::vector<std::string>(last + 1, texts.end()),
            std::vector<std::string>(11, "ReadStatusWord() = 8888 (invalid)"));
}

}  // namespace
}  // namespace voq
