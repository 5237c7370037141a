#pragma once
// The filesystem information as the player keeps it in block 0 of flash chip
// 0: 60 song slots, the head of the free chain and the table of 4096 block
// records. In flash, FileId, FirstBlock and both words of every block record are
// big-endian and every other number little-endian; the copy in memory holds
// every number in the PC's order (see SwapFilesystemWords).

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "link/FlashGeometry.h"

namespace voq {

static_assert(std::endian::native == std::endian::little,
              "the filesystem information is held in the PC's little-endian order");

inline constexpr std::int32_t SlotCount = 60;
inline constexpr std::int32_t BlockCount = 4096;          // blocks 1 to 4096
inline constexpr std::uint16_t NoBlock = 0xEFFF;          // "none" inside the block table
inline constexpr std::uint16_t AbsentBlock = 0xFFFF;      // Successor of a block the player lacks
inline constexpr std::uint16_t EmptySlotId = 0x00FF;      // FileId of an empty slot
inline constexpr std::int32_t PagesPerBlock = 64;
inline constexpr std::int32_t BlockSize = PagesPerBlock * FlashPageSize;  // 33792
// The chip whose block 0 holds the information.
inline constexpr std::uint8_t FilesystemChip = 0;
inline constexpr std::int32_t InfoPageSize = 512;        // bytes of each page of block 0 that hold the information
inline constexpr std::int32_t InfoSize = PagesPerBlock * InfoPageSize;  // 32768
inline constexpr std::int32_t PagesPerChip = 32768;
inline constexpr std::int32_t ChipCount = 8;
// The blocks the chips hold, block 0 with the information among them, and the
// last of them whose pages the link can reach: block 4096 would lie on a
// ninth chip, and only chips 0 to 7 can be selected.
inline constexpr std::int32_t BlocksOnChips = ChipCount * PagesPerChip / PagesPerBlock;  // 4096
inline constexpr std::int32_t LastBlockOnChips = BlocksOnChips - 1;
// No song reaches 2 GiB: a stream's positions are 32-bit, and erased flash
// reads a size of 0xFFFFFFFF.
inline constexpr std::uint32_t SongSizeLimit = 0x80000000U;

// One song slot, 128 bytes.
struct TFileEntry {
  std::uint16_t FileId;                // big-endian in flash
  std::array<char, 16> FileName;
  std::array<char, 46> Title;
  std::array<char, 46> Artist;
  std::uint8_t Day;                    // the timestamp, to the minute
  std::uint8_t Month;
  std::uint8_t Century;
  std::uint8_t YearInCentury;
  std::uint8_t Hour;
  std::uint8_t Minute;
  std::uint32_t FileSize;              // bytes
  std::array<std::uint8_t, 2> MpegHeader;  // the high nibble of byte 0 is the bit-rate index
  std::uint16_t Duration;              // seconds
  std::uint16_t FirstBlock;            // big-endian in flash; NoBlock when the song has none
  std::uint16_t Reserved;
};

// The record of one block: two links, as the chains are doubly linked.
struct TBlockLink {
  std::uint16_t Successor;    // big-endian in flash; NoBlock at a chain's end, AbsentBlock if absent
  std::uint16_t Predecessor;  // big-endian in flash; NoBlock at a chain's start
};

struct TFilesystemInfo {
  std::array<TFileEntry, SlotCount> Entries;
  std::array<std::uint8_t, 242> Unused1;
  std::uint16_t FreeListHead;  // little-endian in flash; NoBlock when nothing is free
  std::array<std::uint8_t, 268> Unused2;
  std::array<TBlockLink, BlockCount> Blocks;  // the record of block n is Blocks[n - 1]
  std::array<std::uint8_t, 8192> Unused3;
};

static_assert(std::is_trivially_copyable_v<TFilesystemInfo> && std::is_standard_layout_v<TFilesystemInfo>);
static_assert(sizeof(TFileEntry) == 128);
static_assert(offsetof(TFileEntry, FileId) == 0x00);
static_assert(offsetof(TFileEntry, FileName) == 0x02);
static_assert(offsetof(TFileEntry, Title) == 0x12);
static_assert(offsetof(TFileEntry, Artist) == 0x40);
static_assert(offsetof(TFileEntry, Day) == 0x6E);
static_assert(offsetof(TFileEntry, Month) == 0x6F);
static_assert(offsetof(TFileEntry, Century) == 0x70);
static_assert(offsetof(TFileEntry, YearInCentury) == 0x71);
static_assert(offsetof(TFileEntry, Hour) == 0x72);
static_assert(offsetof(TFileEntry, Minute) == 0x73);
static_assert(offsetof(TFileEntry, FileSize) == 0x74);
static_assert(offsetof(TFileEntry, MpegHeader) == 0x78);
static_assert(offsetof(TFileEntry, Duration) == 0x7A);
static_assert(offsetof(TFileEntry, FirstBlock) == 0x7C);
static_assert(offsetof(TFileEntry, Reserved) == 0x7E);
static_assert(sizeof(TBlockLink) == 4);
static_assert(offsetof(TBlockLink, Predecessor) == 2);
static_assert(offsetof(TFilesystemInfo, Entries) == 0x0000);
static_assert(offsetof(TFilesystemInfo, FreeListHead) == 0x1EF2);
static_assert(offsetof(TFilesystemInfo, Blocks) == 0x2000);
static_assert(offsetof(TFilesystemInfo, Unused3) == 0x6000);
static_assert(sizeof(TFilesystemInfo) == InfoSize);

// Exchanges the two bytes of a 16-bit word.
constexpr void SwapWordBytes(std::uint16_t& word) noexcept {
  word = static_cast<std::uint16_t>(word << 8 | word >> 8);
}

// Converts the big-endian words of the filesystem information (FileId and
// FirstBlock of every entry, both words of every block record) between the
// flash order and the PC's; everything else stays as it is. Applied twice, it
// gives the record back.
void SwapFilesystemWords(TFilesystemInfo& info) noexcept;

// Block 0's pages as read whole, the filesystem information in the first
// InfoPageSize bytes of each.
using TBlockZeroPages = std::array<std::array<std::uint8_t, FlashPageSize>, PagesPerBlock>;

// The filesystem information block 0's pages hold, in the PC's byte order.
void DecodeFilesystemInfo(const TBlockZeroPages& pages, TFilesystemInfo& info) noexcept;

// The first block of a chain as stored (in an entry or the free chain's head)
// as a block number, or -1 for an empty chain.
constexpr std::int32_t ChainStart(std::uint16_t stored) noexcept { return stored == NoBlock ? -1 : stored; }

// A text field up to its first NUL byte, or the whole field when it has none.
template <std::size_t N>
constexpr std::string_view FieldText(const std::array<char, N>& field) noexcept {
  const std::string_view all(field.data(), N);
  return all.substr(0, all.find('\0'));
}

// Where page p (0 to 63) of block b lies: linear page 64 * b + p, on chip
// L div 32768 at page L mod 32768.
struct TFlashPageAddress {
  std::uint8_t Chip;
  std::uint16_t Page;
  friend bool operator==(const TFlashPageAddress&, const TFlashPageAddress&) = default;
};

constexpr TFlashPageAddress LocateBlockPage(std::int32_t block, std::int32_t page) noexcept {
  const std::int32_t linear = PagesPerBlock * block + page;
  return {static_cast<std::uint8_t>(linear / PagesPerChip),
          static_cast<std::uint16_t>(linear % PagesPerChip)};
}

}  // namespace voq
