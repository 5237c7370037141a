#include "rescue/FlashMap.h"

#include <algorithm>
#include <array>

#include "image/FlashImage.h"
#include "player/BitRate.h"
#include "player/ChainWalker.h"
#include "player/Filesystem.h"
#include "player/ImagePageSource.h"

namespace voq {

namespace {

static_assert(BlocksOnChips * PagesPerBlock == static_cast<std::int32_t>(ImagePageCount));

// How bad a page state is for the block that holds it; the worst one names
// the block.
TBlockHealth HealthOf(TPageState state) noexcept {
  switch (state) {
    case TPageState::Verified:
      return TBlockHealth::Verified;
    case TPageState::ReadOnce:
      return TBlockHealth::ReadOnce;
    case TPageState::Failed:
      return TBlockHealth::Failed;
    case TPageState::Unsettled:
      return TBlockHealth::Unsettled;
    case TPageState::NotOnPlayer:
      return TBlockHealth::NotOnPlayer;
    case TPageState::NotRead:
      break;
  }
  return TBlockHealth::NotRead;
}

// The order of badness: a block with one failed page shows as failed.
int Badness(TBlockHealth health) noexcept {
  switch (health) {
    case TBlockHealth::Unknown:
    case TBlockHealth::Verified:
      return 0;
    case TBlockHealth::NotOnPlayer:
      return 1;
    case TBlockHealth::ReadOnce:
      return 2;
    case TBlockHealth::NotRead:
      return 3;
    case TBlockHealth::Unsettled:
      return 4;
    case TBlockHealth::Failed:
      return 5;
  }
  return 0;
}

std::uint32_t LinearPageOf(std::int32_t block, std::int32_t page) {
  const TFlashPageAddress where = LocateBlockPage(block, page);
  return LinearPage(where.Chip, where.Page);
}

// Whether the image holds bytes of the page that are not erased (a byte
// other than 0xFF); not for a page whose bytes no longer match their
// checksum, which tells nothing.
bool HoldsData(const TFlashImage& image, std::uint32_t linear) {
  if (!HoldsBytes(image.State(linear))) return false;
  std::array<std::uint8_t, ImagePageBytes> bytes;
  if (!image.ReadPage(linear, bytes)) return false;
  return !std::ranges::all_of(bytes, [](std::uint8_t byte) { return byte == 0xFF; });
}

// The stretches of the song's bytes on pages that are not verified, joined
// where they meet, with their times from the entry's bit rate.
TTouchedSong TouchedPages(const TFlashImage& image, const TFileEntry& entry, std::int32_t slot,
                          const std::vector<std::int32_t>& blocks) {
  TTouchedSong song;
  song.Slot = slot;
  song.FileName = FieldText(entry.FileName);
  const std::int64_t size = entry.FileSize;
  const double bytesPerSecond = EntryBitRate(entry) / 1024.0 * 1000.0 / 8.0;
  for (std::size_t index = 0; index < blocks.size(); ++index) {
    for (std::int32_t page = 0; page < PagesPerBlock; ++page) {
      const std::int64_t first = (static_cast<std::int64_t>(index) * PagesPerBlock + page) * FlashPageSize;
      if (first >= size) break;
      const TBlockHealth health = HealthOf(image.State(LinearPageOf(blocks[index], page)));
      if (health == TBlockHealth::Verified) continue;
      ++song.Pages[static_cast<std::size_t>(health)];
      const std::int64_t end = std::min<std::int64_t>(first + FlashPageSize, size);
      if (!song.Stretches.empty() && song.Stretches.back().EndByte == first) {
        song.Stretches.back().EndByte = end;
      } else {
        song.Stretches.push_back({first, end, {}, {}});
      }
    }
  }
  if (bytesPerSecond > 0) {
    for (TSongStretch& stretch : song.Stretches) {
      stretch.StartSeconds = static_cast<double>(stretch.FirstByte) / bytesPerSecond;
      stretch.EndSeconds = static_cast<double>(stretch.EndByte) / bytesPerSecond;
    }
  }
  return song;
}

}  // namespace

TFlashMap BuildFlashMap(const TVoqFilesystem& filesystem, const TImagePageSource* image) {
  TFlashMap map;
  map.FromImage = image != nullptr;
  map.Blocks[0].Use = TBlockUse::Table;
  for (std::int32_t block = 1; block < BlocksOnChips; ++block) {
    map.Blocks[block].Use =
        filesystem.BlockRecord(block).Successor == AbsentBlock ? TBlockUse::Absent : TBlockUse::Unlisted;
  }
  // The free chain, as far as it holds together.
  TChainWalker free(filesystem, "the chain of free blocks");
  try {
    for (std::int32_t block = free.Start(ChainStart(filesystem.Info().FreeListHead)); block != -1;
         block = free.Next()) {
      if (block < BlocksOnChips) map.Blocks[block].Use = TBlockUse::Free;
    }
  } catch (const TFilesystemError& error) {
    map.Damage.push_back(WithoutDamagePrefix(error.what()));
  }
  // A song's chain to its end is in use (BlocksInUse); its pages count as
  // far as its size needs them.
  std::array<std::vector<std::int32_t>, SlotCount> songBlocks;
  for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
    songBlocks[slot] = BlocksInUse(filesystem, slot, map.Damage);
    for (const std::int32_t block : songBlocks[slot]) {
      if (block >= BlocksOnChips) continue;
      map.Blocks[block].Use = TBlockUse::Song;
      map.Blocks[block].Slot = slot;
    }
  }
  if (!image) return map;

  const TFlashImage& file = image->ImageFile();
  for (std::int32_t block = 0; block < BlocksOnChips; ++block) {
    TBlockCell& cell = map.Blocks[block];
    cell.Health = TBlockHealth::Verified;
    for (std::int32_t page = 0; page < PagesPerBlock; ++page) {
      const TBlockHealth health = HealthOf(file.State(LinearPageOf(block, page)));
      ++map.Pages[static_cast<std::size_t>(health)];
      if (Badness(health) > Badness(cell.Health)) cell.Health = health;
    }
    if (cell.Use == TBlockUse::Free) {
      const std::uint32_t first = LinearPageOf(block, 0);
      if (HoldsData(file, first)) cell.Use = TBlockUse::FreeHolding;
    }
  }
  for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
    if (songBlocks[slot].empty()) continue;
    TTouchedSong song = TouchedPages(file, filesystem.GetFileEntry(slot), slot, songBlocks[slot]);
    if (!song.Stretches.empty()) map.Songs.push_back(std::move(song));
  }
  return map;
}

}  // namespace voq
