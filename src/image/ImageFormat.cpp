/*
 * Translates between the image's raw bytes and the values the program works with: header, page
 * states, complemented pages and checksums. Encoding and decoding share one set of offsets, and
 * JudgeImageHeader relies on both: it decodes a header, encodes the result and compares. A header
 * should pass it before its identity or version is used.
 */
#include "image/ImageFormat.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <cstring>

namespace voq {

namespace {

constexpr std::size_t VersionOffset = 0x08;
constexpr std::size_t PageBytesOffset = 0x0C;
constexpr std::size_t PagesPerChipOffset = 0x10;
constexpr std::size_t ChipPlacesOffset = 0x14;
constexpr std::size_t ChipsPresentOffset = 0x15;
constexpr std::size_t StatusByteOffset = 0x16;
// Eight identifications of two bytes, so the last one ends at 0x27.
constexpr std::size_t FlashIdsOffset = 0x18;

}  // namespace

void PutLittle(std::span<std::uint8_t> at, std::uint32_t value, std::size_t bytes) noexcept {
  // 528, which is 0x0210, becomes 10 02 00 00 in hex. The span must have room for the count of
  // bytes, and a count above four would shift past the value's width.
  for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetLittle(std::span<const std::uint8_t> at, std::size_t bytes) noexcept {
  std::uint32_t value = 0;
  // Widened before the shift: a plain byte would become a signed int, and a high byte shifted by
  // 24 could reach its sign bit.
  for (std::size_t i = 0; i < bytes; ++i) value |= std::uint32_t{at[i]} << (8 * i);
  return value;
}

std::optional<TPageState> PageStateOf(std::uint8_t byte) noexcept {
  // Relies on ReadOnce having the highest value and on there being no gaps below it. A state added
  // after it has to take its place here.
  if (byte > PageStateByte(TPageState::ReadOnce)) return std::nullopt;
  return static_cast<TPageState>(byte);
}

std::uint8_t TPlayerIdentity::ChipsPresent() const noexcept {
  std::uint8_t present = 1;
  for (std::uint8_t chip = 0; chip < ImageChipPlaces; ++chip) {
    // The last fitted place counts, not how many are fitted: with chips at places 0 and 3 the
    // result is 4, with none it stays 1.
    if (Fitted(chip)) present = static_cast<std::uint8_t>(chip + 1);
  }
  return present;
}

TImageHeader EncodeImageHeader(const TPlayerIdentity& identity, std::uint32_t version) {
  // Starts as zeros, so the places no field covers have a fixed value that JudgeImageHeader can
  // compare.
  TImageHeader header{};
  std::ranges::copy(ImageMagic, header.begin());
  const std::span<std::uint8_t> all(header);
  PutLittle(all.subspan(VersionOffset), version, 4);
  PutLittle(all.subspan(PageBytesOffset), ImagePageBytes, 4);
  PutLittle(all.subspan(PagesPerChipOffset), ImagePagesPerChip, 4);
  header[ChipPlacesOffset] = ImageChipPlaces;
  header[ChipsPresentOffset] = identity.ChipsPresent();
  header[StatusByteOffset] = identity.StatusByte;
  for (std::size_t chip = 0; chip < ImageChipPlaces; ++chip) {
    PutLittle(all.subspan(FlashIdsOffset + 2 * chip), identity.FlashIds[chip], 2);
  }
  return header;
}

TPlayerIdentity DecodeImageHeader(std::span<const std::uint8_t, ImageHeaderSize> header) noexcept {
  TPlayerIdentity identity;
  identity.StatusByte = header[StatusByteOffset];
  for (std::size_t chip = 0; chip < ImageChipPlaces; ++chip) {
    identity.FlashIds[chip] = static_cast<std::uint16_t>(GetLittle(header.subspan(FlashIdsOffset + 2 * chip), 2));
  }
  return identity;
}

THeaderVerdict JudgeImageHeader(std::span<const std::uint8_t> header) noexcept {
  // A file too short for a header is none, whatever it starts with.
  if (header.size() != ImageHeaderSize || !std::ranges::equal(ImageMagic, header.first(ImageMagic.size()))) {
    return THeaderVerdict::NoImage;
  }
  // The header of the identity it holds is the only one of this format; the
  // chips present follow from the identifications.
  const auto whole = header.first<ImageHeaderSize>();
  const std::uint32_t version = ImageHeaderVersion(whole);
  if (version != ImageFormatVersion && version != ImageFormatVersionWithoutChecksums) return THeaderVerdict::OtherFormat;
  // Compares all 4096 bytes: a wrong page size, a stray byte in the zeros or a count of chips that
  // does not fit the identifications gives OtherFormat.
  const bool same = std::ranges::equal(EncodeImageHeader(DecodeImageHeader(whole), version), header);
  return same ? THeaderVerdict::Image : THeaderVerdict::OtherFormat;
}

std::uint32_t ImageHeaderVersion(std::span<const std::uint8_t, ImageHeaderSize> header) noexcept {
  return GetLittle(header.subspan(VersionOffset), 4);
}

void Complement(std::span<std::uint8_t> bytes) noexcept {
  // Eight bytes at a time: a page of a song passes here on every read.
  std::size_t at = 0;
  for (; at + sizeof(std::uint64_t) <= bytes.size(); at += sizeof(std::uint64_t)) {
    std::uint64_t word;
    // memcpy because the bytes need not be aligned for a 64-bit word. A page of 528 bytes is 66
    // words, which leaves the loop below nothing.
    std::memcpy(&word, bytes.data() + at, sizeof word);
    word = ~word;
    std::memcpy(bytes.data() + at, &word, sizeof word);
  }
  for (; at < bytes.size(); ++at) bytes[at] = static_cast<std::uint8_t>(~bytes[at]);
}

std::uint32_t PageChecksum(std::span<const std::uint8_t> bytes) noexcept {
  // The start value is 0 because the library does the inversion at the start and the end itself.
  return crc32_gzip_refl(0, bytes.data(), bytes.size());
}

}  // namespace voq
