// A full-size player end to end: eight chips filled to their last block with
// sixty songs (132 MB), listed and backed up by the real program under
// `voqsim run` through the ppdev device, every song copied exactly, and its
// map every block a song's. Some 560 million port accesses: about half a
// minute.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "EndToEndFixture.h"
#include "MakeImage.h"
#include "player/FilesystemLayout.h"

namespace voq {
namespace {

using namespace e2e;

TEST_F(EndToEnd, AFullPlayerIsListedMappedAndBackedUpToItsLastBlock) {
  const fs::path image = Dir / "full.img";
  const TProgramRun made = RunProgram({VOQSIM_PATH, "mkimage", "--fill", "60", image});
  ASSERT_EQ(made.Status, 0) << made.Err;

  const TProgramRun list = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "list"});
  EXPECT_EQ(list.Status, 0) << list.Err;
  EXPECT_TRUE(list.Out.starts_with("Downloading filesystem information ...\nMemory free/total: 0/135135 kb\n"))
      << list.Out.substr(0, 200);
  EXPECT_NE(list.Out.find("Slot 59: filler_60.mp3 "), std::string::npos);

  // Its map: no block free, every block but the table a song's, the songs
  // in slot order (the first fifteen 69 blocks, the rest 68).
  const TProgramRun map = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "map"});
  EXPECT_EQ(map.Status, 0) << map.Err;
  EXPECT_NE(map.Out.find("\n   0 #" + std::string(63, '0') + "\n  64 " + std::string(6, '0') + std::string(58, '1')),
            std::string::npos)
      << map.Out.substr(0, 300);
  EXPECT_NE(map.Out.find("\n4032 " + std::string(64, 'x') + "\n"), std::string::npos);
  EXPECT_NE(map.Out.find("\nBlocks: 4095 of songs, 0 free, 0 absent\n"), std::string::npos) << map.Out;

  const fs::path folder = Dir / "songs";

  const TProgramRun backup = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "backup", folder});
  EXPECT_EQ(backup.Status, 0) << backup.Err;
  EXPECT_EQ(backup.Err, "");
  // Sixty songs share 4095 blocks: the first fifteen take 69, the rest 68,
  // each ending inside its last block.
  const std::vector<std::size_t> sizes = sim::FillerSizes(60, BlockCount - 1);
  std::size_t total = 0;
  for (std::uint32_t number = 1; number <= 60; ++number) {
    const sim::TSongFile song = sim::FillerSong(number, sizes[number - 1]);
    const std::string copied = ReadFile(folder / song.Name);
    ASSERT_EQ(copied.size(), song.Bytes.size()) << song.Name;
    EXPECT_TRUE(std::equal(copied.begin(), copied.end(), song.Bytes.begin(),
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
        << song.Name << " differs";
    total += copied.size();
  }
  EXPECT_TRUE(backup.Out.ends_with("Songs copied: 60, already there: 0, failed: 0; bytes copied: " +
                                   std::to_string(total) + "\n"))
      << backup.Out.substr(backup.Out.size() - std::min<std::size_t>(backup.Out.size(), 200));
}

}  // namespace
}  // namespace voq
