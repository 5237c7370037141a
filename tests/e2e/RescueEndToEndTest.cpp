// rescue with the real programs: a scattered player that dies within its
// songs leaves every song verified before as a file, byte for byte, and the
// map beside the image; run again on the player that lives, the rescue
// completes, writing only the rest and the deleted song; its map and
// mapfile are those map gives for the image; --json of both runs holds by
// the schema.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "EndToEndFixture.h"
#include "ScatteredPlayer.h"
#include "support/JsonSchemaCheck.h"

namespace voq {
namespace {

using namespace e2e;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using nlohmann::json;

class RescueEndToEnd : public EndToEnd {
 protected:
  // Slot 1's song deleted: two songs of 229 pages and one of 9 listed.
  void MakeScatteredPlayer() { e2e::MakeScatteredPlayer(Dir / "songs", Player, {"--delete", "1"}); }

  TProgramRun Rescue(const std::vector<std::string>& player, bool asJson = false) {
    std::vector<std::string> program{VOQCMDLINE_PATH};
    if (asJson) program.push_back("--json");
    program.insert(program.end(), {"rescue", Folder});
    return RunOnPlayer(Player, player, program);
  }

  // Whether the folder holds the song (by its index in PlayerSongs) byte for
  // byte.
  bool Holds(const fs::path& folder, std::size_t song) {
    const fs::path copy = folder / PlayerSongs.at(song).Name;
    return fs::exists(copy) && ReadFile(copy) == ReadFile(fs::path(VOQ_TEST_SONGS) / PlayerSongs.at(song).Source);
  }

  static std::string WithoutFirstLine(const std::string& text) { return text.substr(text.find('\n') + 1); }

  // map.txt and player.map are what map and map --mapfile give for the
  // image, but for the line of the load and the mapfile's line of the
  // program.
  void ExpectTheMapOfTheImage() {
    const fs::path mapfile = Dir / "image.map";
    const TProgramRun map =
        RunProgram({VOQCMDLINE_PATH, "--image", Folder / "player.img", "map", "--mapfile", mapfile});
    EXPECT_EQ(map.Status, 0) << map.Err;
    const std::string written = "Mapfile written: " + mapfile.string() + "\n";
    ASSERT_THAT(map.Out, EndsWith(written));
    EXPECT_EQ(ReadFile(Folder / "map.txt"), WithoutFirstLine(map.Out.substr(0, map.Out.size() - written.size())));
    EXPECT_EQ(WithoutFirstLine(ReadFile(Folder / "player.map")), WithoutFirstLine(ReadFile(mapfile)));
  }

  const fs::path Player = Dir / "player.img";
  const fs::path Folder = Dir / "rescue";
};

// Dying within the third listed song, after two reads of each page of the
// first two: those two are files, as --json tells; the run again completes.
TEST_F(RescueEndToEnd, ADyingPlayerGivesTheSongsItVerifiedAndARunAgainTheRest) {
  MakeScatteredPlayer();
  const int reads = BlockZeroReads + 2 * (229 + 9) + 5;
  const TProgramRun lost = Rescue({"--ppdev", "--unplug-after", std::to_string(reads)}, true);
  EXPECT_EQ(lost.Status, 1);
  test::ExpectValidBySchema(lost.Out);
  const json stopped = json::parse(lost.Out, nullptr, false);
  ASSERT_FALSE(stopped.is_discarded()) << lost.Out;
  EXPECT_EQ(stopped["dump"]["end"], "player_lost");
  EXPECT_EQ(stopped["summary"]["copied"], 2);
  EXPECT_EQ(stopped["summary"]["missing"], 1);
  EXPECT_TRUE(stopped["deleted"].is_null());
  EXPECT_THAT(stopped["error"].get<std::string>(), HasSubstr("voqcmdline: the rescue stopped: the player did not "));
  EXPECT_THAT(lost.Err, HasSubstr("voqcmdline: the rescue stopped: "));
  EXPECT_TRUE(Holds(Folder, 0));
  EXPECT_TRUE(Holds(Folder, 2));
  EXPECT_FALSE(fs::exists(Folder / "long_b.mp3"));
  EXPECT_FALSE(fs::exists(Folder / "deleted"));
  ExpectTheMapOfTheImage();
  EXPECT_EQ(RunProgram({VOQ_DDRESCUELOG, "-D", Folder / "player.map"}).Status, 1) << "a dump that is not done";

  // The lines say so as well.
  const fs::path lines = Dir / "lines";
  fs::create_directory(lines);
  const TProgramRun lostLines =
      RunOnPlayer(Player, {"--ppdev", "--unplug-after", std::to_string(reads)}, {VOQCMDLINE_PATH, "rescue", lines});
  EXPECT_EQ(lostLines.Status, 1);
  EXPECT_THAT(lostLines.Out, EndsWith("Songs copied: 2 of 3 (new: 2, already there: 0, failed: 0); deleted songs: "
                                      "not looked for, the dump did not reach its end; map: '" + lines.string() +
                                      "/map.txt', mapfile: '" + lines.string() +
                                      "/player.map': run rescue again to continue\n"));

  const TProgramRun again = Rescue({"--ppdev"});
  EXPECT_EQ(again.Status, 0) << again.Out << again.Err;
  EXPECT_EQ(again.Err, "");
  EXPECT_THAT(again.Out, HasSubstr("\nSlot 0: long_a.mp3 (117kb) already there\n"));
  EXPECT_THAT(again.Out, HasSubstr("\nSlot 3: long_b.mp3 (117kb) copied\n"));
  EXPECT_THAT(again.Out, HasSubstr("\nPages verified: 3904 of 3904, read once: 0, failed: 0;"));
  EXPECT_THAT(again.Out, EndsWith("\nSongs copied: 3 of 3 (new: 1, already there: 2, failed: 0); deleted songs "
                                  "recovered: 1 into '" + Folder.string() + "/deleted' (already there: 0, failed: "
                                  "0); map: '" + Folder.string() + "/map.txt', mapfile: '" + Folder.string() +
                                  "/player.map'\n"));
  for (const std::size_t song : std::initializer_list<std::size_t>{0, 2, 3}) {
    EXPECT_TRUE(Holds(Folder, song)) << song;
  }
  EXPECT_TRUE(Holds(Folder / "deleted", 1));
  ExpectTheMapOfTheImage();
  EXPECT_EQ(RunProgram({VOQ_DDRESCUELOG, "-D", Folder / "player.map"}).Status, 0) << "a dump that is done";
}

// rescue reads the player: with --image, one line and the usage text.
TEST_F(RescueEndToEnd, RescueRefusesAnImage) {
  const TProgramRun run = RunProgram({VOQCMDLINE_PATH, "--image", Dir / "x.img", "rescue", Folder});
  EXPECT_EQ(run.Status, 2);
  EXPECT_THAT(run.Out, ::testing::StartsWith("rescue reads the player: --image cannot be given with it\n\n"));
  EXPECT_FALSE(fs::exists(Folder));
}

}  // namespace
}  // namespace voq
