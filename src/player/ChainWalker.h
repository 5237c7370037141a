#pragma once
// A checked walk along one chain of the block table.

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "player/Filesystem.h"
#include "player/FilesystemLayout.h"

namespace voq {

// Follows one chain of the block table block by block, and refuses (with a
// TFilesystemError) what damaged contents would otherwise make of the walk: a
// block number outside the usable blocks, an absent block, a block met twice.
// A walk so checked can never leave the table or go round for ever.
class TChainWalker {
 public:
  // chainName (a text that outlives the walker) names the chain in error
  // messages ("the chain of free blocks");
  // blocks above lastBlock are refused as well.
  TChainWalker(const TVoqFilesystem& filesystem, std::string_view chainName,
               std::int32_t lastBlock = BlockCount);

  // Starts at first (a block number, or -1 for an empty chain) and returns it.
  std::int32_t Start(std::int32_t first);
  // Moves on to the successor of the current block and returns it; -1 at the
  // end of the chain.
  std::int32_t Next();
  // Walks on to the end of the chain and returns the number of blocks walked.
  std::int32_t Finish();
  // The number of blocks walked so far.
  std::int32_t Count() const noexcept { return Walked; }
  // The block the walk stands on: the last one at the chain's end.
  std::int32_t Block() const noexcept { return Current; }

 private:
  std::int32_t Accept(std::int32_t block);
  [[noreturn]] void Refuse(const std::string& what) const;

  const TVoqFilesystem& Filesystem;
  std::string_view ChainName;
  std::int32_t LastBlock;
  std::int32_t Current = -1;
  std::int32_t Walked = 0;
  std::bitset<BlockCount + 1> Seen;
};

// The blocks of the song in slot, in its order, as far as its size needs
// them (an empty slot has none). A chain that does not hold together gives
// the blocks up to the damage, which is added to damage (without
// DamagePrefix).
std::vector<std::int32_t> SongBlocks(const TVoqFilesystem& filesystem, std::int32_t slot,
                                     std::vector<std::string>& damage);

// The blocks the song in slot holds in use: its chain from its first block
// to the chain's end, those past its size among them (an empty slot has
// none), as far as the chain holds together. The one rule of a block in use
// for the map and recover: a block a listed song's chain leads to is that
// song's, never free for another. A chain that does not hold together gives
// the blocks up to the damage, which is added to damage (without
// DamagePrefix).
std::vector<std::int32_t> BlocksInUse(const TVoqFilesystem& filesystem, std::int32_t slot,
                                      std::vector<std::string>& damage);

}  // namespace voq
