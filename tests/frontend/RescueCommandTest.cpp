// The rescue command on the virtual player: each song written as soon as
// the dump verified it, the lines of a run that ends and of one that stops,
// the map beside the image always, and a later run that writes only what is
// new. The deleted songs (which need real MP3 frames) and the real program
// are in the end-to-end tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "frontend/CommandLine.h"
#include "frontend/MapCommand.h"
#include "frontend/RescueCommand.h"
#include "image/FlashImage.h"
#include "player/Timestamp.h"
#include "support/FileBytes.h"
#include "support/PlayerImageFixture.h"
#include "support/StringConsole.h"
#include "support/TempDir.h"
#include "support/UsageText.h"

namespace voq {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// A player of 6 blocks, the rest absent, with two songs: slot 0 on blocks 2
// and 5 (66 pages), slot 3 on block 4 (8 pages); 7 blocks of 64 pages to
// dump.
class TRescueCommandTest : public test::TPlayerImageFixture {
 protected:
  void SetUp() override {
    Player.SetRecordAccesses(false);
    Info = sim::EmptyFilesystem(sim::MaxChips, 6);
    SongA = AddSong(0, BlockSize + 900, {2, 5});
    SongB = AddSong(3, 4000, {4});
    std::ranges::copy(std::string_view("a_rather_long_fi"), Info.Entries[0].FileName.begin());
    std::ranges::copy(std::string_view("short.mp3"), Info.Entries[3].FileName.begin());
    SetEntryTimestamp(Info.Entries[0], {2004, 5, 6, 7, 8});
    SetEntryTimestamp(Info.Entries[3], {1999, 12, 31, 23, 59});
    Publish();
  }

  int Rescue(TJson* json = nullptr) {
    Console = {};
    Errors = {};
    Console.Terminal = Terminal;
    return RunRescueCommand(Console, Errors, Link, Folder, {}, json);
  }

  std::string FileText(const std::string& name) const { return test::ReadFile(fs::path(Folder) / name); }
  std::string SongText(const std::vector<std::uint8_t>& song) const { return {song.begin(), song.end()}; }

  // The map and the mapfile the map command gives for the rescue's image,
  // without the line of the load and the mapfile's line of the program.
  std::pair<std::string, std::string> MapOfTheImage() {
    const TFlashImage image = TFlashImage::Open(Folder + "/player.img", TFlashImage::TAccess::Read);
    test::TStringConsole map;
    test::TStringConsole errors;
    const std::string mapfile = Dir / "map.map";
    EXPECT_EQ(RunMapCommand(map, errors, image, mapfile), StatusSuccess);
    const std::string load = "Downloading filesystem information ...\n";
    const std::string written = "Mapfile written: " + mapfile + "\n";
    EXPECT_THAT(map.Text, StartsWith(load));
    EXPECT_THAT(map.Text, EndsWith(written));
    return {map.Text.substr(load.size(), map.Text.size() - load.size() - written.size()),
            WithoutFirstLine(test::ReadFile(mapfile))};
  }

  static std::string WithoutFirstLine(const std::string& text) { return text.substr(text.find('\n') + 1); }

  void ExpectTheMapBesideTheImage() {
    const auto [map, mapfile] = MapOfTheImage();
    EXPECT_EQ(FileText("map.txt"), map);
    EXPECT_EQ(FileText("player.map").substr(0, 38), "# Mapfile. Created by voqcmdline rescu");
    EXPECT_EQ(WithoutFirstLine(FileText("player.map")), mapfile);
  }

  test::TTempDir Dir;
  std::string Folder = Dir / "rescue";
  bool Terminal = false;
  std::vector<std::uint8_t> SongA;
  std::vector<std::uint8_t> SongB;
  test::TStringConsole Console;
  test::TStringConsole Errors;
};

// One run on a player that lives: every song written as soon as it is
// verified, before the free blocks are read; the deleted songs looked for;
// the map beside the image; status 0.
TEST_F(TRescueCommandTest, ARunToTheEndWritesEverySongAsItIsVerifiedAndTheMap) {
  EXPECT_EQ(Rescue(), StatusSuccess) << Console.Text << Errors.Text;
  EXPECT_EQ(Errors.Text, "");
  const std::string& text = Console.Text;
  EXPECT_THAT(text, StartsWith("Dumping the player into '" + Folder + "/player.img' ...\n"));
  const std::size_t songA = text.find("\nSlot 0: a_rather_long_fi.mp3 (33kb) copied\n");
  const std::size_t songB = text.find("\nSlot 3: short.mp3 (3kb) copied\n");
  const std::size_t freeBlocks = text.find("\nFree blocks: ");
  ASSERT_NE(songA, std::string::npos) << text;
  ASSERT_NE(songB, std::string::npos) << text;
  EXPECT_LT(text.find("\nSongs: "), songA) << "the song is written as the dump goes";
  EXPECT_LT(songA, songB);
  EXPECT_LT(songB, freeBlocks);
  EXPECT_THAT(text, HasSubstr("\nPages verified: 448 of 448, read once: 0, failed: 0; bytes read: "));
  EXPECT_THAT(text, HasSubstr("\nRecovering the deleted songs into '" + Folder + "/deleted' ...\n"
                              "Songs recovered: 0 (whole: 0, partial: 0), already there: 0, failed: 0; "
                              "bytes written: 0\n"));
  EXPECT_THAT(text, EndsWith("\nSongs copied: 2 of 2 (new: 2, already there: 0, failed: 0); deleted songs recovered: "
                             "0 into '" + Folder + "/deleted' (already there: 0, failed: 0); map: '" + Folder +
                             "/map.txt', mapfile: '" + Folder + "/player.map'\n"));
  EXPECT_EQ(FileText("a_rather_long_fi.mp3"), SongText(SongA));
  EXPECT_EQ(FileText("short.mp3"), SongText(SongB));
  ExpectTheMapBesideTheImage();
}

// On a terminal the song's line stands on a line of its own between the
// redraws of the dump's bar, which is drawn again after it.
TEST_F(TRescueCommandTest, OnATerminalTheSongsLineEndsTheBarsLine) {
  Terminal = true;
  EXPECT_EQ(Rescue(), StatusSuccess) << Console.Text;
  const std::size_t song = Console.Text.find("Slot 0: a_rather_long_fi.mp3 (33kb) ");
  ASSERT_NE(song, std::string::npos);
  EXPECT_EQ(Console.Text[song - 1], '\n') << Console.Text;
  EXPECT_THAT(Console.Text.substr(song), HasSubstr("copied\n\rSongs |"));
}

// However the dump stops (the player lost, Ctrl-C), the songs verified
// before are files, the map is written, the deleted songs are not looked
// for, and the summary says to run rescue again (status 1); the run again
// finds them there, writes only the rest and completes.
struct TStopCase {
  const char* Name;
  std::string StopLine;  // a regular expression
  friend void PrintTo(const TStopCase& stop, std::ostream* out) { *out << stop.Name; }
};

class TRescueStopTest : public TRescueCommandTest, public testing::WithParamInterface<TStopCase> {};

TEST_P(TRescueStopTest, AStoppedRescueKeepsWhatItVerifiedAndARunAgainWritesTheRest) {
  const std::string name = GetParam().Name;
  if (name == "PlayerLost") {
    // After block 0, song 0 (66 pages, read twice) and 5 reads of song 3.
    Player.UnplugAfter(128 + 2 * 66 + 5);
  } else {
    Console.OnWrite = [&](std::string_view text) {
      if (text.starts_with("Slot 0: ")) std::raise(SIGINT);
    };
  }
  const std::function<void(std::string_view)> onWrite = Console.OnWrite;
  Console = {};
  Errors = {};
  Console.OnWrite = onWrite;
  EXPECT_EQ(RunRescueCommand(Console, Errors, Link, Folder), StatusFailure);
  EXPECT_THAT(Errors.Text, MatchesRegex(GetParam().StopLine)) << Errors.Text;
  EXPECT_THAT(Console.Text, HasSubstr("\nSlot 0: a_rather_long_fi.mp3 (33kb) copied\n"));
  EXPECT_THAT(Console.Text, Not(HasSubstr("Pages verified")));
  EXPECT_THAT(Console.Text, EndsWith("\nSongs copied: 1 of 2 (new: 1, already there: 0, failed: 0); deleted songs: "
                                     "not looked for, the dump did not reach its end; map: '" + Folder +
                                     "/map.txt', mapfile: '" + Folder +
                                     "/player.map': run rescue again to continue\n"));
  EXPECT_EQ(FileText("a_rather_long_fi.mp3"), SongText(SongA));
  EXPECT_FALSE(fs::exists(fs::path(Folder) / "short.mp3"));
  EXPECT_FALSE(fs::exists(fs::path(Folder) / "deleted"));
  ExpectTheMapBesideTheImage();

  Player.Replug();
  EXPECT_EQ(Rescue(), StatusSuccess) << Console.Text << Errors.Text;
  // The song verified before is told right after the plan, before any read.
  EXPECT_THAT(Console.Text, StartsWith("Completing the image '" + Folder + "/player.img' ...\n"
                                       "Slot 0: a_rather_long_fi.mp3 (33kb) already there\n"));
  EXPECT_THAT(Console.Text, HasSubstr("\nSlot 3: short.mp3 (3kb) copied\n"));
  EXPECT_THAT(Console.Text, HasSubstr("\nSongs copied: 2 of 2 (new: 1, already there: 1, failed: 0); "));
  EXPECT_EQ(FileText("short.mp3"), SongText(SongB));
  ExpectTheMapBesideTheImage();
}

INSTANTIATE_TEST_SUITE_P(
    Stops, TRescueStopTest,
    testing::Values(TStopCase{"PlayerLost",
                              "voqcmdline: the rescue stopped: the player did not deliver page 5 of block 4 because "
                              "it went away \\(it no longer answers as it did\\); 130 of 448 pages are verified, 4 "
                              "read once, in '.*/player.img'\n"},
                    TStopCase{"Interrupted",
                              "Rescue interrupted: [0-9]+ of 448 pages are verified, [0-9]+ read once, in "
                              "'.*/player.img'\n"}),
    [](const testing::TestParamInfo<TStopCase>& param) { return std::string(param.param.Name); });

// A song whose page never comes is not verified: it is not written, the
// dump's line names the page, the deleted songs are looked for all the same,
// and the summary says what to do; status 1.
TEST_F(TRescueCommandTest, ASongWhosePageFailsIsMissingAndTheRunFails) {
  // Block 4, song 3's, never gets ready.
  const TFlashPageAddress where = LocateBlockPage(4, 2);
  Player.SetNeverReady(where.Chip, where.Page);
  EXPECT_EQ(Rescue(), StatusFailure);
  EXPECT_THAT(Errors.Text, HasSubstr("voqcmdline: page 2 of block 4 did not come: the chip did not get ready\n"));
  EXPECT_THAT(Console.Text, HasSubstr("\nRecovering the deleted songs into "));
  EXPECT_THAT(Console.Text, EndsWith("\nSongs copied: 1 of 2 (new: 1, already there: 0, failed: 0); deleted songs "
                                     "recovered: 0 into '" + Folder + "/deleted' (already there: 0, failed: 0); "
                                     "map: '" + Folder + "/map.txt', mapfile: '" + Folder +
                                     "/player.map': run rescue again for the pages not yet verified\n"));
  EXPECT_FALSE(fs::exists(fs::path(Folder) / "short.mp3"));
}

// With --json, the songs, the dump's figures and the summary are values of
// the same run the lines tell.
TEST_F(TRescueCommandTest, TheJsonHoldsTheFiguresOfTheLines) {
  TJson json;
  EXPECT_EQ(Rescue(&json), StatusSuccess);
  ASSERT_EQ(json["songs"].size(), 2u);
  EXPECT_EQ(json["songs"][0]["outcome"], "copied");
  EXPECT_EQ(json["songs"][1]["file"], Folder + "/short.mp3");
  EXPECT_EQ(json["dump"]["end"], "complete");
  EXPECT_EQ(json["dump"]["songs_verified"], 2);
  EXPECT_EQ(json["deleted"]["summary"]["recovered"], 0);
  EXPECT_EQ(json["summary"]["copied"], 2);
  EXPECT_EQ(json["summary"]["missing"], 0);
  EXPECT_EQ(json["summary"]["map"], Folder + "/map.txt");
  TJson again;
  EXPECT_EQ(Rescue(&again), StatusSuccess);
  EXPECT_EQ(again["summary"]["copied"], 0);
  EXPECT_EQ(again["summary"]["already_there"], 2);
  EXPECT_EQ(again["dump"]["resumed"], true);
}

// A folder that cannot be made: one line, and the player is not touched.
TEST_F(TRescueCommandTest, AFolderThatCannotBeMadeIsOneLineBeforeThePlayer) {
  Folder = Dir / "no" / "such";
  EXPECT_EQ(Rescue(), StatusFailure);
  EXPECT_THAT(Console.Text, MatchesRegex("Could not create folder '.*/no/such': [^\n]*\n"));
  EXPECT_EQ(Player.AccessCount(), 0u);
}

// rescue reads the player: --image is a usage error, before anything.
TEST_F(TRescueCommandTest, RescueNeedsThePlayerItself) {
  const TLinkOpener noLink = []() -> TVoqLink& { throw std::logic_error("the link was opened"); };
  const TImageOpener noImage = []() -> TImagePageSource& { throw std::logic_error("the image was opened"); };
  const std::vector<std::string_view> args = {"rescue", Folder};
  EXPECT_EQ(RunCommandLine(args, Console, Errors, noLink, nullptr, noImage), StatusUsageError);
  EXPECT_EQ(Console.Text, test::ParameterError("rescue reads the player: --image cannot be given with it"));
  EXPECT_FALSE(fs::exists(Folder));
}

}  // namespace
}  // namespace voq
