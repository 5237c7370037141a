/*
 * Replays deletions, additions and other steps on a laid-out player. TPlayerLife works on two
 * things at once: page bytes go straight into the chips, while slots and block chains change only
 * in the filesystem information held in memory. Store must therefore come last, or block 0 would
 * not match the pages. LiveThrough keeps that order.
 */
#include "PlayerLife.h"

#include <algorithm>

#include "MadeUpBytes.h"
#include "MakeImage.h"
#include "sim/PlayerImage.h"

namespace voq::sim {

namespace {

void ErasePage(TFlashChips& chips, std::int32_t block, std::int32_t page) {
  TPage erased;
  erased.fill(0xFF);
  const TFlashPageAddress where = LocateBlockPage(block, page);
  chips.Store(where.Chip, where.Page, erased);
}

}  // namespace

TPlayerLife::TPlayerLife(TFlashChips& chips) : Chips(chips) { Filesystem.emplace(LoadFilesystemInfo(chips)); }

void TPlayerLife::DeleteSong(std::int32_t slot) {
  TFileEntry& entry = Filesystem->GetFileEntry(slot);
  if (entry.FileId == EmptySlotId) throw TLifeError("slot " + std::to_string(slot) + " holds no song to delete");
  std::vector<std::int32_t> chain;
  // The whole chain is gathered before anything is freed, since freeing relinks the blocks the
  // walk follows. The size limit ends the walk if the chain runs in a circle.
  for (std::int32_t block = ChainStart(entry.FirstBlock); block != -1 && chain.size() < BlockCount;
       block = Filesystem->GetSuccessorBlock(block)) {
    chain.push_back(block);
  }
  for (const std::int32_t block : chain) Filesystem->FreeFileBlock(block);
  entry.FileId = EmptySlotId;
}

std::int32_t TPlayerLife::AddSong(const TSongFile& song) {
  // Both checks, for blocks and for a slot, come before the first allocation, so a refused song
  // leaves the player unchanged.
  const std::int32_t needed = BlocksNeeded(song, FreeBlocks(Info()).size(), "");
  const auto& entries = Info().Entries;
  const auto empty = std::ranges::find(entries, EmptySlotId, &TFileEntry::FileId);
  if (empty == entries.end())
    throw TPlayerFullError("'" + song.Name + "' finds no empty slot: the player holds " + std::to_string(SlotCount) +
                           " songs");
  const auto slot = static_cast<std::int32_t>(empty - entries.begin());
  TFileEntry& entry = *Filesystem->AllocFileEntry();
  std::vector<std::int32_t> chain;
  for (std::int32_t taken = 0, last = -1; taken < needed; ++taken) {
    // Each call gets the block taken before it, or -1 for the first, so the chain grows at its
    // end.
    last = Filesystem->AllocFileBlock(last);
    chain.push_back(last);
    // A block is erased whole before it is written.
    for (std::int32_t page = 0; page < PagesPerBlock; ++page) ErasePage(Chips, last, page);
  }
  // The entry is replaced whole, so the file number just allocated is passed back in. A song that
  // needs no blocks gets first block -1.
  entry = SongEntry(song, entry.FileId, chain.empty() ? -1 : chain.front());
  StoreSongData(Chips, chain, song.Bytes);
  return slot;
}

void TPlayerLife::LeaveOldData(std::int32_t blocks) {
  const std::vector<std::int32_t> free = FreeBlocks(Info());
  // A negative count becomes a huge unsigned number here and is refused as well.
  if (static_cast<std::size_t>(blocks) > free.size())
    throw TLifeError("--old-data " + std::to_string(blocks) + " asks for more blocks than the " +
                     std::to_string(free.size()) + " that are free");
  // With 5, 9, 2, 7 free and two blocks asked for, 2 and 7 are filled. They are at the end of the
  // chain, so added songs reach them last.
  for (auto block = free.end() - blocks; block != free.end(); ++block) {
    TMadeUpBytes made(static_cast<std::uint64_t>(*block));
    for (std::int32_t page = 0; page < PagesPerBlock; ++page) {
      TPage bytes;
      // Never 0xFF: no frame of an MP3 stream can start anywhere.
      for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(made.Next() % 0xFF);
      const TFlashPageAddress where = LocateBlockPage(*block, page);
      Chips.Store(where.Chip, where.Page, bytes);
    }
  }
}

void TPlayerLife::ShuffleFreeChain(std::uint64_t seed) {
  std::vector<std::int32_t> free = FreeBlocks(Info());
  TMadeUpBytes made(seed);
  // Swaps each place, from the last down, with one drawn from those not yet settled; a chain of 0
  // or 1 blocks stays as it is.
  for (std::size_t left = free.size(); left > 1; --left) std::swap(free[left - 1], free[made.Below(left)]);
  // This must be a copy: emplace destroys the old filesystem, and the information Info() refers
  // to, before it builds the new one.
  TFilesystemInfo info = Info();
  SetFreeChain(info, free);
  Filesystem.emplace(info);
}

void TPlayerLife::Store() { StoreFilesystemInfo(Chips, Info()); }

void LiveThrough(TFlashChips& chips, std::span<const TLifeStep> steps) {
  // Without steps, block 0 is neither read nor rewritten.
  if (steps.empty()) return;
  TPlayerLife life(chips);
  for (const TLifeStep& step : steps) {
    if (const auto* deleted = std::get_if<TDeleteSong>(&step)) life.DeleteSong(deleted->Slot);
    if (const auto* added = std::get_if<TAddSong>(&step)) life.AddSong(ReadSongFile(added->Path));
    if (const auto* old = std::get_if<TOldData>(&step)) life.LeaveOldData(old->Blocks);
    if (const auto* shuffle = std::get_if<TShuffleFree>(&step)) life.ShuffleFreeChain(shuffle->Seed);
  }
  // A step that throws skips this, leaving block 0 as it was although earlier steps may have
  // changed pages.
  life.Store();
}

}  // namespace voq::sim
