// Every song the flash still holds, with the real programs: each copy
// checked as MP3, songs salvaged from a dump that lacks some of their
// pages, and deleted songs recovered from the dump of a player that lived.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "EndToEndFixture.h"

namespace voq {
namespace {

using namespace e2e;

class SongsEndToEnd : public EndToEnd {
 protected:
  // The byte where the ID3v2 tag at the start of a song's bytes ends.
  static std::size_t AudioStart(const std::string& bytes) {
    if (!bytes.starts_with("ID3")) return 0;
    const auto at = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(bytes[i])); };
    return 10 + (at(6) << 21 | at(7) << 14 | at(8) << 7 | at(9));
  }

  // The option of voqsim run that makes byte offset of the song in slot 0,
  // whose chain is blocks 1, 2, ..., read with its top bit wrong at every
  // read: a worn cell.
  static std::string WornAt(std::size_t offset) {
    const std::size_t block = 1 + offset / 33792;
    const std::size_t page = offset % 33792 / 528;
    return std::to_string(block) + ":" + std::to_string(page) + ":" + std::to_string(offset % 528);
  }
};

// concert.mp3: MPEG-1 layer III at 32 kbit/s and 32 kHz, frames of 144
// bytes and 36 ms. A worn bit in the sync bits of the header of the frame
// 42 frames in (1.5 s), wrong alike at every read: get and backup copy the
// song as the flash gives it, and name the second the frames break.
TEST_F(SongsEndToEnd, AWornByteInAFrameHeaderIsFoundAtItsTime) {
  const fs::path image = MakeImage();
  const std::string song = ReadFile(Song(0));
  const std::size_t header = AudioStart(song) + 42 * 144;
  ASSERT_EQ(static_cast<unsigned char>(song[header]), 0xFF);
  const std::vector<std::string> player = {"--ppdev", "--worn", WornAt(header + 1)};
  std::string worn = song;
  worn[header + 1] = static_cast<char>(worn[header + 1] ^ 0x80);

  const fs::path copy = Dir / "copy.mp3";
  const TProgramRun get = RunOnPlayer(image, player, {VOQCMDLINE_PATH, "get", "0", copy});
  EXPECT_TRUE(get.Out.ends_with("Completed, damaged at 0:01\n")) << get.Out;
  EXPECT_EQ(get.Status, 1);
  EXPECT_TRUE(ReadFile(copy) == worn);

  const TProgramRun backup = RunOnPlayer(image, player, {VOQCMDLINE_PATH, "backup", Dir / "songs"});
  EXPECT_NE(backup.Out.find("kb) copied, damaged at 0:01\n"), std::string::npos) << backup.Out;
  EXPECT_NE(backup.Out.find("Songs copied: 2 (damaged: 1), already there: 0"), std::string::npos) << backup.Out;
  EXPECT_EQ(backup.Status, 1);
}

// A dump of a player of two blocks whose song 0 (concert.mp3, 8,492 bytes:
// block 1, pages 0 to 16) lacks a page in its middle (page 8: a read that
// failed) and its last page (not read). Without --salvage, get and backup
// fail as before and name the option; with it, get writes the song with
// zeros in place of those pages and names the damaged times, and backup
// saves it as concert.damaged.mp3. A backup from a complete dump then
// writes concert.mp3 beside the damaged copy.
TEST_F(SongsEndToEnd, SalvageCopiesASongWithPagesMissingInTheMiddleAndAtItsEnd) {
  const fs::path image = MakeImage({"--blocks", "2"});
  const fs::path complete = Dir / "complete.img";
  ASSERT_EQ(RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", complete}).Status, 0);
  const fs::path dump = Dir / "dump.img";
  fs::copy_file(complete, dump);
  constexpr std::uint64_t MapOffset = 0x1000;
  constexpr std::uint64_t Block1 = 64;  // the map's byte of block 1's first page
  {
    std::fstream map(dump, std::ios::in | std::ios::out | std::ios::binary);
    map.seekp(static_cast<std::streamoff>(MapOffset + Block1 + 8));
    map.put(2);  // failed
    map.seekp(static_cast<std::streamoff>(MapOffset + Block1 + 16));
    map.put(0);  // not read
  }
  std::string salvaged = ReadFile(Song(0));
  std::fill_n(salvaged.begin() + 8 * 528, 528, '\0');
  std::fill(salvaged.begin() + 16 * 528, salvaged.end(), '\0');

  const fs::path copy = Dir / "copy.mp3";
  const TProgramRun refused = RunProgram({VOQCMDLINE_PATH, "--image", dump, "get", "0", copy});
  EXPECT_EQ(refused.Status, 1);
  EXPECT_TRUE(refused.Err.ends_with("; --salvage copies what can be had\n")) << refused.Err;
  EXPECT_FALSE(fs::exists(copy));

  const TProgramRun get = RunProgram({VOQCMDLINE_PATH, "--image", dump, "--salvage", "get", "0", copy});
  // Page 8 lies in the frames of 1.0 s; the last page in the ID3v1 tag, after the last frame (2.0 s).
  EXPECT_TRUE(get.Out.ends_with("Completed, damaged at 0:01, 0:02\n")) << get.Out;
  EXPECT_EQ(get.Status, 1);
  EXPECT_TRUE(ReadFile(copy) == salvaged);

  const fs::path folder = Dir / "songs";
  const TProgramRun backup = RunProgram({VOQCMDLINE_PATH, "--salvage", "--image", dump, "backup", folder});
  EXPECT_NE(backup.Out.find("Slot 0: concert.mp3 (8kb) saved as 'concert.damaged.mp3', damaged at 0:01, 0:02\n"),
            std::string::npos)
      << backup.Out;
  EXPECT_NE(backup.Out.find("Songs copied: 2 (damaged: 1), already there: 0, failed: 0;"), std::string::npos);
  EXPECT_EQ(backup.Status, 1);
  EXPECT_TRUE(ReadFile(folder / "concert.damaged.mp3") == salvaged);
  EXPECT_FALSE(fs::exists(folder / "concert.mp3"));

  // The damaged copy does not count as the song.
  const TProgramRun again = RunProgram({VOQCMDLINE_PATH, "--image", complete, "backup", folder});
  EXPECT_NE(again.Out.find("Slot 0: concert.mp3 (8kb) copied\n"), std::string::npos) << again.Out;
  EXPECT_NE(again.Out.find("Songs copied: 1, already there: 1, failed: 0;"), std::string::npos) << again.Out;
  EXPECT_EQ(again.Status, 0);
  EXPECT_TRUE(ReadFile(folder / "concert.mp3") == ReadFile(Song(0)));
  EXPECT_TRUE(ReadFile(folder / "concert.damaged.mp3") == salvaged);
}

// A player of one chip that lived: concert.mp3 (block 1), long_tone.mp3
// (blocks 2 to 5) and a_rather_long_file_name.mp3 (block 6), then the life
// options in their order; its dump, and recover of it into a folder.
struct TLifeCase {
  const char* Name;
  std::vector<std::string> Life;
  std::string Lines;  // after the line of the load
  // The files recover writes, and the song whose bytes each holds (the
  // start of them for a part).
  std::vector<std::pair<std::string, std::string>> Files;
  int Status;
};

void PrintTo(const TLifeCase& c, std::ostream* out) { *out << c.Name; }

class RecoverEndToEnd : public SongsEndToEnd, public testing::WithParamInterface<TLifeCase> {};

const std::string LongTone = "long_tone.mp3";

TEST_P(RecoverEndToEnd, FindsTheDeletedSongsThatSurvive) {
  const TLifeCase& c = GetParam();
  const fs::path longTone = Dir / LongTone;
  fs::copy_file(fs::path(VOQ_TEST_SONGS) / LongTone, longTone);
  std::vector<std::string> mkimage{VOQSIM_PATH, "mkimage", "--chips", "1"};
  for (std::string option : c.Life) {
    if (option.ends_with(".mp3")) option = Dir / option;
    mkimage.push_back(option);
  }
  const fs::path image = Dir / "player.img";
  mkimage.insert(mkimage.end(), {image, Song(0), longTone, Song(1)});
  const TProgramRun made = RunProgram(mkimage);
  ASSERT_EQ(made.Status, 0) << made.Err;
  const fs::path dump = Dir / "dump.img";
  ASSERT_EQ(RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", dump}).Status, 0);

  const fs::path folder = Dir / "recovered";
  const TProgramRun recover = RunProgram({VOQCMDLINE_PATH, "--image", dump, "recover", folder});
  EXPECT_EQ(recover.Out, "Downloading filesystem information ...\n" + c.Lines);
  EXPECT_EQ(recover.Err, "");
  EXPECT_EQ(recover.Status, c.Status);
  std::size_t files = 0;
  for (const auto& [file, song] : c.Files) {
    const std::string bytes = ReadFile(folder / file);
    EXPECT_FALSE(bytes.empty()) << file;
    EXPECT_TRUE(ReadFile(Dir / song).starts_with(bytes)) << file << " is no part of " << song;
    if (!file.ends_with(".partial.mp3")) {
      EXPECT_EQ(bytes.size(), fs::file_size(Dir / song)) << file;
    }
    ++files;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), static_cast<long>(files));

  // A second run writes nothing again.
  if (!c.Files.empty()) {
    const TProgramRun again = RunProgram({VOQCMDLINE_PATH, "--image", dump, "recover", folder});
    EXPECT_NE(again.Out.find("already there: " + std::to_string(files)), std::string::npos) << again.Out;
  }
}

const std::string LongToneWhole = "'long_tone.mp3' (120515 bytes, whole, blocks 2-5)\n";
const std::string LongTonePart = "(101235 bytes, partial, blocks 2-4): no block fits after block 4\n";

INSTANTIATE_TEST_SUITE_P(
    Life, RecoverEndToEnd,
    testing::Values(
        TLifeCase{"NothingDeleted", {},
                  "Songs recovered: 0 (whole: 0, partial: 0), already there: 0, failed: 0; bytes written: 0\n", {}, 0},
        TLifeCase{"ADeletedSongWhole", {"--delete", "1"},
                  LongToneWhole + "Songs recovered: 1 (whole: 1, partial: 0), already there: 0, failed: 0; "
                                  "bytes written: 120515\n",
                  {{LongTone, LongTone}}, 0},
        // The same songs whatever the free chain's order; blocks of old data
        // that is no MP3 give no file.
        TLifeCase{"AReorderedFreeChainAndOldData", {"--delete", "1", "--old-data", "40", "--shuffle-free", "7"},
                  LongToneWhole + "Songs recovered: 1 (whole: 1, partial: 0), already there: 0, failed: 0; "
                                  "bytes written: 120515\n",
                  {{LongTone, LongTone}}, 0},
        // The song added takes the first empty slot (concert's entry) and
        // the last block freed (long_tone's last): concert has no entry left
        // and takes its name from its tags, long_tone only its first three
        // blocks, its line saying why.
        TLifeCase{"APartAndASongWithoutItsEntry", {"--delete", "0", "--delete", "1", "--add", "concert.mp3"},
                  "'long_tone.partial.mp3' " + LongTonePart +
                      "'Tuning Fork - Concert Pitch.mp3' (8492 bytes, whole, blocks 1)\n" +
                      "Songs recovered: 2 (whole: 1, partial: 1), already there: 0, failed: 0; bytes written: "
                      "109727\n",
                  {{"long_tone.partial.mp3", LongTone}, {"Tuning Fork - Concert Pitch.mp3", "concert.mp3"}}, 1}),
    [](const testing::TestParamInfo<TLifeCase>& life) { return std::string(life.param.Name); });

TEST_F(SongsEndToEnd, RecoverOnThePlayerSaysToDumpFirst) {
  const fs::path image = MakeImage();
  const TProgramRun run = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "recover", Dir / "recovered"});
  EXPECT_EQ(run.Err, "recover reads a dump: run 'voqcmdline dump IMAGE' first, then 'voqcmdline --image IMAGE "
                     "recover DIR'\n");
  EXPECT_EQ(run.Out, "");
  EXPECT_EQ(run.Status, 1);
  EXPECT_FALSE(fs::exists(Dir / "recovered"));
}

}  // namespace
}  // namespace voq
