/*
 * Walks chains of the block table with a check at each step, and collects the blocks of a song's
 * chain that way. Start and Next pass the block they reach to Accept, which throws on damage or
 * else makes it the current block. Start has to come first, as Next gives -1 without it.
 * SongBlocks and BlocksInUse catch the error and hand back the blocks reached before it.
 */
#include "player/ChainWalker.h"

#include <algorithm>

namespace voq {

TChainWalker::TChainWalker(const TVoqFilesystem& filesystem, std::string_view chainName,
                           std::int32_t lastBlock)
    : Filesystem(filesystem), ChainName(chainName), LastBlock(lastBlock) {}

std::int32_t TChainWalker::Start(std::int32_t first) {
  Current = -1;
  Walked = 0;
  Seen.reset();
  return Accept(first);
}

std::int32_t TChainWalker::Next() {
  if (Current == -1) return -1;
  const std::int32_t successor = Filesystem.GetSuccessorBlock(Current);
  // At the chain's end the walker stays on its last block, so that a block
  // linked in after it later is found by the following Next.
  return successor == -1 ? -1 : Accept(successor);
}

std::int32_t TChainWalker::Finish() {
  while (Next() != -1) {
  }
  return Walked;
}

// The range check has to come first: BlockRecord would throw std::out_of_range instead of
// TFilesystemError. A chain 5, 7, 5 is refused at its third step, with Walked at 2.
std::int32_t TChainWalker::Accept(std::int32_t block) {
  if (block != -1) {
    const auto refuseBlock = [&](const char* why) {
      Refuse((Walked == 0 ? " starts at block " : " leads to block ") + std::to_string(block) + why);
    };
    if (block < 1 || block > LastBlock) refuseBlock("");
    if (Filesystem.BlockRecord(block).Successor == AbsentBlock) refuseBlock(", which the player does not have");
    if (Seen.test(static_cast<std::size_t>(block))) Refuse(" returns to block " + std::to_string(block));
    Seen.set(static_cast<std::size_t>(block));
    ++Walked;
  }
  Current = block;
  return block;
}

void TChainWalker::Refuse(const std::string& what) const {
  throw TFilesystemError(std::string(DamagePrefix) + std::string(ChainName) + what);
}

std::vector<std::int32_t> SongBlocks(const TVoqFilesystem& filesystem, std::int32_t slot,
                                     std::vector<std::string>& damage) {
  std::vector<std::int32_t> blocks;
  const TFileEntry& entry = filesystem.GetFileEntry(slot);
  if (entry.FileId == EmptySlotId) return blocks;
  // The blocks the size needs; erased flash reads a size of 0xFFFFFFFF.
  const std::int64_t needed =
      std::min<std::int64_t>((std::int64_t{entry.FileSize} + BlockSize - 1) / BlockSize, BlockCount);
  // Held in a variable because the walker keeps only a view of it.
  const std::string chainName = "the chain of blocks of slot " + std::to_string(slot);
  TChainWalker chain(filesystem, chainName);
  try {
    for (std::int32_t block = needed > 0 ? chain.Start(ChainStart(entry.FirstBlock)) : -1; block != -1;) {
      blocks.push_back(block);
      // Stopping before Next means that damage past the blocks needed is not reported.
      if (chain.Count() >= needed) break;
      block = chain.Next();
    }
  } catch (const TFilesystemError& error) {
    damage.push_back(WithoutDamagePrefix(error.what()));
  }
  return blocks;
}

std::vector<std::int32_t> BlocksInUse(const TVoqFilesystem& filesystem, std::int32_t slot,
                                      std::vector<std::string>& damage) {
  std::vector<std::int32_t> blocks;
  const TFileEntry& entry = filesystem.GetFileEntry(slot);
  if (entry.FileId == EmptySlotId) return blocks;
  const std::string chainName = "the chain of blocks of slot " + std::to_string(slot);
  TChainWalker chain(filesystem, chainName);
  try {
    // No size limit here, so damage anywhere along the chain is reported.
    for (std::int32_t block = chain.Start(ChainStart(entry.FirstBlock)); block != -1; block = chain.Next()) {
      blocks.push_back(block);
    }
  } catch (const TFilesystemError& error) {
    damage.push_back(WithoutDamagePrefix(error.what()));
  }
  return blocks;
}

}  // namespace voq
