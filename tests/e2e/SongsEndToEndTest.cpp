// Every song the flash still holds, with the real programs: each copy
// checked as MP3.

#include <gtest/gtest.h>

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

  // Makes the flash of image hold one bit of song's bytes wrong at offset:
  // what a worn cell returns at every read. The bytes around it find the
  // place (the image holds each byte's complement); they must lie in one page.
  static void WearByte(const fs::path& image, const std::string& song, std::size_t offset, char flip) {
    const std::string flash = ReadFile(image);
    std::string stored = song.substr(offset, 64);
    for (char& byte : stored) byte = static_cast<char>(~byte);
    const std::size_t found = flash.find(stored);
    ASSERT_NE(found, std::string::npos) << "the song's bytes at " << offset << " are not in one page of the image";
    ASSERT_EQ(flash.find(stored, found + 1), std::string::npos);
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(found));
    file.put(static_cast<char>(flash[found] ^ flip));
  }
};

// concert.mp3: MPEG-1 layer III at 32 kbit/s and 32 kHz, frames of 144
// bytes and 36 ms. A worn bit in the version bits of the header of the
// frame 42 frames in (1.5 s): get and backup copy the song as the flash holds
// it, and name the second the frames break.
TEST_F(SongsEndToEnd, AWornByteInAFrameHeaderIsFoundAtItsTime) {
  const fs::path image = MakeImage();
  const std::string song = ReadFile(Song(0));
  const std::size_t header = AudioStart(song) + 42 * 144;
  ASSERT_EQ(static_cast<unsigned char>(song[header]), 0xFF);
  WearByte(image, song, header + 1, 0x08);
  std::string worn = song;
  worn[header + 1] = static_cast<char>(worn[header + 1] ^ 0x08);

  const fs::path copy = Dir / "copy.mp3";
  const TProgramRun get = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "get", "0", copy});
  EXPECT_TRUE(get.Out.ends_with("Completed, damaged at 0:01\n")) << get.Out;
  EXPECT_EQ(get.Status, 1);
  EXPECT_TRUE(ReadFile(copy) == worn);

  const TProgramRun backup = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "backup", Dir / "songs"});
  EXPECT_NE(backup.Out.find("kb) copied, damaged at 0:01\n"), std::string::npos) << backup.Out;
  EXPECT_NE(backup.Out.find("Songs copied: 2 (damaged: 1), already there: 0"), std::string::npos) << backup.Out;
  EXPECT_EQ(backup.Status, 1);
}

}  // namespace
}  // namespace voq
