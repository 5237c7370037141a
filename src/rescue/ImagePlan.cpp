/*
 * Works out which pages an image has to hold and which pages each listed song's bytes lie on.
 * PlanImage marks block 0 first, then the blocks BlocksToDump accepts, or every block on a fitted
 * chip when there is no table or it is rejected. Songs are laid out afterwards from their chains
 * and do not change which pages are marked. PagesAnImageMustHold runs the same planning on an
 * image's own block 0, and PagesMissingFrom compares that plan with the image's page states.
 */
#include "rescue/ImagePlan.h"

#include <memory>

#include "player/ChainWalker.h"
#include "player/Filesystem.h"
#include "player/ImagePageSource.h"

namespace voq {

namespace {

// Pages must already have its full size. Count grows without a look at what is marked, so a block
// passed twice would be counted twice.
void NeedBlock(TImagePlan& plan, std::int32_t block) {
  for (std::int32_t page = 0; page < PagesPerBlock; ++page) {
    const TFlashPageAddress where = LocateBlockPage(block, page);
    plan.Pages[LinearPage(where.Chip, where.Page)] = true;
  }
  plan.Count += PagesPerBlock;
}

}  // namespace

std::optional<std::bitset<BlockCount + 1>> BlocksToDump(const TFilesystemInfo& info, const TPlayerIdentity& identity,
                                                        std::string& reason) {
  std::bitset<BlockCount + 1> present;
  for (std::int32_t block = 1; block <= LastBlockOnChips; ++block) {
    // Block 0 has no record, so block b is found at index b - 1.
    const TBlockLink& record = info.Blocks[static_cast<std::size_t>(block - 1)];
    if (record.Successor == AbsentBlock) continue;
    if (!identity.Fitted(LocateBlockPage(block, 0).Chip)) {
      reason = "block " + std::to_string(block) + " is present on a chip place with no chip";
      return std::nullopt;
    }
    present.set(static_cast<std::size_t>(block));
  }
  if (present.none()) {
    reason = "it has no block present";
    return std::nullopt;
  }
  // Every link names a block the table has, or none.
  const auto names = [&](std::uint16_t link) {
    // The range is tested before the bit because bitset::test throws on a position past its end,
    // and a damaged link can be any 16-bit number.
    return link == NoBlock || (link >= 1 && link <= LastBlockOnChips && present.test(link));
  };
  // A second pass is needed because a link may name a higher block, whose presence is known only
  // once the first loop has ended.
  for (std::int32_t block = 1; block <= LastBlockOnChips; ++block) {
    const TBlockLink& record = info.Blocks[static_cast<std::size_t>(block - 1)];
    if (!present.test(static_cast<std::size_t>(block))) continue;
    if (!names(record.Successor) || !names(record.Predecessor)) {
      reason = "the links of block " + std::to_string(block) + " name no block it has";
      return std::nullopt;
    }
  }
  if (!names(info.FreeListHead)) {
    reason = "the chain of free blocks starts at no block it has";
    return std::nullopt;
  }
  for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
    const TFileEntry& entry = info.Entries[static_cast<std::size_t>(slot)];
    if (entry.FileId != EmptySlotId && !names(entry.FirstBlock)) {
      reason = "the song in slot " + std::to_string(slot) + " starts at no block it has";
      return std::nullopt;
    }
  }
  return present;
}

std::vector<std::uint32_t> SongPages(std::span<const std::int32_t> blocks, std::int64_t size) {
  std::vector<std::uint32_t> pages;
  std::int64_t first = 0;
  for (const std::int32_t block : blocks) {
    if (block > LastBlockOnChips) break;
    // The byte offset runs on across blocks and the last page may be part filled: a size one byte
    // over two pages gives three pages, and size 0 gives none.
    for (std::int32_t page = 0; page < PagesPerBlock && first < size; ++page, first += FlashPageSize) {
      const TFlashPageAddress where = LocateBlockPage(block, page);
      pages.push_back(LinearPage(where.Chip, where.Page));
    }
  }
  return pages;
}

TImagePlan PlanImage(const TPlayerIdentity& identity, const TVoqFilesystem* table) {
  TImagePlan plan;
  plan.Pages.assign(ImagePageCount, false);
  NeedBlock(plan, 0);
  std::optional<std::bitset<BlockCount + 1>> blocks;
  if (table) blocks = BlocksToDump(table->Info(), identity, plan.Reason);
  plan.WholeFlash = !blocks;
  for (std::int32_t block = 1; block <= LastBlockOnChips; ++block) {
    const bool needed = blocks ? blocks->test(static_cast<std::size_t>(block))
                               : identity.Fitted(LocateBlockPage(block, 0).Chip);
    if (needed) NeedBlock(plan, block);
  }
  if (!table) return plan;
  std::vector<std::string> damage;
  for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
    const TFileEntry& entry = table->GetFileEntry(slot);
    if (entry.FileId == EmptySlotId) continue;
    // The damage list is shared by all slots, so only its growth during this call tells whether
    // this song's chain is damaged.
    const std::size_t damageBefore = damage.size();
    const std::vector<std::int32_t> chain = SongBlocks(*table, slot, damage);
    TSongPages& song = plan.Songs.emplace_back();
    song.Slot = slot;
    song.Pages = SongPages(chain, entry.FileSize);
    // Rounds up to whole pages, in 64 bits so that the addition cannot overflow the file size's
    // type.
    const std::int64_t needed = (std::int64_t{entry.FileSize} + FlashPageSize - 1) / FlashPageSize;
    song.Whole = damage.size() == damageBefore && static_cast<std::int64_t>(song.Pages.size()) == needed;
  }
  return plan;
}

TImagePlan PagesAnImageMustHold(const TFlashImage& image) {
  // Declared before the table that is loaded from it, so it is destroyed after it.
  TImagePageSource held(image);
  std::unique_ptr<TVoqFilesystem> table;
  try {
    // The load reads nothing but the pages the image holds, and it holds
    // only pages whose bytes still match their checksums.
    table = std::make_unique<TVoqFilesystem>(held);
  } catch (const TFilesystemError&) {
    // Block 0 is not held whole: every page is needed.
  }
  return PlanImage(image.Identity(), table.get());
}

std::uint32_t PagesMissingFrom(const TFlashImage& image) {
  const TImagePlan plan = PagesAnImageMustHold(image);
  std::uint32_t missing = 0;
  for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
    // Pages outside the plan are not counted, whatever their state.
    if (plan.Pages[linear] && !GivesPage(image.State(linear))) ++missing;
  }
  return missing;
}

}  // namespace voq
