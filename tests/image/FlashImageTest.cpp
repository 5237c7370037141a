// The player image file: a new image holds no page and records the player;
// pages stored come back; the map follows the pages (a state reaches the
// file only with a flush, after the pages it stands for); a good page is
// never changed; files that are no image, of another format or damaged are
// refused; an image stored into is held by one run at a time; an image is
// made whole or not at all.

#include "image/FlashImage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

namespace voq {
namespace {

namespace fs = std::filesystem;

using TBytes = std::array<std::uint8_t, ImagePageBytes>;

TBytes Pattern(std::uint8_t seed) {
  TBytes page;
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(seed + i * 7);
  return page;
}

TPlayerIdentity SomePlayer() {
  TPlayerIdentity identity;
  identity.StatusByte = 0x55;
  identity.FlashIds = {0xEC73, 0xEC73, 0xEC73, NoChipId, 0x9875, NoChipId, NoChipId, NoChipId};
  return identity;
}

using test::ReadFile;

class FlashImageTest : public ::testing::Test {
 protected:
  test::TTempDir Dir;
  std::string Path = Dir / "player.img";
};

TEST_F(FlashImageTest, ANewImageRecordsThePlayerAndHoldsNoPageUntilPagesAreStored) {
  {
    TFlashImage image = TFlashImage::Create(Path, SomePlayer());
    EXPECT_EQ(image.Identity(), SomePlayer());
    EXPECT_EQ(image.ChipsPresent(), 5) << "up to the last fitted chip";
    EXPECT_EQ(image.Count(TPageState::NotRead), ImagePageCount);
    image.StorePage(LinearPage(4, 32767), Pattern(1), TPageState::Good);
    image.StorePage(7, Pattern(2), TPageState::Unsettled);
    image.MarkPage(8, TPageState::Failed);
    image.MarkPage(LinearPage(7, 0), TPageState::NotOnPlayer);
    image.Flush();
  }
  EXPECT_EQ(fs::file_size(Path), ImageFileSize);
  struct stat status {};
  ASSERT_EQ(stat(Path.c_str(), &status), 0);
  EXPECT_LT(status.st_blocks * 512, 1 << 20) << "the image is not sparse";

  const TFlashImage image = TFlashImage::Open(Path, TFlashImage::TAccess::Read);
  EXPECT_EQ(image.Identity(), SomePlayer());
  EXPECT_EQ(image.State(LinearPage(4, 32767)), TPageState::Good);
  EXPECT_EQ(image.State(7), TPageState::Unsettled);
  EXPECT_EQ(image.State(8), TPageState::Failed);
  EXPECT_EQ(image.State(LinearPage(7, 0)), TPageState::NotOnPlayer);
  EXPECT_EQ(image.Count(TPageState::NotRead), ImagePageCount - 4);
  TBytes bytes;
  image.ReadPage(LinearPage(4, 32767), bytes);
  EXPECT_EQ(bytes, Pattern(1));
  image.ReadPage(7, bytes);
  EXPECT_EQ(bytes, Pattern(2));
  TBytes erased;
  erased.fill(0xFF);
  image.ReadPage(9, bytes);
  EXPECT_EQ(bytes, erased) << "a page never stored reads erased";
  // Stored complemented: the file holds zeros for erased bytes.
  EXPECT_EQ(static_cast<std::uint8_t>(ReadFile(Path, PageOffset(7), 1)[0]), static_cast<std::uint8_t>(~Pattern(2)[0]));
}

// However a run ends, the map on disk counts good only pages whose bytes
// were put on disk before it: a state is written by a flush, after the
// pages. A run that ends without one leaves the states of the last.
TEST_F(FlashImageTest, TheMapFollowsThePages) {
  {
    TFlashImage image = TFlashImage::Create(Path, SomePlayer());
    image.StorePage(100, Pattern(3), TPageState::Good);
    image.Flush();
    image.StorePage(101, Pattern(4), TPageState::Good);
    image.MarkPage(102, TPageState::Failed);
    EXPECT_EQ(image.State(101), TPageState::Good) << "counted in the run at once";
    // Ends without a flush, as a run that is killed.
  }
  TFlashImage image = TFlashImage::Open(Path, TFlashImage::TAccess::Store);
  EXPECT_EQ(image.State(100), TPageState::Good);
  EXPECT_EQ(image.State(101), TPageState::NotRead);
  EXPECT_EQ(image.State(102), TPageState::NotRead);

  // A good page is never changed; the others may be.
  EXPECT_THROW(image.StorePage(100, Pattern(5), TPageState::Good), std::logic_error);
  EXPECT_THROW(image.MarkPage(100, TPageState::Failed), std::logic_error);
  image.StorePage(101, Pattern(6), TPageState::Unsettled);
  image.StorePage(101, Pattern(7), TPageState::Good);
  image.Flush();
  TBytes bytes;
  image.ReadPage(100, bytes);
  EXPECT_EQ(bytes, Pattern(3));
  image.ReadPage(101, bytes);
  EXPECT_EQ(bytes, Pattern(7));
}

// Erased pages stored (the free blocks of a player) stay holes, and an
// erased page stored over bytes reads erased.
TEST_F(FlashImageTest, ErasedPagesStoredTakeNoRoom) {
  TBytes erased;
  erased.fill(0xFF);
  TFlashImage image = TFlashImage::Create(Path, SomePlayer());
  image.StorePage(20, Pattern(9), TPageState::Unsettled);
  image.StorePage(20, erased, TPageState::Good);
  for (std::uint32_t linear = 1000; linear < 3000; ++linear) image.StorePage(linear, erased, TPageState::Good);
  image.Flush();
  TBytes bytes;
  image.ReadPage(20, bytes);
  EXPECT_EQ(bytes, erased);
  struct stat status {};
  ASSERT_EQ(stat(Path.c_str(), &status), 0);
  EXPECT_LT(status.st_blocks * 512, 1 << 20) << "2000 erased pages took room";
}

TEST_F(FlashImageTest, FilesThatAreNoImageOfThisFormatOrAreDamagedAreRefused) {
  TFlashImage::Create(Path, SomePlayer());
  const std::string header = ReadFile(Path, 0, ImageHeaderSize);
  const auto patched = [&](std::size_t offset, char byte) {
    std::string bytes = header;
    bytes[offset] = byte;
    return bytes;
  };
  struct TCase {
    std::string Name;
    std::string Start;   // the file's first bytes
    std::uint64_t Size;  // the file's length
    std::string Message;
  };
  const std::string noImage = "'" + Path + "' is no player image";
  const std::string otherFormat = "'" + Path + "' is a player image of another format (made by another version)";
  const std::vector<TCase> cases = {
      {"empty", "", 0, noImage},
      {"text", "VOQ songs\n", 10, noImage},
      {"header cut short", header.substr(0, 100), 100, noImage},
      {"magic", patched(0, 'X'), ImageFileSize, noImage},
      {"the version before", patched(0x08, 1), ImageFileSize, otherFormat},
      {"page size", patched(0x0C, 0x00), ImageFileSize, otherFormat},
      {"chips present other than the identifications give", patched(0x15, 8), ImageFileSize, otherFormat},
      {"the byte after the status", patched(0x17, 1), ImageFileSize, otherFormat},
      {"header padding", patched(0x100, 1), ImageFileSize, otherFormat},
      {"cut short", header, ImageFileSize - 528,
       "'" + Path + "' is a damaged player image: it is " + std::to_string(ImageFileSize - 528) + " bytes long, not " +
           std::to_string(ImageFileSize)},
  };
  for (const TCase& c : cases) {
    std::ofstream(Path, std::ios::binary | std::ios::trunc) << c.Start;
    fs::resize_file(Path, c.Size);
    EXPECT_EQ(test::ThrownMessage<TImageError>([&] { TFlashImage::Open(Path, TFlashImage::TAccess::Read); }), c.Message)
        << c.Name;
  }
  // A map byte that no state has.
  TFlashImage::Create(Path, SomePlayer(), {}, true);
  {
    std::fstream file(Path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(ImageMapOffset + LinearPage(2, 9)));
    file.put(9);
  }
  EXPECT_EQ(test::ThrownMessage<TImageError>([&] { TFlashImage::Open(Path, TFlashImage::TAccess::Read); }),
            "'" + Path + "' is a damaged player image: its page map holds 9 for page 9 of chip 2");
  EXPECT_THROW(TFlashImage::Open(Dir.Get().string(), TFlashImage::TAccess::Read), TImageError) << "a directory";
  EXPECT_THROW(TFlashImage::Open((Dir / "missing.img").string(), TFlashImage::TAccess::Read), std::system_error);
  EXPECT_FALSE(StartsAsPlayerImage(Dir / "missing.img"));
}

TEST_F(FlashImageTest, AnImageStoredIntoIsHeldByOneRunAndReadByAny) {
  const TFlashImage storing = TFlashImage::Create(Path, SomePlayer());
  EXPECT_EQ(test::ThrownMessage<TImageError>([&] { TFlashImage::Open(Path, TFlashImage::TAccess::Store); }),
            "'" + Path + "' is in use by another run");
  EXPECT_NO_THROW(TFlashImage::Open(Path, TFlashImage::TAccess::Read));
}

TEST_F(FlashImageTest, AnImageIsMadeWholeOrNotAtAllAndReplacesAFileOnlyWhenAsked) {
  std::ofstream(Path) << "whatever was here\n";
  // A file there is never replaced unless asked.
  EXPECT_THROW(TFlashImage::Create(Path, SomePlayer()), TImageError);
  EXPECT_EQ(ReadFile(Path, 0, 100), "whatever was here\n");
  // A creation that fails part-way leaves no file.
  EXPECT_THROW(TFlashImage::Create(Path, SomePlayer(), [](TFlashImage&) { throw std::runtime_error("no"); }, true),
               std::runtime_error);
  EXPECT_EQ(ReadFile(Path, 0, 100), "whatever was here\n");
  EXPECT_EQ(Dir.FileCount(), 1u);
  EXPECT_THROW(TFlashImage::Create((Dir / "no" / "such.img").string(), SomePlayer()), std::system_error);

  const TFlashImage image = TFlashImage::Create(
      Path, SomePlayer(), [](TFlashImage& made) { made.StorePage(3, Pattern(8), TPageState::Good); }, true);
  EXPECT_EQ(image.Path(), Path);
  EXPECT_EQ(image.State(3), TPageState::Good);
  EXPECT_EQ(Dir.FileCount(), 1u);
  EXPECT_EQ(TFlashImage::Open(Path, TFlashImage::TAccess::Read).State(3), TPageState::Good);
}

}  // namespace
}  // namespace voq
