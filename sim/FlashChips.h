#pragma once
// The flash chips of the virtual player: up to eight NAND chips of 32768
// pages of 528 bytes, held sparsely in memory, or in a page area that the
// caller maps (a player image's, where every byte is stored as its
// complement, so that a page never written is zeros), with the image's page
// map and its pages' checksums when it has them. A page never stored reads
// as erased (all 0xFF), and so does a page that the map does not hold as
// read, or whose bytes no longer match their checksum; programming a page
// can only clear bits.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>

#include "image/ImageFormat.h"

namespace voq::sim {

inline constexpr std::size_t PageBytes = ImagePageBytes;
inline constexpr std::uint32_t PagesPerChip = ImagePagesPerChip;
inline constexpr std::uint8_t MaxChips = ImageChipPlaces;
// The bytes of the pages of all eight chip places.
inline constexpr std::size_t FlashBytes = std::size_t{MaxChips} * PagesPerChip * PageBytes;

using TPage = std::array<std::uint8_t, PageBytes>;

class TFlashChips {
 public:
  // Chips 0 to chipsPresent - 1 answer; the others are not fitted.
  explicit TFlashChips(std::uint8_t chipsPresent = MaxChips);
  // Chips kept in complementedPages, which holds the pages of all eight chip
  // places, page p of chip c at (c * PagesPerChip + p) * PageBytes, each byte
  // stored as its complement; what is programmed or stored goes there. The
  // area is not owned and must outlive the chips. Throws
  // std::invalid_argument when it is not that size.
  TFlashChips(std::uint8_t chipsPresent, std::span<std::uint8_t> complementedPages);
  // The same with the image's page map, one state byte a page in the same
  // order (TPageState), and its checksums when it has them (4 bytes a page,
  // little-endian, the CRC-32 of the page's bytes: PageChecksum): a page
  // that the map does not hold as read (GivesPage), or whose bytes no
  // longer match their checksum, reads erased, and becomes verified as it is
  // programmed or stored; the checksum of a page programmed or stored is
  // kept right. Throws std::invalid_argument when the map or the checksums
  // are not that size.
  TFlashChips(std::uint8_t chipsPresent, std::span<std::uint8_t> complementedPages,
              std::span<std::uint8_t> pageStates, std::span<std::uint8_t> checksums = {});

  // Whether a page stored complemented matches the checksum stored for it.
  static bool MatchesChecksum(const std::uint8_t* stored, std::span<const std::uint8_t, 4> checksum) noexcept;

  std::uint8_t ChipsPresent() const noexcept { return Chips; }
  bool Present(std::uint8_t chip) const noexcept { return chip < Chips; }

  // The page's bytes; an erased page when it was never stored.
  TPage Page(std::uint8_t chip, std::uint16_t page) const;
  void ReadPage(std::uint8_t chip, std::uint16_t page, TPage& bytes) const;

  // NAND programming: every bit that is 0 in data becomes 0 in the page.
  // Calls OnProgrammed with the page as it now reads.
  void Program(std::uint8_t chip, std::uint16_t page, std::span<const std::uint8_t, PageBytes> data);

  // Sets the page's bytes as they are (building or loading an image).
  void Store(std::uint8_t chip, std::uint16_t page, std::span<const std::uint8_t, PageBytes> data);

  // Every page that was stored or programmed, in no particular order (in a
  // page area: every page that is not erased).
  void ForEachStoredPage(
      const std::function<void(std::uint8_t chip, std::uint16_t page, const TPage& bytes)>& visit) const;

  std::function<void(std::uint8_t chip, std::uint16_t page, const TPage& bytes)> OnProgrammed;

 private:
  static std::uint32_t Key(std::uint8_t chip, std::uint16_t page) noexcept {
    return static_cast<std::uint32_t>(chip) * PagesPerChip + page;
  }

  std::uint8_t* MappedPage(std::uint32_t key) const noexcept { return Mapped.data() + std::size_t{key} * PageBytes; }
  // Whether the page area holds the page's bytes: always, without a map.
  bool Held(std::uint32_t key) const noexcept;
  std::span<std::uint8_t, 4> Checksum(std::uint32_t key) const noexcept {
    return Checksums.subspan(std::size_t{key} * 4).first<4>();
  }
  // The page in the area was written: its checksum follows.
  void Written(std::uint32_t key) const noexcept;
  // The page about to be written: a page that was not held is erased first.
  std::uint8_t* PageToWrite(std::uint32_t key) const noexcept;

  std::uint8_t Chips;
  std::unordered_map<std::uint32_t, TPage> Pages;
  std::span<std::uint8_t> Mapped;  // the page area, when the chips are kept in one
  std::span<std::uint8_t> States;  // its page map, when it has one
  std::span<std::uint8_t> Checksums;  // its checksums, when it has them
};

}  // namespace voq::sim
