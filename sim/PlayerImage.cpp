/*
 * Builds the filesystem information of a simulated player, moves it to and from flash pages, and
 * writes song data. Blocks form doubly linked chains inside TFilesystemInfo: FreeListHead starts
 * the free one, and TakeFreeBlocks cuts a song's chain from its front. The chips change only in
 * StoreFilesystemInfo and StoreSongData, which the caller runs separately.
 */
#include "sim/PlayerImage.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "player/FilesystemLayout.h"

namespace voq::sim {

namespace {

// Blocks are numbered from 1, so block 1 is at index 0; block 0 wraps to a huge index and makes
// at() throw.
TBlockLink& LinkOf(TFilesystemInfo& info, std::int32_t block) {
  return info.Blocks.at(static_cast<std::size_t>(block - 1));
}

std::uint16_t AsLink(std::int32_t block) { return static_cast<std::uint16_t>(block); }

}  // namespace

std::int32_t BlocksOnChips(std::uint8_t chipsPresent) noexcept {
  constexpr std::int32_t BlocksPerChip = PagesPerChip / PagesPerBlock;
  // Block 0 holds the filesystem information and is not counted: eight chips of 512 blocks give
  // 4095.
  return chipsPresent == 0 ? 0 : chipsPresent * BlocksPerChip - 1;
}

TFilesystemInfo EmptyFilesystem(std::uint8_t chipsPresent, std::int32_t blocksPresent) {
  TFilesystemInfo info{};
  for (TFileEntry& entry : info.Entries) entry.FileId = EmptySlotId;
  std::vector<std::int32_t> present;
  for (std::int32_t block = 1; block <= BlockCount; ++block) {
    if (block <= blocksPresent && LocateBlockPage(block, PagesPerBlock - 1).Chip < chipsPresent) {
      present.push_back(block);
    } else {
      LinkOf(info, block) = {AbsentBlock, AbsentBlock};
    }
  }
  SetFreeChain(info, present);
  return info;
}

// For {3000, 20}, block 3000 gets successor 20 and block 20 gets predecessor 3000, with NoBlock at
// both outer ends.
void LinkChain(TFilesystemInfo& info, std::span<const std::int32_t> blocks) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    TBlockLink& link = LinkOf(info, blocks[i]);
    link.Predecessor = i == 0 ? NoBlock : AsLink(blocks[i - 1]);
    link.Successor = i + 1 == blocks.size() ? NoBlock : AsLink(blocks[i + 1]);
  }
}

std::vector<std::int32_t> FreeBlocks(const TFilesystemInfo& info) {
  std::vector<std::int32_t> blocks;
  // The limit on the count ends the walk when the links form a loop.
  for (std::uint16_t block = info.FreeListHead; block != NoBlock && blocks.size() < BlockCount;
       block = info.Blocks.at(static_cast<std::size_t>(block - 1)).Successor) {
    blocks.push_back(block);
  }
  return blocks;
}

// Blocks of the old chain that are left out keep their old links, so the caller must relink them.
void SetFreeChain(TFilesystemInfo& info, std::span<const std::int32_t> blocks) {
  info.FreeListHead = blocks.empty() ? NoBlock : AsLink(blocks.front());
  LinkChain(info, blocks);
}

std::vector<std::int32_t> TakeFreeBlocks(TFilesystemInfo& info, std::size_t count) {
  std::vector<std::int32_t> free = FreeBlocks(info);
  // Checked before any link changes, so info is untouched when this throws.
  if (free.size() < count) throw std::length_error("not enough free blocks on the player");
  std::vector<std::int32_t> taken(free.begin(), free.begin() + static_cast<std::ptrdiff_t>(count));
  // With 1, 2, 3 and 4 free and a count of 3, the head becomes 4, and 1, 2 and 3 then form a chain
  // of their own.
  SetFreeChain(info, std::span(free).subspan(count));
  LinkChain(info, taken);
  return taken;
}

void StoreFilesystemInfo(TFlashChips& chips, const TFilesystemInfo& info) {
  TFilesystemInfo flashOrder = info;
  SwapFilesystemWords(flashOrder);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&flashOrder);
  for (std::int32_t page = 0; page < PagesPerBlock; ++page) {
    TPage content;
    content.fill(0xFF);
    std::memcpy(content.data(), bytes + page * InfoPageSize, static_cast<std::size_t>(InfoPageSize));
    chips.Store(0, static_cast<std::uint16_t>(page), content);
  }
}

TFilesystemInfo LoadFilesystemInfo(const TFlashChips& chips) {
  TFilesystemInfo info;
  auto* bytes = reinterpret_cast<std::uint8_t*>(&info);
  for (std::int32_t page = 0; page < PagesPerBlock; ++page) {
    std::memcpy(bytes + page * InfoPageSize, chips.Page(0, static_cast<std::uint16_t>(page)).data(),
                static_cast<std::size_t>(InfoPageSize));
  }
  SwapFilesystemWords(info);
  return info;
}

void StoreSongData(TFlashChips& chips, std::span<const std::int32_t> chain,
                   std::span<const std::uint8_t> bytes) {
  const auto pageSize = static_cast<std::size_t>(FlashPageSize);
  if (bytes.size() > chain.size() * static_cast<std::size_t>(BlockSize)) {
    throw std::length_error("the chain is too short for the song");
  }
  for (std::size_t offset = 0, index = 0; offset < bytes.size(); offset += pageSize, ++index) {
    // Page 65 of the song, counted from 0, goes to page 1 of chain[1]; the order comes from chain
    // alone, not from the stored links.
    const auto block = chain[index / PagesPerBlock];
    const auto where = LocateBlockPage(block, static_cast<std::int32_t>(index % PagesPerBlock));
    TPage content;
    content.fill(0xFF);
    const auto piece = bytes.subspan(offset, std::min(pageSize, bytes.size() - offset));
    std::copy(piece.begin(), piece.end(), content.begin());
    chips.Store(where.Chip, where.Page, content);
  }
}

}  // namespace voq::sim
