// The filesystem information as it lies in flash: field places, byte order,
// text fields and where a block's pages lie.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "player/FilesystemLayout.h"

namespace voq {
namespace {

// Raw flash bytes of a filesystem information block, written byte by byte.
class RawInformation {
 public:
  // Every byte starts as 0, so whatever a test does not put reads as zero, and a text shorter than
  // its field is ended by the zeros behind it.
  RawInformation() : Bytes(InfoSize, 0) {}
  // Nothing checks the range: offset plus the count of bytes must stay within InfoSize. The
  // furthest use here, the last block link, covers 0x5FFC to 0x5FFF.
  void Put(std::size_t offset, std::initializer_list<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), Bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  // Copies the characters without a NUL, so the 16 characters put at 0x02 fill the name field
  // right up to the title at 0x12.
  void PutText(std::size_t offset, std::string_view text) {
    std::memcpy(Bytes.data() + offset, text.data(), text.size());
  }
  // The plain copy works only while TFilesystemInfo has the very layout of the flash bytes. The
  // swap is done on the copy, so Bytes stays as it was written.
  TFilesystemInfo Converted() const {
    TFilesystemInfo info;
    std::memcpy(&info, Bytes.data(), sizeof info);
    SwapFilesystemWords(info);
    return info;
  }
  std::vector<std::uint8_t> Bytes;
};

TEST(LayoutTest, FieldsComeFromTheirPlacesInTheirByteOrder) {
  RawInformation raw;
  // An entry takes 128 bytes, so slot 3 begins at 384.
  const std::size_t slot3 = 3 * 128;
  raw.Put(slot3 + 0x00, {0x12, 0x34});  // FileId, big-endian
  raw.PutText(slot3 + 0x02, "0123456789ABCDEF");
  raw.PutText(slot3 + 0x12, "Title");
  raw.PutText(slot3 + 0x40, "Artist");
  raw.Put(slot3 + 0x6E, {14, 7, 20, 3, 9, 5});
  raw.Put(slot3 + 0x74, {0x78, 0x56, 0x34, 0x12});  // FileSize, little-endian
  raw.Put(slot3 + 0x78, {0x94, 0x21});
  raw.Put(slot3 + 0x7A, {0xDB, 0x00});  // Duration 219, little-endian
  raw.Put(slot3 + 0x7C, {0x02, 0x01});  // FirstBlock 0x0201, big-endian
  raw.Put(slot3 + 0x7E, {0xAB, 0xCD});
  raw.Put(0, {0x00, 0xFF});             // slot 0: empty
  raw.Put(128, {0xFF, 0xFF});           // slot 1: erased flash, occupied
  raw.Put(0x1EF2, {0x09, 0x01});        // FreeListHead 0x0109, little-endian
  // Block numbers start at 1 but the table at index 0: block 5 lies at 0x2000 + 16 and is read
  // back below as Blocks[4]. Its words are successor, then predecessor.
  raw.Put(0x2000 + 4 * (5 - 1), {0x00, 0x07, 0xEF, 0xFF});  // block 5: successor 7, first of its chain
  raw.Put(0x2000 + 4 * (4096 - 1), {0xFF, 0xFF, 0xFF, 0xFF});

  const TFilesystemInfo info = raw.Converted();
  const TFileEntry& entry = info.Entries[3];
  EXPECT_EQ(entry.FileId, 0x1234);
  EXPECT_EQ(FieldText(entry.FileName), "0123456789ABCDEF");
  EXPECT_EQ(FieldText(entry.Title), "Title");
  EXPECT_EQ(FieldText(entry.Artist), "Artist");
  EXPECT_EQ(entry.Day, 14);
  EXPECT_EQ(entry.Minute, 5);
  EXPECT_EQ(entry.FileSize, 0x12345678U);
  EXPECT_EQ(entry.MpegHeader[0], 0x94);
  EXPECT_EQ(entry.Duration, 219);
  EXPECT_EQ(entry.FirstBlock, 0x0201);
  EXPECT_EQ(entry.Reserved, 0xCDAB);  // held as read
  EXPECT_EQ(info.Entries[0].FileId, EmptySlotId);
  EXPECT_EQ(info.Entries[1].FileId, 0xFFFF);
  EXPECT_EQ(info.FreeListHead, 0x0109);
  EXPECT_EQ(info.Blocks[4].Successor, 7);
  EXPECT_EQ(info.Blocks[4].Predecessor, NoBlock);
  EXPECT_EQ(info.Blocks[4095].Successor, AbsentBlock);
}

TEST(LayoutTest, ConversionSwapsExactlyTheBigEndianWordsAndIsItsOwnInverse) {
  RawInformation raw;
  // The fixed seed gives the same bytes on every run, so a failing offset can be looked at again.
  std::mt19937 random(7);
  for (auto& byte : raw.Bytes) byte = static_cast<std::uint8_t>(random());
  TFilesystemInfo info;
  std::memcpy(&info, raw.Bytes.data(), sizeof info);

  SwapFilesystemWords(info);
  std::vector<std::uint8_t> once(InfoSize);
  std::memcpy(once.data(), &info, sizeof info);
  for (std::size_t offset = 0; offset < once.size(); ++offset) {
    // The entries end at 0x1E00, which is 60 slots of 128 bytes; in each, the words at 0x00 and
    // 0x7C are swapped. The links fill 0x2000 to 0x5FFF, 4096 blocks of 4 bytes. FreeListHead at
    // 0x1EF2 lies between the two and must stay as it is.
    const bool inEntryWord = offset < 0x1E00 && (offset % 128 < 2 || (offset % 128 >= 0x7C && offset % 128 < 0x7E));
    const bool inBlockLink = offset >= 0x2000 && offset < 0x6000;
    const std::size_t partner = offset ^ 1U;  // the other byte of the same word
    EXPECT_EQ(once[offset], (inEntryWord || inBlockLink) ? raw.Bytes[partner] : raw.Bytes[offset])
        << "offset " << offset;
  }

  SwapFilesystemWords(info);
  EXPECT_EQ(std::memcmp(&info, raw.Bytes.data(), sizeof info), 0);
}

TEST(LayoutTest, SwapWordBytesExchangesTheBytes) {
  for (const auto& [value, swapped] : {std::pair<std::uint16_t, std::uint16_t>{0x00FF, 0xFF00},
                                       {0xEFFF, 0xFFEF},
                                       {0x1234, 0x3412}}) {
    std::uint16_t word = value;
    SwapWordBytes(word);
    EXPECT_EQ(word, swapped);
    SwapWordBytes(word);
    EXPECT_EQ(word, value);
  }
}

TEST(LayoutTest, TextFieldsEndAtTheFirstNulOrTheFieldsEnd) {
  std::array<char, 16> name{};
  EXPECT_EQ(FieldText(name), "");
  // All 16 places are taken and no NUL follows, so the text must end by the field's size; a search
  // for a NUL alone would run out of the array.
  std::memcpy(name.data(), "ABCDEFGHIJKLMNOP", 16);
  EXPECT_EQ(FieldText(name), "ABCDEFGHIJKLMNOP");
  name[3] = '\0';
  EXPECT_EQ(FieldText(name), "ABC");
  std::array<char, 46> title;
  title.fill('\xE9');  // 8-bit characters pass unconverted
  EXPECT_EQ(FieldText(title), std::string(46, '\xE9'));
}

TEST(LayoutTest, BlockPagesLieOnTheirChips) {
  struct Case {
    std::int32_t Block, Page;
    TFlashPageAddress Expected;
  };
  // The linear page is block * 64 + page, and a chip has 32768 pages. Block 1000, page 10 is
  // linear page 64010; less 32768 that is page 31242 of chip 1. Blocks 511 and 512 lie on either
  // side of the first chip's end.
  for (const Case& c : {Case{1, 0, {0, 64}}, Case{1, 63, {0, 127}}, Case{511, 63, {0, 32767}},
                        Case{512, 0, {1, 0}}, Case{1000, 10, {1, 31242}}, Case{4095, 63, {7, 32767}}}) {
    EXPECT_EQ(LocateBlockPage(c.Block, c.Page), c.Expected) << "block " << c.Block << " page " << c.Page;
  }
}

}  // namespace
}  // namespace voq
