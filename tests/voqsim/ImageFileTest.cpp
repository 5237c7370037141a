// The player image file: what is written comes back page for page, erased
// pages cost no disk space, files that are no image (or another run's) are
// refused, pages are written through, and a failed creation leaves the
// destination as it was.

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

// The file's first bytes, at most maxBytes of them.
std::string ReadFile(const fs::path& path, std::size_t maxBytes = 1 << 20) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(maxBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(maxBytes));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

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

  const TImageFile image(Image());
  EXPECT_EQ(image.ChipsPresent(), 5);
  TFlashChips loaded(image.ChipsPresent());
  image.Load(loaded);
  auto expected = StoredPages(chips);
  expected.erase({3, 7});
  EXPECT_EQ(StoredPages(loaded), expected);
}

TEST_F(ImageFileTest, FilesThatAreNoImageAreRefused) {
  TFlashChips chips(8);
  CreateImageFile(Image(), chips);
  const std::string header = ReadFile(Image(), ImageHeaderSize);

  const auto patched = [&](std::size_t offset, char byte) {
    std::string bytes = header;
    bytes[offset] = byte;
    return bytes;
  };
  struct TCase {
    std::string Name;
    std::string Start;  // the file's first bytes
    std::uint64_t Size;  // the file's length
    std::string Message;
  };
  const std::string path = Image();
  const std::string noImage = "'" + path + "' is no player image (make one with voqsim mkimage)";
  const std::string otherFormat = "'" + path + "' is a player image of another format";
  const std::vector<TCase> cases = {
      {"empty", "", 0, noImage},
      {"text", "VOQ songs\n", 10, noImage},
      {"header cut short", header.substr(0, 100), 100, noImage},
      {"magic", patched(0, 'X'), ImageFileSize, noImage},
      {"version", patched(0x08, 2), ImageFileSize, otherFormat},
      {"page size", patched(0x0C, 0x00), ImageFileSize, otherFormat},
      {"no chip", patched(0x15, 0), ImageFileSize, otherFormat},
      {"nine chips", patched(0x15, 9), ImageFileSize, otherFormat},
      {"header padding", patched(0x100, 1), ImageFileSize, otherFormat},
      {"page area cut short", header, ImageFileSize - 528,
       "'" + path + "' is a damaged player image: it is " + std::to_string(ImageFileSize - 528) + " bytes long, not " +
           std::to_string(ImageFileSize)},
  };
  for (const TCase& c : cases) {
    std::ofstream(Image(), std::ios::binary | std::ios::trunc) << c.Start;
    fs::resize_file(Image(), c.Size);
    EXPECT_EQ(test::ThrownMessage<TImageError>([&] { TImageFile image(Image()); }), c.Message) << c.Name;
  }
  EXPECT_THROW(TImageFile(Dir.Get().string()), std::system_error) << "a directory";
  EXPECT_THROW(TImageFile((Dir / "missing.img").string()), std::system_error);
}

TEST_F(ImageFileTest, PagesAreWrittenThroughAndTheImageIsHeldByOneRunAtATime) {
  TFlashChips chips(3);
  chips.Store(0, 0, Pattern(9));
  CreateImageFile(Image(), chips);
  {
    TImageFile image(Image());
    image.WritePage(2, 500, Pattern(42));
    image.WritePage(0, 0, Pattern(43));
    EXPECT_EQ(test::ThrownMessage<TImageError>([&] { TImageFile second(Image()); }),
              "'" + Image().string() + "' is in use by another voqsim run");
    EXPECT_THROW(image.WritePage(3, 0, Pattern(1)), std::out_of_range) << "chip 3 is not fitted";
    // Ended without Sync(): what was written is in the file all the same.
  }
  const TImageFile image(Image());
  TFlashChips loaded(3);
  image.Load(loaded);
  EXPECT_EQ(StoredPages(loaded), (std::map<TPageKey, TPage>{{{0, 0}, Pattern(43)}, {{2, 500}, Pattern(42)}}));
}

// Flash chips kept in the image's page area read what the file holds and
// write every change through to it at once, as NAND flash takes it.
TEST_F(ImageFileTest, ChipsKeptInThePageAreaReadAndProgramTheFileItself) {
  TFlashChips made(2);
  made.Store(1, 300, Pattern(5));
  CreateImageFile(Image(), made);
  TImageFile image(Image());
  TFlashChips chips(image.ChipsPresent(), image.PageArea());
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
  const std::string bytes = ReadFile(Image(), ImageHeaderSize + (PagesPerChip + 301) * PageBytes);
  const auto stored = [&](std::uint8_t chip, std::uint16_t page, std::size_t at) {
    return static_cast<std::uint8_t>(~bytes[ImageHeaderSize + (chip * PagesPerChip + page) * PageBytes + at]);
  };
  EXPECT_EQ(stored(1, 300, 0), expected[0]);
  EXPECT_EQ(stored(1, 300, 527), expected[527]);
  EXPECT_EQ(stored(0, 9, 100), Pattern(6)[100]);
  EXPECT_THROW(TFlashChips(2, image.PageArea().first(PageBytes)), std::invalid_argument);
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
