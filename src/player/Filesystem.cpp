/*
 * Holds the filesystem information in memory, answers questions about it and changes it there;
 * nothing here writes it back to the player. Links are reached through BlockRecord, which checks
 * the number and finds block n at index n - 1. Searches of the free chain go through TChainWalker,
 * so a damaged chain ends in a TFilesystemError. AllocFileBlock and FreeFileBlock move a block
 * between the free chain and another, and keep both link directions in step; the FirstBlock of an
 * entry is left to the caller.
 */
#include "player/Filesystem.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <span>
#include <utility>

#include "common/TraceLog.h"
#include "player/ChainWalker.h"
#include "player/PageRead.h"
#include "player/PageSource.h"

namespace voq {

std::string WithoutDamagePrefix(std::string_view message) {
  if (message.starts_with(DamagePrefix)) message.remove_prefix(DamagePrefix.size());
  return std::string(message);
}

namespace {

bool IsBlockNumber(std::int32_t block) { return block >= 1 && block <= BlockCount; }

}  // namespace

TVoqFilesystem::TVoqFilesystem(TPageSource& pages) {
  // The struct is exactly InfoSize bytes, 64 pages of 512, so the pages are read straight into it.
  auto* bytes = reinterpret_cast<std::uint8_t*>(&Information);
  const TPagesRead read =
      ReadFlashPages(pages, FilesystemChip, 0, InfoSize, std::span(bytes, sizeof Information), InfoPageSize);
  if (ImageFault(read.Fault)) {
    throw TFilesystemError("Could not read the filesystem information: " +
                           PageFaultText(read.Fault, "page " + std::to_string(read.Page) + " of block 0"));
  }
  if (read.Fault != TPageFault::None) {
    throw TFilesystemError("Could not read the filesystem information from the player " +
                           std::string(PlayerFaultReason(read.Fault)));
  }
  // Must run exactly once, and before any link is used: a second swap would bring the flash order
  // back, and NoBlock would read as 0xFFEF.
  SwapFilesystemWords(Information);
}

TVoqFilesystem::TVoqFilesystem(const TFilesystemInfo& info) noexcept : Information(info) {}

TFileEntry& TVoqFilesystem::GetFileEntry(std::int32_t slot) {
  return const_cast<TFileEntry&>(std::as_const(*this).GetFileEntry(slot));
}

const TFileEntry& TVoqFilesystem::GetFileEntry(std::int32_t slot) const {
  if (slot < 0 || slot >= SlotCount) {
    throw std::out_of_range("song slot " + std::to_string(slot) + " outside 0 to " + std::to_string(SlotCount - 1));
  }
  return Information.Entries[static_cast<std::size_t>(slot)];
}

const TBlockLink& TVoqFilesystem::BlockRecord(std::int32_t block) const {
  if (!IsBlockNumber(block)) {
    throw std::out_of_range("block number " + std::to_string(block) + " outside 1 to " + std::to_string(BlockCount));
  }
  return Information.Blocks[static_cast<std::size_t>(block - 1)];
}

// Only NoBlock becomes -1. AbsentBlock comes back as 65535, which TChainWalker refuses as out of
// range.
std::int32_t TVoqFilesystem::GetSuccessorBlock(std::int32_t block) const {
  const std::uint16_t successor = BlockRecord(block).Successor;
  return successor == NoBlock ? -1 : successor;
}

std::int32_t TVoqFilesystem::GetFreeMemory() const {
  TChainWalker walker(*this, "the chain of free blocks");
  walker.Start(ChainStart(Information.FreeListHead));
  // Finish counts the block Start stood on too: three free blocks give 3 * 33792 = 101376 bytes.
  return walker.Finish() * BlockSize;
}

std::int32_t TVoqFilesystem::GetTotalMemory() const {
  std::int32_t count = 0;
  for (const TBlockLink& record : Information.Blocks) {
    if (record.Successor != AbsentBlock) ++count;
  }
  return count * BlockSize;
}

TBlockLink& TVoqFilesystem::MutableBlockRecord(std::int32_t block) {
  return const_cast<TBlockLink&>(BlockRecord(block));
}

// Walks the chain from its head, so the cost grows with the number of free blocks. Damage behind a
// match goes unnoticed; without a match the whole chain is checked.
bool TVoqFilesystem::IsFree(std::int32_t block) const {
  TChainWalker walker(*this, "the chain of free blocks");
  for (std::int32_t free = walker.Start(ChainStart(Information.FreeListHead)); free != -1; free = walker.Next()) {
    if (free == block) return true;
  }
  return false;
}

void TVoqFilesystem::CheckInUse(std::int32_t block, const char* operation) const {
  const auto refuse = [&](const std::string& why) {
    throw std::invalid_argument(std::string("TVoqFilesystem.") + operation + ": block " +
                                std::to_string(block) + why);
  };
  // Comes before BlockRecord, which would answer a bad number with std::out_of_range instead of
  // std::invalid_argument.
  if (!IsBlockNumber(block)) refuse(" lies outside 1 to " + std::to_string(BlockCount));
  if (BlockRecord(block).Successor == AbsentBlock) refuse(" is absent");
  if (IsFree(block)) refuse(" is free");
}

std::int32_t TVoqFilesystem::AllocFileBlock(std::int32_t predecessor) {
  if (predecessor != -1) CheckInUse(predecessor, "AllocFileBlock");
  std::int32_t block = -1;
  if (Information.FreeListHead != NoBlock) {
    // The walker checks the head before it is handed out.
    block = TChainWalker(*this, "the chain of free blocks").Start(Information.FreeListHead);
    TBlockLink& taken = MutableBlockRecord(block);
    // The head moves on while taken still holds its free-chain successor; the lines below
    // overwrite that link.
    Information.FreeListHead = taken.Successor;
    if (Information.FreeListHead != NoBlock) MutableBlockRecord(Information.FreeListHead).Predecessor = NoBlock;

    // With a free chain 9, 12 and a song 5, 6, a call with predecessor 5 leaves the song as 5, 9,
    // 6 and the free chain at 12. With -1 both links of the block become NoBlock.
    const std::uint16_t following = predecessor == -1 ? NoBlock : BlockRecord(predecessor).Successor;
    if (following != NoBlock) MutableBlockRecord(following).Predecessor = static_cast<std::uint16_t>(block);
    taken.Successor = following;
    taken.Predecessor = predecessor == -1 ? NoBlock : static_cast<std::uint16_t>(predecessor);
    if (predecessor != -1) MutableBlockRecord(predecessor).Successor = static_cast<std::uint16_t>(block);
  }
  if (LogEnabled()) LogMessage("TVoqFilesystem.AllocFileBlock: Allocated block " + std::to_string(block));
  return block;
}

void TVoqFilesystem::FreeFileBlock(std::int32_t block) {
  CheckInUse(block, "FreeFileBlock");
  TBlockLink& freed = MutableBlockRecord(block);
  // The neighbours are joined before the block's own links are overwritten: freeing 9 from 5, 9, 6
  // leaves 5, 6. A first or last block has only one neighbour to mend.
  if (freed.Successor != NoBlock) MutableBlockRecord(freed.Successor).Predecessor = freed.Predecessor;
  if (freed.Predecessor != NoBlock) MutableBlockRecord(freed.Predecessor).Successor = freed.Successor;

  if (Information.FreeListHead != NoBlock) MutableBlockRecord(Information.FreeListHead).Predecessor = static_cast<std::uint16_t>(block);
  freed.Successor = Information.FreeListHead;
  freed.Predecessor = NoBlock;
  Information.FreeListHead = static_cast<std::uint16_t>(block);
  if (LogEnabled()) LogMessage("TVoqFilesystem.FreeFileBlock: Freed block " + std::to_string(block));
}

TFileEntry* TVoqFilesystem::AllocFileEntry(const TDateTime& now) {
  const auto empty = std::find_if(Information.Entries.begin(), Information.Entries.end(),
                                  [](const TFileEntry& entry) { return entry.FileId == EmptySlotId; });
  if (empty == Information.Entries.end()) return nullptr;

  std::bitset<65536> used;
  // With every slot empty, -1 makes the first number 0. A highest number of 254 leads to 255, the
  // empty marker, so 256 is taken; 65535 wraps round to 0. At most 59 numbers are in use here, so
  // the search ends.
  std::int32_t highest = -1;
  for (const TFileEntry& entry : Information.Entries) {
    if (entry.FileId == EmptySlotId) continue;
    used.set(entry.FileId);
    highest = std::max<std::int32_t>(highest, entry.FileId);
  }
  // One more than the highest number; where that is the empty marker or in
  // use (after 254, after 65535), the next number that is neither.
  auto id = static_cast<std::uint16_t>(highest + 1);
  while (id == EmptySlotId || used.test(id)) ++id;

  TFileEntry& entry = *empty;
  std::memset(&entry, 0, sizeof entry);
  entry.FileId = id;
  // The zero left by memset would not mean "none": ChainStart turns it into block 0, which the
  // walker refuses.
  entry.FirstBlock = NoBlock;
  entry.Reserved = 0xFFFF;
  SetEntryTimestamp(entry, now);
  if (LogEnabled()) {
    LogMessage("TVoqFilesystem.AllocFileEntry: Allocated file entry " +
               std::to_string(empty - Information.Entries.begin()));
  }
  return &entry;
}

}  // namespace voq
