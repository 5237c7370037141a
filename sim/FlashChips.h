#pragma once
// The flash chips of the virtual player: up to eight NAND chips of 32768
// pages of 528 bytes, held sparsely. A page never stored reads as erased
// (all 0xFF); programming a page can only clear bits.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>

namespace voq::sim {

inline constexpr std::size_t PageBytes = 528;
inline constexpr std::uint32_t PagesPerChip = 32768;
inline constexpr std::uint8_t MaxChips = 8;

using TPage = std::array<std::uint8_t, PageBytes>;

class TFlashChips {
 public:
  // Chips 0 to chipsPresent - 1 answer; the others are not fitted.
  explicit TFlashChips(std::uint8_t chipsPresent = MaxChips);

  std::uint8_t ChipsPresent() const noexcept { return Chips; }
  bool Present(std::uint8_t chip) const noexcept { return chip < Chips; }

  // The page's bytes; an erased page when it was never stored.
  const TPage& Page(std::uint8_t chip, std::uint16_t page) const;

  // NAND programming: every bit that is 0 in data becomes 0 in the page.
  // Calls OnProgrammed with the page as it now reads.
  void Program(std::uint8_t chip, std::uint16_t page, std::span<const std::uint8_t, PageBytes> data);

  // Sets the page's bytes as they are (building or loading an image).
  void Store(std::uint8_t chip, std::uint16_t page, std::span<const std::uint8_t, PageBytes> data);

  // Every page that was stored or programmed, in no particular order.
  void ForEachStoredPage(
      const std::function<void(std::uint8_t chip, std::uint16_t page, const TPage& bytes)>& visit) const;

  std::function<void(std::uint8_t chip, std::uint16_t page, const TPage& bytes)> OnProgrammed;

 private:
  static std::uint32_t Key(std::uint8_t chip, std::uint16_t page) noexcept {
    return static_cast<std::uint32_t>(chip) * PagesPerChip + page;
  }

  std::uint8_t Chips;
  std::unordered_map<std::uint32_t, TPage> Pages;
};

}  // namespace voq::sim
