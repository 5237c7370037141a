/*
 * Keeps flash pages in one of two stores, chosen at construction: a hash map of pages as they
 * read, or, when Mapped is not empty, the caller's area of complemented bytes. Held decides from
 * the page map and checksums whether the area's bytes count. Writes to the area keep a fixed
 * order, PageToWrite, the new bytes, then Written, since Held must see the old bytes with their
 * old checksum.
 */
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

TFlashChips::TFlashChips(std::uint8_t chipsPresent, std::span<std::uint8_t> complementedPages)
    : TFlashChips(chipsPresent) {
  // The exact size also keeps Mapped from being empty, which is how the other methods recognise
  // the hash map store.
  if (complementedPages.size() != FlashBytes)
    throw std::invalid_argument("the page area of the flash chips must hold all eight chips");
  Mapped = complementedPages;
}

TFlashChips::TFlashChips(std::uint8_t chipsPresent, std::span<std::uint8_t> complementedPages,
                         std::span<std::uint8_t> pageStates, std::span<std::uint8_t> checksums)
    : TFlashChips(chipsPresent, complementedPages) {
  if (pageStates.size() != std::size_t{MaxChips} * PagesPerChip)
    throw std::invalid_argument("the page map of the flash chips must hold all eight chips");
  if (!checksums.empty() && checksums.size() != std::size_t{MaxChips} * PagesPerChip * 4)
    throw std::invalid_argument("the checksums of the flash chips must hold all eight chips");
  States = pageStates;
  Checksums = checksums;
}

bool TFlashChips::MatchesChecksum(const std::uint8_t* stored, std::span<const std::uint8_t, 4> checksum) noexcept {
  TPage bytes;
  std::copy_n(stored, PageBytes, bytes.begin());
  // PageChecksum covers the page as it reads, so the copy is turned back first.
  Complement(bytes);
  return PageChecksum(bytes) == GetLittle(checksum, 4);
}

bool TFlashChips::Held(std::uint32_t key) const noexcept {
  if (States.empty()) return true;
  // A state byte for which PageStateOf gives no value counts as not read.
  if (!GivesPage(PageStateOf(States[key]).value_or(TPageState::NotRead))) return false;
  return Checksums.empty() || MatchesChecksum(MappedPage(key), Checksum(key));
}

void TFlashChips::Written(std::uint32_t key) const noexcept {
  if (Checksums.empty()) return;
  TPage bytes;
  std::copy_n(MappedPage(key), PageBytes, bytes.begin());
  Complement(bytes);
  PutLittle(Checksum(key), PageChecksum(bytes), 4);
}

std::uint8_t* TFlashChips::PageToWrite(std::uint32_t key) const noexcept {
  std::uint8_t* stored = MappedPage(key);
  // Marking the page verified and renewing its checksum would bring its rejected bytes back, so
  // they are first cleared to zeros, the complement of an erased page. Held is false only with a
  // page map, so States can be indexed.
  if (!Held(key)) {
    std::fill_n(stored, PageBytes, std::uint8_t{0});
    States[key] = PageStateByte(TPageState::Verified);
  }
  return stored;
}

void TFlashChips::ReadPage(std::uint8_t chip, std::uint16_t page, TPage& bytes) const {
  static const TPage erased = ErasedPage();
  if (!Mapped.empty()) {
    if (!Held(Key(chip, page))) {
      bytes = erased;
      return;
    }
    const std::uint8_t* stored = MappedPage(Key(chip, page));
    for (std::size_t i = 0; i < PageBytes; ++i) bytes[i] = static_cast<std::uint8_t>(~stored[i]);
    return;
  }
  const auto found = Pages.find(Key(chip, page));
  bytes = found == Pages.end() ? erased : found->second;
}

TPage TFlashChips::Page(std::uint8_t chip, std::uint16_t page) const {
  TPage bytes;
  ReadPage(chip, page, bytes);
  return bytes;
}

void TFlashChips::Program(std::uint8_t chip, std::uint16_t page,
                          std::span<const std::uint8_t, PageBytes> data) {
  if (!Mapped.empty()) {
    // Clearing a bit of the page sets it in the complement.
    std::uint8_t* stored = PageToWrite(Key(chip, page));
    // A byte that reads 0xF0 is stored as 0x0F; programming 0x3C ORs in 0xC3 and gives 0xCF, which
    // reads as 0x30, the same as 0xF0 & 0x3C.
    for (std::size_t i = 0; i < PageBytes; ++i) stored[i] = static_cast<std::uint8_t>(stored[i] | ~data[i]);
    Written(Key(chip, page));
    // This has to follow Written: Page checks the checksum, and with the old one still in place a
    // changed page would read as erased.
    if (OnProgrammed) OnProgrammed(chip, page, Page(chip, page));
    return;
  }
  auto [where, inserted] = Pages.try_emplace(Key(chip, page), ErasedPage());
  TPage& bytes = where->second;
  for (std::size_t i = 0; i < PageBytes; ++i) bytes[i] &= data[i];
  if (OnProgrammed) OnProgrammed(chip, page, bytes);
}

// Replaces the bytes outright, so bits can go from 0 back to 1, and OnProgrammed is not called.
void TFlashChips::Store(std::uint8_t chip, std::uint16_t page,
                        std::span<const std::uint8_t, PageBytes> data) {
  if (!Mapped.empty()) {
    std::uint8_t* stored = PageToWrite(Key(chip, page));
    for (std::size_t i = 0; i < PageBytes; ++i) stored[i] = static_cast<std::uint8_t>(~data[i]);
    Written(Key(chip, page));
    return;
  }
  TPage& bytes = Pages[Key(chip, page)];
  std::copy(data.begin(), data.end(), bytes.begin());
}

void TFlashChips::ForEachStoredPage(
    const std::function<void(std::uint8_t, std::uint16_t, const TPage&)>& visit) const {
  if (!Mapped.empty()) {
    for (std::uint32_t key = 0; key < std::uint32_t{MaxChips} * PagesPerChip; ++key) {
      const std::uint8_t* stored = MappedPage(key);
      if (!Held(key)) continue;
      // A page stored as all 0xFF is zeros here and is skipped, while the hash map store does
      // visit such a page.
      if (std::all_of(stored, stored + PageBytes, [](std::uint8_t byte) { return byte == 0; })) continue;
      visit(static_cast<std::uint8_t>(key / PagesPerChip), static_cast<std::uint16_t>(key % PagesPerChip),
            Page(static_cast<std::uint8_t>(key / PagesPerChip), static_cast<std::uint16_t>(key % PagesPerChip)));
    }
    return;
  }
  for (const auto& [key, bytes] : Pages) {
    visit(static_cast<std::uint8_t>(key / PagesPerChip), static_cast<std::uint16_t>(key % PagesPerChip), bytes);
  }
}

}  // namespace voq::sim
