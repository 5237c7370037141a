// A player that dies during its dump, with the real programs: a scattered
// player of four songs unplugged within block 0, within the songs and
// within the free blocks. Every song whose pages the dump reached twice is
// verified in the image, and --image backup copies it byte for byte; the
// progress and the last line say how many songs are verified and how to
// copy them, --json dump gives the same figures; map shows an image without
// its table; a later dump completes the image exactly.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "EndToEndFixture.h"
#include "ScatteredPlayer.h"
#include "support/JsonSchemaCheck.h"

namespace voq {
namespace {

using namespace e2e;
using ::testing::HasSubstr;
using nlohmann::json;

constexpr int SongPages = 229 + 17 + 9 + 229;

class DyingPlayerEndToEnd : public EndToEnd {
 protected:
  // 60 blocks, the songs' blocks taken from the highest down.
  fs::path MakeScatteredPlayer() {
    e2e::MakeScatteredPlayer(Dir / "songs", Player, {});
    return Player;
  }

  // backup from the image into a folder of its own: which songs it copied,
  // each checked byte for byte.
  std::vector<std::string> BackupFromImage(const std::string& folder) {
    const TProgramRun backup = RunProgram({VOQCMDLINE_PATH, "--image", Image, "backup", Dir / folder});
    std::vector<std::string> copied;
    for (const TPlayerSong& song : PlayerSongs) {
      const fs::path copy = Dir / folder / song.Name;
      if (!fs::exists(copy)) continue;
      EXPECT_TRUE(ReadFile(copy) == ReadFile(fs::path(VOQ_TEST_SONGS) / song.Source)) << song.Name;
      copied.push_back(song.Name);
    }
    EXPECT_EQ(backup.Status, copied.size() == PlayerSongs.size() ? 0 : 1) << backup.Out << backup.Err;
    return copied;
  }

  // A dump with the player back: the image then holds every page of the
  // player verified, as the player holds it.
  void ExpectCompletedByALaterDump() {
    const TProgramRun again = RunOnPlayer(Player, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Image});
    EXPECT_EQ(again.Status, 0) << again.Err;
    EXPECT_THAT(again.Out, HasSubstr("\nPages verified: 3904 of 3904, read once: 0, failed: 0;"));
    const std::size_t bytes = 61 * 64 * 528;
    EXPECT_TRUE(ReadFile(Image, 0x41000, bytes) == ReadFile(Player, 0x41000, bytes)) << "the pages differ";
    EXPECT_EQ(ReadFile(Image, 0x1000, 61 * 64), std::string(61 * 64, '\x01')) << "a page is not verified";
    EXPECT_EQ(BackupFromImage("after").size(), PlayerSongs.size());
  }

  const fs::path Player = Dir / "player.img";
  const fs::path Image = Dir / "dump.img";
};

// Within block 0: nothing is taken; map shows what the image holds (every
// page of the chips that answered to be read, which ddrescuelog calls not
// done), and backup has no table to copy from.
TEST_F(DyingPlayerEndToEnd, DyingWithinBlockZeroLeavesAnImageThatMapShows) {
  MakeScatteredPlayer();
  const TProgramRun lost =
      RunOnPlayer(Player, {"--ppdev", "--unplug-after", "50"}, {VOQCMDLINE_PATH, "dump", Image});
  EXPECT_EQ(lost.Status, 1);
  EXPECT_THAT(lost.Err, HasSubstr("; '" + Image.string() + "' holds 0 pages verified: run dump again to continue\n"));
  const fs::path mapfile = Dir / "dump.map";
  const TProgramRun map = RunProgram({VOQCMDLINE_PATH, "--image", Image, "map", "--mapfile", mapfile});
  EXPECT_EQ(map.Status, 0) << map.Err;
  EXPECT_THAT(map.Out, HasSubstr("\nCould not read the filesystem information: page 0 of block 0 is not in the image"));
  EXPECT_THAT(map.Out, HasSubstr("\nMapfile written: " + mapfile.string() + "\n"));
  EXPECT_EQ(RunProgram({VOQ_DDRESCUELOG, "-D", mapfile}).Status, 1) << "a dump that is not done";
  EXPECT_TRUE(BackupFromImage("lost").empty());
  ExpectCompletedByALaterDump();
}

// Within the songs, after two reads of each page of the first two: those
// two are verified, backup copies them, and the line says so.
TEST_F(DyingPlayerEndToEnd, DyingWithinTheSongsLeavesEverySongReadTwiceVerified) {
  MakeScatteredPlayer();
  const int reads = BlockZeroReads + 2 * (229 + 17) + 5;
  const TProgramRun lost = RunOnPlayer(Player, {"--ppdev", "--unplug-after", std::to_string(reads)},
                                       {VOQCMDLINE_PATH, "dump", Image});
  EXPECT_EQ(lost.Status, 1);
  EXPECT_THAT(lost.Err, HasSubstr("': run dump again to continue; songs verified in it: 2 of 4, which voqcmdline "
                                  "--image '" + Image.string() + "' backup DIR copies now\n"));
  EXPECT_THAT(lost.Out, HasSubstr("\nSongs: "));
  EXPECT_THAT(lost.Out, HasSubstr(" page reads ("));
  EXPECT_THAT(lost.Out, HasSubstr(", songs verified: 1 of 4, "));
  EXPECT_EQ(BackupFromImage("lost"), (std::vector<std::string>{"long_a.mp3", "concert.mp3"}));
  ExpectCompletedByALaterDump();
}

// As soon as block 0 and two reads of every song's pages are done, at the
// first read of a free block, as --json: every song verified, and the
// document says so as the line does.
TEST_F(DyingPlayerEndToEnd, DyingWithinTheFreeBlocksLeavesEverySongVerified) {
  MakeScatteredPlayer();
  const int reads = BlockZeroReads + 2 * SongPages + 1;
  const TProgramRun lost = RunOnPlayer(Player, {"--ppdev", "--unplug-after", std::to_string(reads)},
                                       {VOQCMDLINE_PATH, "--json", "dump", Image});
  EXPECT_EQ(lost.Status, 1);
  test::ExpectValidBySchema(lost.Out);
  const json document = json::parse(lost.Out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << lost.Out;
  EXPECT_EQ(document["end"], "player_lost");
  EXPECT_EQ(document["stage"], "free_blocks");
  EXPECT_EQ(document["songs_listed"], 4);
  EXPECT_EQ(document["songs_verified"], 4);
  EXPECT_EQ(document["pages_verified"], 64 + SongPages);
  EXPECT_THAT(document["error"].get<std::string>(),
              HasSubstr(std::to_string(64 + SongPages) + " of 3904 pages are verified, 0 read once, in '" +
                        Image.string() + "': run dump again to continue; songs verified in it: 4 of 4, which "
                        "voqcmdline --image '" + Image.string() + "' backup DIR copies now"));
  EXPECT_EQ(BackupFromImage("lost").size(), PlayerSongs.size());
  ExpectCompletedByALaterDump();
}

}  // namespace
}  // namespace voq
