// The map command on the virtual player: it reads the song table alone, and
// on a console that takes colours its cells are coloured, each kind and each
// song its own colour, the characters those of the plain grid; which
// console takes colours; an image that does not hold the table mapped.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include "frontend/CommandLine.h"
#include "frontend/MapCommand.h"
#include "image/FlashImage.h"
#include "support/FileBytes.h"
#include "support/PlayerImageFixture.h"
#include "support/StringConsole.h"
#include "support/TempDir.h"

namespace voq {
namespace {

class MapCommandTest : public test::TPlayerImageFixture {
 protected:
  MapCommandTest() {
    AddSong(0, 3 * BlockSize, {1, 2, 3});
    AddSong(1, 100, {4});
    Publish();
  }

  std::string Map(bool colours) {
    test::TStringConsole console;
    console.Terminal = colours;
    console.Coloured = colours;
    test::TStringConsole errors;
    EXPECT_EQ(RunMapCommand(console, errors, LinkPages), StatusSuccess);
    EXPECT_EQ(errors.Text, "");
    return console.Text;
  }
};

TEST_F(MapCommandTest, ThePlayerIsMappedFromItsTableAlone) {
  const std::string plain = Map(false);
  EXPECT_TRUE(plain.starts_with("Downloading filesystem information ...\nChip 0:\n   0 #0001....")) << plain;
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // The handshake, then the 64 pages of the table and no other.
  EXPECT_EQ(PagesRead(), test::InfoPages());
}

TEST_F(MapCommandTest, OnATerminalTheCellsAreColouredAndReadTheSame) {
  const std::string plain = Map(false);
  const std::string coloured = Map(true);
  EXPECT_NE(coloured, plain);
  EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""), plain);
  // The table, the two songs and the free blocks: four colours, set where
  // the kind changes, and every row ends with the colours reset.
  const std::string firstRow = coloured.substr(coloured.find("   0 "), coloured.find("\n  64 ") - coloured.find("   0 "));
  std::set<std::string> colours;
  const std::regex sequence("\x1b\\[0;([0-9;]+)m");
  for (std::sregex_iterator match(firstRow.begin(), firstRow.end(), sequence), end; match != end; ++match) {
    colours.insert((*match)[1]);
  }
  EXPECT_EQ(colours.size(), 4u) << firstRow;
  EXPECT_TRUE(firstRow.ends_with("\x1b[0m")) << firstRow;
}

// An image whose dump stopped in block 0 is mapped all the same: what it
// holds, its other chip places one line each, and why the songs are not
// known; its mapfile has the pages of the chips that answered to be read.
TEST(MapCommandOnAnImage, AnImageWithoutItsTableIsMapped) {
  test::TTempDir dir;
  const std::string path = dir / "d.img";
  TPlayerIdentity twoChips;
  twoChips.StatusByte = 0x55;
  twoChips.FlashIds.fill(NoChipId);
  twoChips.FlashIds[0] = twoChips.FlashIds[1] = 0xEC73;
  std::array<std::uint8_t, ImagePageBytes> bytes;
  bytes.fill(0x42);
  TFlashImage::Create(path, twoChips, [&](TFlashImage& image) {
    for (std::uint32_t linear = 0; linear < 10; ++linear) image.StorePage(linear, bytes, TPageState::Verified);
    for (std::uint32_t linear = 64; linear < 128; ++linear) image.StorePage(linear, bytes, TPageState::Verified);
  });
  const TFlashImage image = TFlashImage::Open(path, TFlashImage::TAccess::Read);
  test::TStringConsole console;
  test::TStringConsole errors;
  EXPECT_EQ(RunMapCommand(console, errors, image, dir / "d.map"), StatusSuccess);
  EXPECT_EQ(errors.Text, "");
  const std::string& text = console.Text;
  EXPECT_TRUE(text.starts_with("Downloading filesystem information ...\nChip 0:\n   0 -+---")) << text;
  EXPECT_NE(text.find("\nChip 1:\n 512 ----"), std::string::npos) << text;
  EXPECT_NE(text.find("\n 960 " + std::string(64, '-') + "\nChip 2: all 512 blocks absent\nChip 3: all 512 blocks "
                      "absent\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nChip 7: all 512 blocks absent\nLegend: # table  + verified, what it holds is not known "
                      "without the table  / absent\n        ' read once  - not read"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nBlocks: 1023 not known, 3072 absent\nPages: 74 verified, 0 read once, 65462 not read, "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nCould not read the filesystem information: page 10 of block 0 is not in the image as read "
                      "good: dump the player into the image again to read it\nMapfile written: "),
            std::string::npos)
      << text;
  const std::string mapfile = test::ReadFile(dir / "d.map");
  EXPECT_NE(mapfile.find("\n0x00000000     ?               1\n"), std::string::npos) << mapfile;
}

// Standard output takes colours when it is a terminal and NO_COLOR is not
// set (or set empty).
TEST(FileConsole, TakesColoursOnATerminalUnlessNoColourIsSet) {
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  std::FILE* side = std::fopen(::ptsname(terminal), "w");
  ASSERT_NE(side, nullptr);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const TFileConsole onTerminal(side);
  const TFileConsole onFile(file);
  const char* saved = std::getenv("NO_COLOR");
  const std::string kept = saved ? saved : "";
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(onTerminal.Colours());
  EXPECT_FALSE(onFile.Colours());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(onTerminal.Colours());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(onTerminal.Colours());
  if (saved) {
    ::setenv("NO_COLOR", kept.c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
  std::fclose(file);
  std::fclose(side);
  ::close(terminal);
}

}  // namespace
}  // namespace voq
