#include "sim/FlashChips.h"

#include <algorithm>
#include <stdexcept>

namespace voq::sim {

namespace {
TPage ErasedPage() {
  TPage page;
  page.fill(0xFF);
  return page;
}
}  // namespace

TFlashChips::TFlashChips(std::uint8_t chipsPresent) : Chips(chipsPresent) {
  if (chipsPresent > MaxChips) throw std::invalid_argument("a player has at most 8 flash chips");
}

const TPage& TFlashChips::Page(std::uint8_t chip, std::uint16_t page) const {
  static const TPage erased = ErasedPage();
  const auto found = Pages.find(Key(chip, page));
  return found == Pages.end() ? erased : found->second;
}

void TFlashChips::Program(std::uint8_t chip, std::uint16_t page,
                          std::span<const std::uint8_t, PageBytes> data) {
  auto [where, inserted] = Pages.try_emplace(Key(chip, page), ErasedPage());
  TPage& bytes = where->second;
  for (std::size_t i = 0; i < PageBytes; ++i) bytes[i] &= data[i];
  if (OnProgrammed) OnProgrammed(chip, page, bytes);
}

void TFlashChips::Store(std::uint8_t chip, std::uint16_t page,
                        std::span<const std::uint8_t, PageBytes> data) {
  TPage& bytes = Pages[Key(chip, page)];
  std::copy(data.begin(), data.end(), bytes.begin());
}

void TFlashChips::ForEachStoredPage(
    const std::function<void(std::uint8_t, std::uint16_t, const TPage&)>& visit) const {
  for (const auto& [key, bytes] : Pages) {
    visit(static_cast<std::uint8_t>(key / PagesPerChip), static_cast<std::uint16_t>(key % PagesPerChip), bytes);
  }
}

}  // namespace voq::sim
