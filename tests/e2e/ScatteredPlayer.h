#pragma once
// The small scattered player of the end-to-end tests of a dying player:
// four songs on 60 blocks, their blocks taken from the highest down, made by
// the real voqsim.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "EndToEndFixture.h"

namespace voq::e2e {

// The songs in slot order: two of 229 pages (4 blocks each), one of 17, one
// of 9.
struct TPlayerSong {
  std::string Name;    // as backup names the copy
  std::string Source;  // the file of the test songs
  int Pages;
};
inline const std::vector<TPlayerSong> PlayerSongs = {
    {"long_a.mp3", "long_tone.mp3", 229},
    {"concert.mp3", "concert.mp3", 17},
    {"a_rather_long_fi.mp3", "a_rather_long_file_name.mp3", 9},
    {"long_b.mp3", "long_tone.mp3", 229},
};
inline constexpr int BlockZeroReads = 128;

// Makes the player at player, with the options of mkimage given, the song
// files copied into the folder songs.
inline void MakeScatteredPlayer(const fs::path& songs, const fs::path& player,
                                const std::vector<std::string>& options) {
  std::vector<std::string> argv{VOQSIM_PATH, "mkimage", "--scatter", "--blocks", "60"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(player);
  for (const TPlayerSong& song : PlayerSongs) {
    const fs::path copy = songs / (song.Name == "a_rather_long_fi.mp3" ? song.Source : song.Name);
    fs::create_directories(copy.parent_path());
    if (!fs::exists(copy)) fs::copy_file(fs::path(VOQ_TEST_SONGS) / song.Source, copy);
    argv.push_back(copy);
  }
  const TProgramRun run = RunProgram(argv);
  EXPECT_EQ(run.Status, 0) << run.Err;
}

}  // namespace voq::e2e
