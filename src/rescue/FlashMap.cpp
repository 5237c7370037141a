#include "rescue/FlashMap.h"

#include <algorithm>
#include <array>

#include "image/FlashImage.h"
#include "player/BitRate.h"
#include "player/ChainWalker.h"
#include "player/Filesystem.h"
#include "rescue/ImagePlan.h"

namespace voq {

namespace {

static_assert(BlocksOnChips * PagesPerBlock == static_cast<std::int32_t>(ImagePageCount));

// The order of badness of a page state: a block with one failed page shows
// as failed.
int Badness(TPageState state) noexcept {
  switch (state) {
    case TPageState::Verified:
      return 0;
    case TPageState::NotOnPlayer:
      return 1;
    case TPageState::ReadOnce:
      return 2;
    case TPageState::NotRead:
      return 3;
    case TPageState::Unsettled:
      return 4;
    case TPageState::Failed:
      return 5;
  }
  return 0;
}

std::uint32_t LinearPageOf(std::int32_t block, std::int32_t page) {
  const TFlashPageAddress where = LocateBlockPage(block, page);
  return LinearPage(where.Chip, where.Page);
}

// A page's state on the map: as the image holds it, but a page the plan
// does not need of which the image holds nothing is not on the player.
TPageState MappedState(const TFlashImage& image, const TImagePlan& plan, std::uint32_t linear) {
  const TPageState state = image.State(linear);
  return !plan.Pages[linear] && !HoldsBytes(state) ? TPageState::NotOnPlayer : state;
}

// Whether a free block holds old data: the image holds bytes of its first
// page (a block is written from its start) that are not erased; not when
// they no longer match their checksum, which tells nothing.
bool HoldsOldData(const TFlashImage& image, std::int32_t block) {
  const std::uint32_t first = LinearPageOf(block, 0);
  if (!HoldsBytes(image.State(first))) return false;
  std::array<std::uint8_t, ImagePageBytes> bytes;
  return image.ReadPage(first, bytes) && !Erased(bytes);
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
  const std::vector<std::uint32_t> pages = SongPages(blocks, size);
  for (std::size_t index = 0; index < pages.size(); ++index) {
    const TPageState state = image.State(pages[index]);
    if (state == TPageState::Verified) continue;
    ++song.Pages[static_cast<std::size_t>(state)];
    const auto first = static_cast<std::int64_t>(index) * FlashPageSize;
    const std::int64_t end = std::min<std::int64_t>(first + FlashPageSize, size);
    if (!song.Stretches.empty() && song.Stretches.back().EndByte == first) {
      song.Stretches.back().EndByte = end;
    } else {
      song.Stretches.push_back({first, end, {}, {}});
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

// What the table makes of each block; the blocks of each slot's song into
// songBlocks.
void MapTable(TFlashMap& map, const TVoqFilesystem& filesystem,
              std::array<std::vector<std::int32_t>, SlotCount>& songBlocks) {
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
  for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
    songBlocks[slot] = BlocksInUse(filesystem, slot, map.Damage);
    for (const std::int32_t block : songBlocks[slot]) {
      if (block >= BlocksOnChips) continue;
      map.Blocks[block].Use = TBlockUse::Song;
      map.Blocks[block].Slot = slot;
    }
  }
}

}  // namespace

TFlashMap BuildFlashMap(const TVoqFilesystem& filesystem) {
  TFlashMap map;
  std::array<std::vector<std::int32_t>, SlotCount> songBlocks;
  MapTable(map, filesystem, songBlocks);
  return map;
}

TFlashMap BuildFlashMap(const TFlashImage& image, const TImagePlan& plan, const TVoqFilesystem* table) {
  TFlashMap map;
  map.FromImage = true;
  map.TableHeld = table != nullptr;
  std::array<std::vector<std::int32_t>, SlotCount> songBlocks;
  map.Blocks[0].Use = TBlockUse::Table;
  if (table) MapTable(map, *table, songBlocks);
  for (std::int32_t block = 0; block < BlocksOnChips; ++block) {
    TBlockCell& cell = map.Blocks[block];
    TPageState worst = TPageState::Verified;
    bool onPlayer = false;
    for (std::int32_t page = 0; page < PagesPerBlock; ++page) {
      const TPageState state = MappedState(image, plan, LinearPageOf(block, page));
      ++map.Pages[static_cast<std::size_t>(state)];
      if (Badness(state) > Badness(worst)) worst = state;
      onPlayer = onPlayer || state != TPageState::NotOnPlayer;
    }
    cell.Pages = worst;
    if (!table && block > 0) cell.Use = onPlayer ? TBlockUse::Unknown : TBlockUse::Absent;
    if (cell.Use == TBlockUse::Free && HoldsOldData(image, block)) cell.Use = TBlockUse::FreeHolding;
  }
  if (!table) return map;
  for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
    if (songBlocks[slot].empty()) continue;
    TTouchedSong song = TouchedPages(image, table->GetFileEntry(slot), slot, songBlocks[slot]);
    if (!song.Stretches.empty()) map.Songs.push_back(std::move(song));
  }
  return map;
}

}  // namespace voq
