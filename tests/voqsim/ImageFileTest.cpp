// The player image as voqsim makes and holds it: what is made comes back
// page for page with every page of a fitted chip read good, erased pages
// cost no disk space, files that are no image (or another run's) are
// refused, chips kept in the mapped image read and program the file itself,
// and a failed creation leaves the destination as it was.

#include "ImageFile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

namespace voq::sim {
namespace {

namespace fs = std::filesystem;

using TPageKey = std::pair<std::uint8_t, std::uint16_t>;

std::map<TPageKey, TPage> StoredPages(const TFlashChips& chips) {
  std::map<TPageKey, TPage> pages;
  chips.ForEachStoredPage([&](std::uint8_t chip, std::uint16_t page, const TPage& bytes) {
    pages[{chip, page}] = bytes;
  });
  return pages;
}

TPage Pattern(std::uint8_t seed) {
  TPage page;
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(seed + i * 7);
  return page;
}

using test::ReadFile;

class ImageFileTest : public ::testing::Test {
 protected:
  test::TTempDir Dir;
  fs::path Image() const { return Dir / "player.img"; }
};

TEST_F(ImageFileTest, PagesComeBackAsWrittenAndErasedOnesTakeNoSpace) {
  TFlashChips chips(5);
  TPage partlyErased;
  partlyErased.fill(0xFF);
  partlyErased[0] = 0x00;
  partlyErased[527] = 0x7F;
  TPage zeros{};
  TPage erased;
  erased.fill(0xFF);
  chips.Store(0, 0, Pattern(1));
  chips.Store(0, 1, partlyErased);
  chips.Store(2, 12345, zeros);
  chips.Store(4, PagesPerChip - 1, Pattern(200));
  chips.Store(3, 7, erased);  // reads the same as a page never written
  CreateImageFile(Image(), chips);

  EXPECT_EQ(fs::file_size(Image()), ImageFileSize);
  struct stat status {};
  ASSERT_EQ(stat(Image().c_str(), &status), 0);
  EXPECT_LT(status.st_blocks * 512, 1 << 20) << "the image is not sparse";

  TImageFile image(Image());
  EXPECT_EQ(image.ChipsPresent(), 5);
  EXPECT_EQ(image.PagesNotGood(), 0u) << "a made image holds every page of its chips";
  const TImageView view = image.PageArea();
  EXPECT_EQ(view.Identity, MadePlayerIdentity(5));
  for (std::uint32_t linear = 0; linear < ImagePageCount; linear += 4099) {
    EXPECT_EQ(view.States[linear], PageStateByte(linear < 5 * PagesPerChip ? TPageState::Verified : TPageState::NotOnPlayer))
        << linear;
  }
  TFlashChips loaded(image.ChipsPresent(), view.Pages, view.States);
  auto expected = StoredPages(chips);
  expected.erase({3, 7});
  EXPECT_EQ(StoredPages(loaded), expected);
}

// What the format refuses (image/FlashImage.h), a run refuses.
TEST_F(ImageFileTest, FilesThatAreNoImageAreRefused) {
  std::ofstream(Image()) << "VOQ songs\n";
  EXPECT_EQ(test::ThrownMessage<TImageError>([&] { TImageFile image(Image()); }),
            "'" + Image().string() + "' is no player image");
  EXPECT_THROW(TImageFile((Dir / "missing.img").string()), std::system_error);
}

// A run that keeps what is programmed holds the image alone; runs that only
// serve it hold nothing.
TEST_F(ImageFileTest, TheImageIsHeldByOneRunAtATimeOnlyToKeepWhatIsProgrammed) {
  CreateImageFile(Image(), TFlashChips(3));
  {
    const TImageFile image(Image(), TImageUse::KeepProgrammed);
    EXPECT_EQ(test::ThrownMessage<TImageError>([&] { TImageFile second(Image(), TImageUse::KeepProgrammed); }),
              "'" + Image().string() + "' is in use by another run");
    EXPECT_NO_THROW(TImageFile served(Image()));
  }
  const TImageFile first(Image());
  const TImageFile second(Image());
  EXPECT_NO_THROW(TImageFile keeping(Image(), TImageUse::KeepProgrammed));
}

// Served only, the image may be read-only: what the chips program stays in
// the run's memory, and the file keeps every byte.
TEST_F(ImageFileTest, ChipsOfAServedImageProgramItsCopyInMemoryOnly) {
  TFlashChips made(2);
  made.Store(1, 300, Pattern(5));
  CreateImageFile(Image(), made);
  fs::permissions(Image(), fs::perms::owner_read | fs::perms::group_read);
  // The map, and the pages programmed.
  const auto held = [&] {
    return ReadFile(Image(), ImageMapOffset, ImagePageCount) +
           ReadFile(Image(), PageOffset(LinearPage(1, 300)), PageBytes) +
           ReadFile(Image(), PageOffset(LinearPage(0, 9)), PageBytes);
  };
  const std::string before = held();
  {
    TImageFile image(Image());
    const TImageView view = image.PageArea();
    TFlashChips chips(image.ChipsPresent(), view.Pages, view.States);
    TPage cleared;
    cleared.fill(0xF0);
    chips.Program(1, 300, cleared);
    chips.Program(0, 9, Pattern(6));
    EXPECT_EQ(chips.Page(0, 9), Pattern(6)) << "the run sees what it programmed";
    image.Sync();
  }
  EXPECT_TRUE(held() == before) << "the image was written";
  TImageFile again(Image());
  const TImageView view = again.PageArea();
  EXPECT_EQ(TFlashChips(2, view.Pages, view.States).Page(1, 300), Pattern(5));
}

// Flash chips kept in the image's page area read what the file holds and
// write every change through to it at once, as NAND flash takes it.
TEST_F(ImageFileTest, ChipsKeptInThePageAreaReadAndProgramTheFileItself) {
  TFlashChips made(2);
  made.Store(1, 300, Pattern(5));
  CreateImageFile(Image(), made);
  TImageFile image(Image(), TImageUse::KeepProgrammed);
  const TImageView view = image.PageArea();
  TFlashChips chips(image.ChipsPresent(), view.Pages, view.States);
  EXPECT_EQ(chips.Page(1, 300), Pattern(5));
  TPage erased;
  erased.fill(0xFF);
  EXPECT_EQ(chips.Page(0, 7), erased);

  TPage cleared;
  cleared.fill(0xF0);
  chips.Program(1, 300, cleared);  // programming only clears bits
  TPage expected = Pattern(5);
  for (std::uint8_t& byte : expected) byte &= 0xF0;
  EXPECT_EQ(chips.Page(1, 300), expected);
  chips.Store(0, 9, Pattern(6));
  EXPECT_EQ(StoredPages(chips), (std::map<TPageKey, TPage>{{{1, 300}, expected}, {{0, 9}, Pattern(6)}}));

  // Another reader of the file sees both at once, stored complemented.
  const std::string bytes = ReadFile(Image(), 0, PageOffset(LinearPage(1, 301)));
  const auto stored = [&](std::uint8_t chip, std::uint16_t page, std::size_t at) {
    return static_cast<std::uint8_t>(~bytes[PageOffset(LinearPage(chip, page)) + at]);
  };
  EXPECT_EQ(stored(1, 300, 0), expected[0]);
  EXPECT_EQ(stored(1, 300, 527), expected[527]);
  EXPECT_EQ(stored(0, 9, 100), Pattern(6)[100]);
  EXPECT_THROW(TFlashChips(2, view.Pages.first(PageBytes)), std::invalid_argument);
  EXPECT_THROW(TFlashChips(2, view.Pages, view.States.first(PageBytes)), std::invalid_argument);
}

// The pages of a dump that are not read good (or not on the player) read
// erased, whatever the file holds for them; a page programmed or stored
// there becomes good.
TEST_F(ImageFileTest, ChipsKeptInADumpReadOnlyItsGoodPages) {
  TFlashChips made(2);
  for (std::uint16_t page = 0; page < 4; ++page) made.Store(0, page, Pattern(static_cast<std::uint8_t>(page)));
  CreateImageFile(Image(), made);
  TImageFile image(Image());
  const TImageView view = image.PageArea();
  view.States[1] = PageStateByte(TPageState::NotRead);
  view.States[2] = PageStateByte(TPageState::Failed);
  view.States[3] = PageStateByte(TPageState::Unsettled);
  TFlashChips chips(image.ChipsPresent(), view.Pages, view.States);
  TPage erased;
  erased.fill(0xFF);
  EXPECT_EQ(chips.Page(0, 0), Pattern(0));
  for (std::uint16_t page = 1; page < 4; ++page) EXPECT_EQ(chips.Page(0, page), erased) << page;
  EXPECT_EQ(StoredPages(chips), (std::map<TPageKey, TPage>{{{0, 0}, Pattern(0)}}));
  EXPECT_EQ(image.PagesNotGood(), 3u);

  TPage programmed = erased;
  programmed[0] = 0x12;
  chips.Program(0, 3, programmed);
  EXPECT_EQ(chips.Page(0, 3), programmed) << "programmed over an erased page, not over the bytes the file held";
  EXPECT_EQ(view.States[3], PageStateByte(TPageState::Verified));
  chips.Store(0, 2, Pattern(9));
  EXPECT_EQ(chips.Page(0, 2), Pattern(9));
  EXPECT_EQ(image.PagesNotGood(), 1u);
}

// Makes file writes beyond a size fail with EFBIG while it lives.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &Saved);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, Saved.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~TFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &Saved);
    signal(SIGXFSZ, SIG_DFL);
  }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

 private:
  rlimit Saved{};
};

TEST_F(ImageFileTest, AFailedCreationLeavesTheDestinationAsItWasAndNoTemporaryFile) {
  const std::string before = "whatever was here\n";
  std::ofstream(Image()) << before;
  TFlashChips chips(8);
  chips.Store(7, 100, Pattern(3));
  {
    const TFileSizeLimit limit(1 << 20);
    EXPECT_THROW(CreateImageFile(Image(), chips), std::system_error);
  }
  EXPECT_EQ(ReadFile(Image()), before);
  EXPECT_EQ(Dir.FileCount(), 1u);

  EXPECT_THROW(CreateImageFile((Dir / "no" / "such" / "dir.img").string(), chips), std::system_error);
  EXPECT_EQ(Dir.FileCount(), 1u);

  // And a creation that succeeds replaces it.
  CreateImageFile(Image(), chips);
  EXPECT_EQ(Dir.FileCount(), 1u);
  EXPECT_EQ(fs::file_size(Image()), ImageFileSize);
}

}  // namespace
}  // namespace voq::sim
