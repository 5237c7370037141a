#include "player/VOQObjs.h"

#include <bitset>
#include <string>
#include <utility>

#include "player/VOQUtils.h"

namespace voq {

namespace {

bool IsBlockNumber(std::int32_t block) { return block >= 1 && block <= BlockCount; }

std::int32_t ChainStart(std::uint16_t stored) { return stored == NoBlock ? -1 : stored; }

}  // namespace

TVoqFilesystem::TVoqFilesystem(TVoqLink& link) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(&Image);
  if (!ReadFlashPages(link, 0, 0, InfoSize, std::span(bytes, sizeof Image), InfoPageSize)) {
    throw TFilesystemError("Could not read the filesystem information from the player");
  }
  SwapFilesystemWords(Image);
}

TVoqFilesystem::TVoqFilesystem(const TFilesystemInfo& info) noexcept : Image(info) {}

TFileEntry& TVoqFilesystem::GetFileEntry(std::int32_t slot) {
  return const_cast<TFileEntry&>(std::as_const(*this).GetFileEntry(slot));
}

const TFileEntry& TVoqFilesystem::GetFileEntry(std::int32_t slot) const {
  if (slot < 0 || slot >= SlotCount) {
    throw std::out_of_range("song slot " + std::to_string(slot) + " outside 0 to 59");
  }
  return Image.Entries[static_cast<std::size_t>(slot)];
}

const TBlockLink& TVoqFilesystem::Link(std::int32_t block) const {
  if (!IsBlockNumber(block)) {
    throw std::out_of_range("block number " + std::to_string(block) + " outside 1 to 4096");
  }
  return Image.Blocks[static_cast<std::size_t>(block - 1)];
}

std::int32_t TVoqFilesystem::GetSuccessorBlock(std::int32_t block) const {
  const std::uint16_t successor = Link(block).Successor;
  return successor == NoBlock ? -1 : successor;
}

std::int32_t TVoqFilesystem::GetFreeMemory() const {
  // A damaged table must neither hang the walk nor lead it outside the table:
  // every block is checked, and none may come twice.
  std::bitset<BlockCount + 1> seen;
  std::int32_t count = 0;
  for (std::int32_t block = ChainStart(Image.FreeListHead); block != -1;
       block = GetSuccessorBlock(block)) {
    if (!IsBlockNumber(block)) {
      throw TFilesystemError("Damaged filesystem information: the chain of free blocks " +
                             std::string(count == 0 ? "starts at" : "leads to") + " block " +
                             std::to_string(block));
    }
    if (seen.test(static_cast<std::size_t>(block))) {
      throw TFilesystemError("Damaged filesystem information: the chain of free blocks returns to block " +
                             std::to_string(block));
    }
    if (Link(block).Successor == AbsentBlock) {
      throw TFilesystemError("Damaged filesystem information: the chain of free blocks leads to block " +
                             std::to_string(block) + ", which the player does not have");
    }
    seen.set(static_cast<std::size_t>(block));
    ++count;
  }
  return count * BlockSize;
}

std::int32_t TVoqFilesystem::GetTotalMemory() const {
  std::int32_t count = 0;
  for (const TBlockLink& link : Image.Blocks) {
    if (link.Successor != AbsentBlock) ++count;
  }
  return count * BlockSize;
}

}  // namespace voq
