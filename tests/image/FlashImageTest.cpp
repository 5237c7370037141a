// The player image file: a new image holds no page and records the player;
// pages stored come back; the map follows the pages (a state reaches the
// file only with a flush, after the pages it stands for); a verified page is
// never changed; a page whose bytes the file no longer holds as read is
// found by its checksum; an image of the version before the checksums is
// read with its pages as read once, and made a version of today's when
// stored into, also after a run that stopped half-way; files that are no
// image, of another format or damaged are refused; an image stored into is
// held by one run at a time; an image is made whole or not at all.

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
    image.StorePage(LinearPage(4, 32767), Pattern(1), TPageState::Verified);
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
  EXPECT_EQ(image.State(LinearPage(4, 32767)), TPageState::Verified);
  EXPECT_EQ(image.State(7), TPageState::Unsettled);
  EXPECT_EQ(image.State(8), TPageState::Failed);
  EXPECT_EQ(image.State(LinearPage(7, 0)), TPageState::NotOnPlayer);
  EXPECT_EQ(image.Count(TPageState::NotRead), ImagePageCount - 4);
  TBytes bytes;
  EXPECT_TRUE(image.ReadPage(LinearPage(4, 32767), bytes));
  EXPECT_EQ(bytes, Pattern(1));
  EXPECT_TRUE(image.ReadPage(7, bytes));
  EXPECT_EQ(bytes, Pattern(2));
  TBytes erased;
  erased.fill(0xFF);
  EXPECT_TRUE(image.ReadPage(9, bytes));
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
    image.StorePage(100, Pattern(3), TPageState::Verified);
    image.Flush();
    image.StorePage(101, Pattern(4), TPageState::Verified);
    image.MarkPage(102, TPageState::Failed);
    EXPECT_EQ(image.State(101), TPageState::Verified) << "counted in the run at once";
    // Ends without a flush, as a run that is killed.
  }
  TFlashImage image = TFlashImage::Open(Path, TFlashImage::TAccess::Store);
  EXPECT_EQ(image.State(100), TPageState::Verified);
  EXPECT_EQ(image.State(101), TPageState::NotRead);
  EXPECT_EQ(image.State(102), TPageState::NotRead);

  // A good page is never changed; the others may be.
  EXPECT_THROW(image.StorePage(100, Pattern(5), TPageState::Verified), std::logic_error);
  EXPECT_THROW(image.MarkPage(100, TPageState::Failed), std::logic_error);
  image.StorePage(101, Pattern(6), TPageState::Unsettled);
  image.StorePage(101, Pattern(7), TPageState::Verified);
  image.Flush();
  TBytes bytes;
  EXPECT_TRUE(image.ReadPage(100, bytes));
  EXPECT_EQ(bytes, Pattern(3));
  EXPECT_TRUE(image.ReadPage(101, bytes));
  EXPECT_EQ(bytes, Pattern(7));
}

// Erased pages stored (the free blocks of a player) stay holes, and an
// erased page stored over bytes reads erased.
TEST_F(FlashImageTest, ErasedPagesStoredTakeNoRoom) {
  TBytes erased;
  erased.fill(0xFF);
  TFlashImage image = TFlashImage::Create(Path, SomePlayer());
  image.StorePage(20, Pattern(9), TPageState::Unsettled);
  image.StorePage(20, erased, TPageState::Verified);
  for (std::uint32_t linear = 1000; linear < 3000; ++linear) image.StorePage(linear, erased, TPageState::Verified);
  image.Flush();
  TBytes bytes;
  EXPECT_TRUE(image.ReadPage(20, bytes));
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
      Path, SomePlayer(), [](TFlashImage& made) { made.StorePage(3, Pattern(8), TPageState::Verified); }, true);
  EXPECT_EQ(image.Path(), Path);
  EXPECT_EQ(image.State(3), TPageState::Verified);
  EXPECT_EQ(Dir.FileCount(), 1u);
  EXPECT_EQ(TFlashImage::Open(Path, TFlashImage::TAccess::Read).State(3), TPageState::Verified);
}

// Flips one bit of byte `at` of the file.
void FlipBit(const std::string& path, std::uint64_t at) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekg(static_cast<std::streamoff>(at));
  const int byte = file.get();
  file.seekp(static_cast<std::streamoff>(at));
  file.put(static_cast<char>(byte ^ 0x10));
}

TEST_F(FlashImageTest, APageWhoseBytesChangedInTheFileIsFoundByItsChecksumAndDropped) {
  {
    TFlashImage image = TFlashImage::Create(Path, SomePlayer());
    image.StorePage(40, Pattern(1), TPageState::Verified);
    image.StorePage(41, Pattern(2), TPageState::ReadOnce);
    image.StorePage(42, TBytes{}, TPageState::Unsettled);
    image.MarkPage(43, TPageState::Verified);  // erased, as the file holds it
    image.Flush();
  }
  EXPECT_EQ(ReadFile(Path, ImageChecksumsOffset + 4 * 40, 4).size(), 4u);
  FlipBit(Path, PageOffset(40) + 17);
  FlipBit(Path, PageOffset(42) + 527);
  FlipBit(Path, ImageChecksumsOffset + 4 * 43);  // the checksum itself
  TBytes bytes;
  {
    const TFlashImage image = TFlashImage::Open(Path, TFlashImage::TAccess::Read);
    EXPECT_FALSE(image.ReadPage(40, bytes));
    EXPECT_TRUE(image.ReadPage(41, bytes));
    EXPECT_EQ(bytes, Pattern(2));
    EXPECT_FALSE(image.ReadPage(42, bytes));
    EXPECT_FALSE(image.ReadPage(43, bytes));
    EXPECT_TRUE(image.ReadPage(44, bytes)) << "a page the file holds no bytes of has nothing to match";
  }
  TFlashImage image = TFlashImage::Open(Path, TFlashImage::TAccess::Store);
  EXPECT_EQ(image.DropDamagedPages(), (std::vector<std::uint32_t>{40, 42, 43}));
  EXPECT_EQ(image.State(40), TPageState::NotRead);
  image.StorePage(40, Pattern(1), TPageState::Verified);
  image.Flush();
  EXPECT_TRUE(image.ReadPage(40, bytes));
  EXPECT_EQ(bytes, Pattern(1));
  const TFlashImage reopened = TFlashImage::Open(Path, TFlashImage::TAccess::Read);
  EXPECT_EQ(reopened.State(40), TPageState::Verified);
  EXPECT_EQ(reopened.State(42), TPageState::NotRead);
}

TEST_F(FlashImageTest, AReadOncePageIsReplacedAVerifiedOneOnlyOnceDistrusted) {
  TFlashImage image = TFlashImage::Create(Path, SomePlayer());
  image.StorePage(5, Pattern(1), TPageState::ReadOnce);
  image.StorePage(5, Pattern(2), TPageState::Verified);
  EXPECT_THROW(image.StorePage(5, Pattern(3), TPageState::ReadOnce), std::logic_error);
  image.Distrust(5);
  EXPECT_EQ(image.State(5), TPageState::ReadOnce);
  image.StorePage(5, Pattern(3), TPageState::Verified);
  TBytes bytes;
  EXPECT_TRUE(image.ReadPage(5, bytes));
  EXPECT_EQ(bytes, Pattern(3));
  EXPECT_THROW(image.StorePage(6, Pattern(3), TPageState::Failed), std::invalid_argument) << "bytes are held";
}

TEST_F(FlashImageTest, ANewIdentityReachesTheHeaderWithTheNextFlush) {
  TPlayerIdentity now = SomePlayer();
  now.FlashIds[3] = 0xEC73;  // a chip that answers now
  {
    TFlashImage image = TFlashImage::Create(Path, SomePlayer());
    image.SetIdentity(now);
    EXPECT_EQ(TFlashImage::Open(Path, TFlashImage::TAccess::Read).Identity(), SomePlayer());
    image.Flush();
  }
  EXPECT_EQ(TFlashImage::Open(Path, TFlashImage::TAccess::Read).Identity(), now);
}

// An image as the version before the checksums made it: the same header
// with version 2, no checksums, and value 1 in its map for a page read.
class FlashImageVersion2Test : public FlashImageTest {
 protected:
  void MakeVersion2Image() {
    {
      TFlashImage image = TFlashImage::Create(Path, SomePlayer());
      image.StorePage(64, Pattern(1), TPageState::Verified);
      image.StorePage(65, Pattern(2), TPageState::Verified);
      image.StorePage(66, Pattern(3), TPageState::Unsettled);
      image.MarkPage(67, TPageState::Failed);
      image.Flush();
    }
    std::fstream file(Path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(8);
    file.put(2);
    file.close();
    fs::resize_file(Path, ImageFileSizeWithoutChecksums);
  }

  void ExpectPagesAsVersion2HeldThem(const TFlashImage& image) {
    EXPECT_EQ(image.State(64), TPageState::ReadOnce) << "nothing was verified before the checksums";
    EXPECT_EQ(image.State(65), TPageState::ReadOnce);
    EXPECT_EQ(image.State(66), TPageState::Unsettled);
    EXPECT_EQ(image.State(67), TPageState::Failed);
    EXPECT_EQ(image.Count(TPageState::Verified), 0u);
    TBytes bytes;
    EXPECT_TRUE(image.ReadPage(65, bytes));
    EXPECT_EQ(bytes, Pattern(2));
  }
};

TEST_F(FlashImageVersion2Test, IsReadWithItsPagesAsReadOnceAndLeftAsItWas) {
  MakeVersion2Image();
  const std::string before = ReadFile(Path, 0, ImageMapOffset + 128);
  const TFlashImage image = TFlashImage::Open(Path, TFlashImage::TAccess::Read);
  EXPECT_EQ(image.Version(), ImageFormatVersionWithoutChecksums);
  ExpectPagesAsVersion2HeldThem(image);
  EXPECT_EQ(ReadFile(Path, 0, ImageMapOffset + 128), before);
  EXPECT_EQ(fs::file_size(Path), ImageFileSizeWithoutChecksums);
}

TEST_F(FlashImageVersion2Test, IsMadeOfTodaysVersionWhenStoredInto) {
  MakeVersion2Image();
  {
    TFlashImage image = TFlashImage::Open(Path, TFlashImage::TAccess::Store);
    EXPECT_EQ(image.Version(), ImageFormatVersion);
    ExpectPagesAsVersion2HeldThem(image);
    image.StorePage(64, Pattern(1), TPageState::Verified);
    image.Flush();
  }
  EXPECT_EQ(fs::file_size(Path), ImageFileSize);
  const TFlashImage image = TFlashImage::Open(Path, TFlashImage::TAccess::Read);
  EXPECT_EQ(image.Version(), ImageFormatVersion);
  EXPECT_EQ(image.State(64), TPageState::Verified);
  EXPECT_EQ(image.State(65), TPageState::ReadOnce);
  TBytes bytes;
  for (const std::uint32_t linear : {64u, 65u, 66u}) EXPECT_TRUE(image.ReadPage(linear, bytes)) << linear;
  FlipBit(Path, PageOffset(65));
  EXPECT_FALSE(TFlashImage::Open(Path, TFlashImage::TAccess::Read).ReadPage(65, bytes)) << "checksummed now";
}

TEST_F(FlashImageVersion2Test, AnUpgradeCutShortIsReadAndMadeAlike) {
  MakeVersion2Image();
  // Stopped after the checksums' room was made, and after the map lost its
  // value 1 too, before the header changed.
  fs::resize_file(Path, ImageFileSize);
  ExpectPagesAsVersion2HeldThem(TFlashImage::Open(Path, TFlashImage::TAccess::Read));
  {
    std::fstream file(Path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(ImageMapOffset + 64));
    file.put(static_cast<char>(PageStateByte(TPageState::ReadOnce)));
  }
  ExpectPagesAsVersion2HeldThem(TFlashImage::Open(Path, TFlashImage::TAccess::Read));
  ExpectPagesAsVersion2HeldThem(TFlashImage::Open(Path, TFlashImage::TAccess::Store));
  EXPECT_EQ(TFlashImage::Open(Path, TFlashImage::TAccess::Read).Version(), ImageFormatVersion);
}

}  // namespace
}  // namespace voq
