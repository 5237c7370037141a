// dump and --image with the real programs: a small player dumped under
// voqsim run both ways to the port, its dump served by voqsim run and read
// with --image giving the player's listing and songs; a dump cut short by
// a lost player or by Ctrl-C, then completed by a second run; an image with
// pages missing refused by voqsim unless asked to serve them erased; an image
// of another player and a file that is no image refused and left as they
// were; get from a dump, and from one missing the song's pages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndFixture.h"

namespace voq {
namespace {

using namespace e2e;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Where an image's page map and its pages begin.
constexpr std::uint64_t MapOffset = 0x1000;
constexpr std::uint64_t PagesOffset = 0x41000;

// The bytes of the page area of an image, up to the end of the pages of
// block `lastBlock` (the blocks of the players here all lie on chip 0).
std::string PageAreaUpTo(const fs::path& image, int lastBlock) {
  return ReadFile(image, PagesOffset, static_cast<std::size_t>(lastBlock + 1) * 64 * 528);
}

// An image's header, map and pages up to the end of block `lastBlock`.
std::string ImageUpTo(const fs::path& image, int lastBlock) {
  return ReadFile(image, 0, PagesOffset + static_cast<std::size_t>(lastBlock + 1) * 64 * 528);
}

class DumpEndToEnd : public EndToEnd {
 protected:
  const fs::path Dump = Dir / "dump.img";
};

using DumpEndToEndWay = ByWay<DumpEndToEnd>;
INSTANTIATE_TEST_SUITE_P(Port, DumpEndToEndWay, testing::ValuesIn(BothWays), WayName);

// A player of two blocks and block 0: 192 pages, a few seconds by direct
// access, where every port access costs a signal.
TEST_P(DumpEndToEndWay, ADumpOfASmallPlayerListsAsThePlayerServedOrReadOffline) {
  const fs::path image = MakeImage({"--blocks", "2"});
  const TProgramRun dump = RunOnPlayer(image, {}, {VOQCMDLINE_PATH, "dump", Dump});
  EXPECT_EQ(dump.Status, 0) << dump.Err;
  EXPECT_THAT(dump.Out, StartsWith("Dumping the player into '" + Dump.string() + "' ...\n"));
  EXPECT_THAT(dump.Out, HasSubstr("\nPages good: 192 of 192, failed: 0; bytes read: 101376 in "));
  EXPECT_EQ(dump.Err, "");
  EXPECT_TRUE(PageAreaUpTo(Dump, 2) == PageAreaUpTo(image, 2)) << "the dump differs from the player";

  const TProgramRun onPlayer = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "list"});
  const TProgramRun onDump = RunOnPlayer(Dump, {"--ppdev"}, {VOQCMDLINE_PATH, "list"});
  const TProgramRun offline = RunProgram({VOQCMDLINE_PATH, "--image", Dump, "list"});
  EXPECT_EQ(onPlayer.Status, 0) << onPlayer.Err;
  EXPECT_THAT(onPlayer.Out, HasSubstr("Slot 1: a_rather_long_fi (file timestamp = 1999-12-31 23:59:00)\n"));
  EXPECT_EQ(onDump.Out, onPlayer.Out);
  EXPECT_EQ(onDump.Status, 0) << onDump.Err;
  EXPECT_EQ(offline.Out, onPlayer.Out);
  EXPECT_EQ(offline.Err, "");
  EXPECT_EQ(offline.Status, 0);
}

// The player is lost part-way (the cable out, its lines low), then the dump
// is run again: the image is complete, and backup from it gives the songs a
// backup of the player gives, named with their extension.
TEST_F(DumpEndToEnd, ADumpCutShortGoesOnAndItsImageBacksUpThePlayersSongs) {
  const fs::path image = MakeImage({"--blocks", "40"});
  const TProgramRun lost =
      RunOnPlayer(image, {"--ppdev", "--unplug-after", "900", "--lines", "low"}, {VOQCMDLINE_PATH, "dump", Dump});
  EXPECT_EQ(lost.Status, 1);
  EXPECT_THAT(lost.Err, StartsWith("voqcmdline: error: The dump stopped: the player did not deliver page "));
  EXPECT_THAT(lost.Err, HasSubstr(" of 2624 pages are good in '" + Dump.string() + "': run dump again to continue\n"));
  EXPECT_THAT(lost.Out, Not(HasSubstr("Pages good")));

  const TProgramRun again = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Dump});
  EXPECT_EQ(again.Status, 0) << again.Err;
  EXPECT_THAT(again.Out, StartsWith("Completing the image '" + Dump.string() + "' ...\n"));
  EXPECT_THAT(again.Out, HasSubstr("\nPages good: 2624 of 2624, failed: 0;"));
  EXPECT_TRUE(PageAreaUpTo(Dump, 40) == PageAreaUpTo(image, 40)) << "the dump differs from the player";

  const TProgramRun fromPlayer = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "backup", Dir / "player"});
  const TProgramRun fromImage = RunProgram({VOQCMDLINE_PATH, "--image", Dump, "backup", Dir / "offline"});
  EXPECT_EQ(fromPlayer.Status, 0) << fromPlayer.Err;
  EXPECT_EQ(fromImage.Status, 0) << fromImage.Err;
  EXPECT_EQ(fromImage.Out, fromPlayer.Out);
  for (const std::string name : {"concert.mp3", "a_rather_long_fi.mp3"}) {
    EXPECT_TRUE(ReadFile(Dir / "offline" / name) == ReadFile(Dir / "player" / name)) << name;
  }
  EXPECT_TRUE(ReadFile(Dir / "offline" / "concert.mp3") == ReadFile(Song(0)));
}

// A dump into an image of another player, or into a file that is no image:
// one line, status 1, and the file as it was.
TEST_F(DumpEndToEnd, AnImageOfAnotherPlayerOrAFileThatIsNoImageIsRefusedAndLeftAsItWas) {
  const fs::path image = MakeImage({"--blocks", "2"});
  ASSERT_EQ(RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Dump}).Status, 0);
  const std::string before = ImageUpTo(Dump, 3);
  const fs::path other = MakeImage({"--blocks", "3"});
  const TProgramRun another = RunOnPlayer(other, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Dump});
  EXPECT_EQ(another.Status, 1);
  EXPECT_THAT(another.Err, testing::MatchesRegex("voqcmdline: error: '" + Dump.string() +
                                                 "' is an image of another player \\(page [0-9]+ of block 0 differs\\): "
                                                 "it is left as it was; dump this player into another file\n"));
  EXPECT_TRUE(ImageUpTo(Dump, 3) == before) << "the image changed";

  const fs::path notes = Dir / "notes.txt";
  std::ofstream(notes) << "my own notes\n";
  const TProgramRun noImage = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", notes});
  EXPECT_EQ(noImage.Status, 1);
  EXPECT_EQ(noImage.Err, "voqcmdline: error: '" + notes.string() + "' exists and is no player image: it is left as it was\n");
  EXPECT_EQ(ReadFile(notes), "my own notes\n");
}

// get from a dump gives the song the player gives; a page the map does not
// hold as good fails the copy visibly, naming the page, and leaves no file;
// backup copies the songs the image holds whole and names the other.
TEST_F(DumpEndToEnd, GetAndBackupFromADumpCopyTheSongsOrFailVisiblyOnAPageNotReadGood) {
  const fs::path image = MakeImage({"--blocks", "2"});
  ASSERT_EQ(RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Dump}).Status, 0);
  const TProgramRun get = RunProgram({VOQCMDLINE_PATH, "--image", Dump, "get", "0", Dir / "copy.mp3"});
  EXPECT_EQ(get.Status, 0) << get.Err;
  EXPECT_THAT(get.Out, HasSubstr("Completed"));
  EXPECT_TRUE(ReadFile(Dir / "copy.mp3") == ReadFile(Song(0)));

  // The pages of block 1, where song 0 lies, not read.
  {
    std::fstream map(Dump, std::ios::binary | std::ios::in | std::ios::out);
    map.seekp(static_cast<std::streamoff>(MapOffset + 64));
    const std::string notRead(64, '\0');
    map.write(notRead.data(), static_cast<std::streamsize>(notRead.size()));
  }
  const TProgramRun missing = RunProgram({VOQCMDLINE_PATH, "--image", Dump, "get", "0", Dir / "again.mp3"});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_THAT(missing.Out, Not(HasSubstr("Completed")));
  EXPECT_EQ(missing.Err, "voqcmdline: error: Song 0 was not copied completely: page 0 of block 1 is not in the image "
                         "as read good: dump the player into the image again to read it; copying stopped after 0 of "
                         "8492 bytes; '" + (Dir / "again.mp3").string() + "' was not created; --salvage copies what can "
                         "be had\n");
  EXPECT_FALSE(fs::exists(Dir / "again.mp3"));

  const TProgramRun backup = RunProgram({VOQCMDLINE_PATH, "--image", Dump, "backup", Dir / "songs"});
  EXPECT_EQ(backup.Status, 1);
  const std::string why = "page 0 of block 1 is not in the image as read good: dump the player into the image again "
                          "to read it";
  EXPECT_EQ(backup.Err, "voqcmdline: slot 0 (concert.mp3) was not copied: " + why + "\n");
  EXPECT_THAT(backup.Out, HasSubstr("Slot 0: concert.mp3 (8kb) failed: " + why + "\n"));
  EXPECT_THAT(backup.Out, HasSubstr("Songs copied: 1, already there: 0, failed: 1;"));
  EXPECT_THAT(backup.Out, HasSubstr("; --salvage copies what can be had\n"));
  EXPECT_FALSE(fs::exists(Dir / "songs" / "concert.mp3"));
  EXPECT_TRUE(ReadFile(Dir / "songs" / "a_rather_long_fi.mp3") == ReadFile(Song(1)));
}

// Ctrl-C part-way: one line, the pages read kept; a second run completes
// the image. voqsim refuses the incomplete image unless asked to serve its
// missing pages as erased.
TEST_F(DumpEndToEnd, CtrlCEndsADumpThatASecondRunCompletes) {
  const fs::path image = MakeImage({"--blocks", "60"});
  test::TStartedProgram run(OnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Dump}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (run.OutSoFar().find("Read ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The program is voqsim's child.
  std::ifstream children("/proc/" + std::to_string(run.Pid) + "/task/" + std::to_string(run.Pid) + "/children");
  pid_t program = 0;
  ASSERT_TRUE(children >> program);
  ASSERT_EQ(kill(program, SIGINT), 0);
  const TProgramRun stopped = run.Wait();
  EXPECT_EQ(stopped.Status, 1) << stopped.Err;
  EXPECT_THAT(stopped.Err, testing::MatchesRegex("Dump interrupted: [0-9]+ of 3904 pages are good in '.*': run dump "
                                                 "again to continue\n"));

  const TProgramRun refused = RunOnPlayer(Dump, {"--ppdev"}, {VOQCMDLINE_PATH, "list"});
  EXPECT_EQ(refused.Status, 1);
  EXPECT_THAT(refused.Err, HasSubstr("pages as read good (a dump that is not complete)"));
  const TProgramRun erased = RunOnPlayer(Dump, {"--ppdev", "--missing-as-erased"}, {VOQCMDLINE_PATH, "list"});
  EXPECT_EQ(erased.Status, 0) << erased.Err;

  const TProgramRun again = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Dump});
  EXPECT_EQ(again.Status, 0) << again.Err;
  EXPECT_TRUE(PageAreaUpTo(Dump, 60) == PageAreaUpTo(image, 60)) << "the dump differs from the player";
}

}  // namespace
}  // namespace voq
