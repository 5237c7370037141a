#pragma once
// The player image: a player's whole flash in one file, with what the player
// said of itself and a map of which pages the file holds as read good. The
// program writes images (dump) and reads them instead of the player
// (--image); voqsim makes them (mkimage) and serves them (run).
//
// Layout, every number little-endian:
//   0x00000  8 bytes  magic "VOQFLASH"
//   0x00008  u32      format version, 3 (2: the same without the checksums)
//   0x0000C  u32      bytes per page, 528
//   0x00010  u32      pages per chip, 32768
//   0x00014  u8       chip places, 8
//   0x00015  u8       chips present, 1 to 8: the chip places up to the last
//                     fitted chip
//   0x00016  u8       the status byte the player answered with
//   0x00017  u8       zero
//   0x00018  8 x u16  each chip's identification (the first byte it sends in
//                     the high byte); 0xFFFF for a place with no chip
//   0x00028  zeros up to 0x1000
//   0x01000  the page map: one byte a page, in the order of the page area,
//            saying what the file holds of the page (TPageState)
//   0x41000  the page area: page p of chip c at 0x41000 + (c * 32768 + p) *
//            528, every byte stored as its complement. Erased flash reads
//            0xFF, so an erased page, and a page never read, is stored as
//            zeros: a hole of the sparse file. An image takes little more
//            disk space than its songs.
//   0x8441000  the checksums: a CRC-32 (the polynomial of zip and PNG) of
//            each page's 528 bytes as they were read, four bytes a page in
//            the order of the page area; zeros for a page whose bytes the
//            file does not hold. The file is always 0x8541000 bytes long.
//
// A version 2 image has no checksums (it ends at 0x8441000), and its map's
// value 1 meant a page read once: it is read so, and upgraded to version 3
// when a dump stores pages into it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "link/Registers.h"

namespace voq {

// A file that is no player image, an image of another format or a damaged
// one, or an image another run holds.
class TImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A file that is no player image at all: not one of another format, nor a
// damaged one.
class TNoImageError : public TImageError {
 public:
  using TImageError::TImageError;
};

inline constexpr std::string_view ImageMagic = "VOQFLASH";
inline constexpr std::uint32_t ImageFormatVersion = 3;
// The version before the checksums, still read.
inline constexpr std::uint32_t ImageFormatVersionWithoutChecksums = 2;

// The flash an image holds: eight chip places of 32768 pages of 528 bytes.
inline constexpr std::size_t ImagePageBytes = 528;
inline constexpr std::uint32_t ImagePagesPerChip = 32768;
inline constexpr std::uint8_t ImageChipPlaces = 8;
inline constexpr std::uint32_t ImagePageCount = std::uint32_t{ImageChipPlaces} * ImagePagesPerChip;

inline constexpr std::uint64_t ImageHeaderSize = 0x1000;
inline constexpr std::uint64_t ImageMapOffset = ImageHeaderSize;
inline constexpr std::uint64_t ImagePagesOffset = ImageMapOffset + ImagePageCount;
inline constexpr std::uint64_t ImagePageAreaSize = std::uint64_t{ImagePageCount} * ImagePageBytes;
inline constexpr std::uint64_t ImageChecksumsOffset = ImagePagesOffset + ImagePageAreaSize;
inline constexpr std::size_t ImageChecksumBytes = 4;
inline constexpr std::uint64_t ImageChecksumAreaSize = std::uint64_t{ImagePageCount} * ImageChecksumBytes;
inline constexpr std::uint64_t ImageFileSize = ImageChecksumsOffset + ImageChecksumAreaSize;
// A version 2 image ends where the checksums begin.
inline constexpr std::uint64_t ImageFileSizeWithoutChecksums = ImageChecksumsOffset;
static_assert(ImagePagesOffset % 4096 == 0, "the page area is mapped on its own");
static_assert(ImageChecksumsOffset % 4096 == 0, "the checksums are mapped on their own");

// What the file holds of a page: one byte of the page map.
enum class TPageState : std::uint8_t {
  NotRead = 0,      // nothing yet (the page area holds zeros, or a read not confirmed)
  Verified = 1,     // the page as the player delivered it, two of its reads agreeing
  Failed = 2,       // no read of it came: the chip did not get ready
  Unsettled = 3,    // its reads never agreed; the likeliest bytes are kept
  NotOnPlayer = 4,  // a page the player does not have: an absent block, an empty chip place
  ReadOnce = 5,     // the page as one read delivered it, not yet confirmed by another
};

inline constexpr std::size_t PageStateKinds = 6;

// Whether the file holds bytes of the page as the player delivered them:
// verified, read once, or unsettled (its likeliest bytes).
constexpr bool HoldsBytes(TPageState state) noexcept {
  return state == TPageState::Verified || state == TPageState::ReadOnce || state == TPageState::Unsettled;
}
// Whether a reader is given the page's bytes as the page: verified or read
// once. An unsettled page's likeliest bytes only a salvage takes.
constexpr bool GivesPage(TPageState state) noexcept {
  return state == TPageState::Verified || state == TPageState::ReadOnce;
}

// Whether bytes are those of erased flash: every one 0xFF.
constexpr bool Erased(std::span<const std::uint8_t> bytes) noexcept {
  for (const std::uint8_t byte : bytes) {
    if (byte != 0xFF) return false;
  }
  return true;
}

// The page map's byte for a state, and the state of a byte (none for a byte
// no state has: a damaged map).
constexpr std::uint8_t PageStateByte(TPageState state) noexcept { return static_cast<std::uint8_t>(state); }
std::optional<TPageState> PageStateOf(std::uint8_t byte) noexcept;

// What the player said of itself when the image was begun.
struct TPlayerIdentity {
  std::uint8_t StatusByte = 0;
  std::array<std::uint16_t, ImageChipPlaces> FlashIds{};

  // The chips that answer with an identification of their own; the places
  // up to the last of them are the image's chips present (at least one).
  bool Fitted(std::uint8_t chip) const noexcept { return chip < ImageChipPlaces && FlashIds[chip] != NoChipId; }
  std::uint8_t ChipsPresent() const noexcept;
  friend bool operator==(const TPlayerIdentity&, const TPlayerIdentity&) = default;
};

using TImageHeader = std::array<std::uint8_t, ImageHeaderSize>;

TImageHeader EncodeImageHeader(const TPlayerIdentity& identity, std::uint32_t version = ImageFormatVersion);

// What a header says, or why it is none this program reads.
enum class THeaderVerdict : std::uint8_t { Image, NoImage, OtherFormat };
THeaderVerdict JudgeImageHeader(std::span<const std::uint8_t> header) noexcept;
// The format version of a header that JudgeImageHeader takes for an image:
// ImageFormatVersion or ImageFormatVersionWithoutChecksums.
std::uint32_t ImageHeaderVersion(std::span<const std::uint8_t, ImageHeaderSize> header) noexcept;
// The identity of a header that JudgeImageHeader takes for an image.
TPlayerIdentity DecodeImageHeader(std::span<const std::uint8_t, ImageHeaderSize> header) noexcept;

// Where page `page` of chip `chip` lies in the page map and the page area.
constexpr std::uint32_t LinearPage(std::uint8_t chip, std::uint16_t page) noexcept {
  return std::uint32_t{chip} * ImagePagesPerChip + page;
}
constexpr std::uint64_t PageOffset(std::uint32_t linear) noexcept {
  return ImagePagesOffset + std::uint64_t{linear} * ImagePageBytes;
}

// A number of bytes bytes (at most four), least significant first.
void PutLittle(std::span<std::uint8_t> at, std::uint32_t value, std::size_t bytes) noexcept;
std::uint32_t GetLittle(std::span<const std::uint8_t> at, std::size_t bytes) noexcept;

// Stored bytes and page bytes are each other's complement.
void Complement(std::span<std::uint8_t> bytes) noexcept;

// The checksum of a page's bytes as read: CRC-32 (the polynomial of zip and
// PNG, reflected, starting and ending with all ones).
std::uint32_t PageChecksum(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace voq
