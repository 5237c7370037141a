/*
 * Brings together two views of the chips: IdentifyChips asks the hardware through the link, while
 * FindTableChips works from the filesystem object alone. The raw answers of the first become text
 * in DescribeFlashId and FlashIdBytes, which both take the maker from the high byte and the device
 * from the low one. The chip sets of the second are of the type ChipListText puts into words. No
 * state is kept between calls.
 */
#include "player/PlayerChips.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "link/DeviceLink.h"
#include "player/ChainWalker.h"
#include "player/Filesystem.h"

namespace voq {

namespace {

struct TMaker {
  std::uint8_t Code;
  std::string_view Name;
};

// The makers' codes, the first identification byte.
constexpr TMaker Makers[] = {
    {0x01, "AMD/Spansion"},
    {0x04, "Fujitsu"},
    {0x07, "Renesas"},
    {0x20, "STMicroelectronics"},
    {0x2C, "Micron"},
    {0x45, "SanDisk"},
    {0x89, "Intel"},
    {0x8F, "National Semiconductor"},
    {0x98, "Toshiba"},
    {0xAD, "Hynix"},
    {0xC2, "Macronix"},
    {0xEC, "Samsung"},
};

struct TDevice {
  std::uint8_t Code;
  std::string_view Size;
  std::string_view Supply;
};

// The device codes of the small-page chips with an 8-bit bus, the second
// identification byte. The player uses 32768 pages of 528 bytes of each chip,
// 16 MiB; a bigger chip is used in part.
constexpr TDevice Devices[] = {
    {0x6E, "1 MiB", "5 V"},     {0x64, "2 MiB", "5 V"},           {0x6B, "4 MiB", "5 V"},
    {0xE8, "1 MiB", "3.3 V"},   {0xEC, "1 MiB", "3.3 V"},         {0xEA, "2 MiB", "3.3 V"},
    {0xD5, "4 MiB", "3.3 V"},   {0xE3, "4 MiB", "3.3 V"},         {0xE5, "4 MiB", "3.3 V"},
    {0xD6, "8 MiB", "3.3 V"},   {0xE6, "8 MiB", "3.3 V"},
    // The tables of the time disagree on this one.
    {0x39, "8 MiB (or 128 MiB)", "1.8 V"},
    {0x33, "16 MiB", "1.8 V"},  {0x73, "16 MiB", "3.3 V"},        {0x35, "32 MiB", "1.8 V"},
    {0x75, "32 MiB", "3.3 V"},  {0x36, "64 MiB", "1.8 V"},        {0x76, "64 MiB", "3.3 V"},
    {0x78, "128 MiB", "1.8 V"}, {0x79, "128 MiB", "3.3 V"},       {0x71, "256 MiB", "3.3 V"},
};

// A linear search, so the tables need no order and the first entry with the code wins. The result
// points into the table itself; null means the code is not listed.
template <typename TEntry, std::size_t N>
const TEntry* FindCode(const TEntry (&table)[N], std::uint8_t code) {
  const auto found = std::ranges::find(table, code, &TEntry::Code);
  return found == std::end(table) ? nullptr : found;
}

// The chip of the block's page 0, taken as the chip of the whole block.
std::uint8_t ChipOfBlock(std::int32_t block) { return LocateBlockPage(block, 0).Chip; }

}  // namespace

std::array<TChipAnswer, ChipCount> IdentifyChips(TVoqLink& link) {
  std::array<TChipAnswer, ChipCount> answers{};
  for (std::uint8_t chip = 0; chip < ChipCount; ++chip) {
    // Both reads of a place come back to back, before the next place is asked, for
    // TChipAnswer::Steady to compare.
    answers[chip].First = link.ReadFlashId(chip);
    answers[chip].Second = link.ReadFlashId(chip);
  }
  return answers;
}

std::string DescribeFlashId(std::uint16_t id) {
  // The byte order matters, as 0xEC stands in both tables. 0x9876 splits into 0x98 and 0x76:
  // "Toshiba, 64 MiB, 3.3 V".
  const TMaker* maker = FindCode(Makers, static_cast<std::uint8_t>(id >> 8));
  const TDevice* device = FindCode(Devices, static_cast<std::uint8_t>(id & 0xFF));
  std::string text(maker ? maker->Name : "unknown maker");
  if (device) {
    text.append(", ").append(device->Size).append(", ").append(device->Supply);
  } else {
    text.append(", unknown device");
  }
  return text;
}

std::string FlashIdBytes(std::uint16_t id) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X %02X", static_cast<unsigned>(id >> 8), static_cast<unsigned>(id & 0xFF));
  return text;
}

std::string ChipListText(const TChipSet& chips) {
  // Runs of three or more consecutive chips are written "a to b".
  std::vector<std::string> parts;
  // The loop header does not advance chip: a clear bit moves it by one, a run moves it past the
  // run's end.
  for (std::size_t chip = 0; chip < chips.size();) {
    if (!chips.test(chip)) {
      ++chip;
      continue;
    }
    std::size_t end = chip;
    while (end + 1 < chips.size() && chips.test(end + 1)) ++end;
    // A difference of 2 means three chips. Chips 0, 1, 3, 4 and 5 give the parts "0", "1" and "3
    // to 5", and the text "chips 0, 1 and 3 to 5".
    if (end - chip >= 2) {
      parts.push_back(std::to_string(chip) + " to " + std::to_string(end));
    } else {
      for (std::size_t one = chip; one <= end; ++one) parts.push_back(std::to_string(one));
    }
    chip = end + 1;
  }
  // Counts chips, not parts: "0 to 7" is one part but needs the plural. An empty set also takes
  // the plural, with no number after it.
  const bool single = chips.count() == 1;
  std::string text = single ? "chip " : "chips ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += i + 1 == parts.size() ? " and " : ", ";
    text += parts[i];
  }
  return text;
}

TTableChips FindTableChips(const TVoqFilesystem& filesystem) {
  TTableChips found;
  found.WithBlocks.set(FilesystemChip);
  // Block numbers run from 1 up to and including BlockCount, unlike slots, which start at 0.
  for (std::int32_t block = 1; block <= BlockCount; ++block) {
    if (filesystem.BlockRecord(block).Successor == AbsentBlock) continue;
    const std::uint8_t chip = ChipOfBlock(block);
    // The bound keeps a chip number outside the set away from set(), which would throw
    // std::out_of_range.
    if (chip < ChipCount) found.WithBlocks.set(chip);
  }
  for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
    // Collecting the song's chips in a set first lists the slot once per chip, however many of its
    // blocks lie there. As slots are visited in order, each chip's list is ascending.
    TChipSet chips;
    for (const std::int32_t block : SongBlocks(filesystem, slot, found.Damage)) {
      if (const std::uint8_t chip = ChipOfBlock(block); chip < ChipCount) chips.set(chip);
    }
    for (std::size_t chip = 0; chip < chips.size(); ++chip) {
      if (chips.test(chip)) found.SongSlots[chip].push_back(slot);
    }
  }
  return found;
}

}  // namespace voq
