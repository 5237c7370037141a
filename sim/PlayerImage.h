#pragma once
// Lays out a player's contents in its flash chips the way the player keeps
// them: the filesystem information in the first 512 bytes of the 64 pages of
// block 0 on chip 0 (big-endian words in flash order), and each song's bytes
// in the pages of the blocks of its chain. Used to build images for the
// virtual player, in the tests and by the simulator tool.

#include <cstdint>
#include <span>
#include <vector>

#include "player/FilesystemLayout.h"
#include "sim/FlashChips.h"

namespace voq::sim {

// Filesystem information (in the PC's byte order) of a player with
// chipsPresent chips and no song: every slot empty, every block of a present
// chip in the free chain in number order, the other blocks absent. Block 4096
// would lie past chip 7 and is always absent. With blocksPresent, only blocks
// 1 to blocksPresent are there (a player, or a test, that spares the rest).
TFilesystemInfo EmptyFilesystem(std::uint8_t chipsPresent = MaxChips,
                                std::int32_t blocksPresent = BlockCount);

// The number of blocks after block 0 that chips 0 to chipsPresent - 1 hold.
std::int32_t BlocksOnChips(std::uint8_t chipsPresent) noexcept;

// Links blocks into one chain in the order given (both directions).
void LinkChain(TFilesystemInfo& info, std::span<const std::int32_t> blocks);

// The blocks of the free chain, head first.
std::vector<std::int32_t> FreeBlocks(const TFilesystemInfo& info);

// Makes blocks the free chain, in that order.
void SetFreeChain(TFilesystemInfo& info, std::span<const std::int32_t> blocks);

// Takes count blocks from the head of the free chain and returns them in
// chain order, linked into a chain of their own. Throws std::length_error
// when the free chain is shorter.
std::vector<std::int32_t> TakeFreeBlocks(TFilesystemInfo& info, std::size_t count);

// Stores the filesystem information into chip 0, block 0, in flash order.
void StoreFilesystemInfo(TFlashChips& chips, const TFilesystemInfo& info);

// Reads the filesystem information back from chip 0, block 0, in PC order.
TFilesystemInfo LoadFilesystemInfo(const TFlashChips& chips);

// Stores a song's bytes into the pages of the blocks of its chain; the rest
// of the last page is left erased.
void StoreSongData(TFlashChips& chips, std::span<const std::int32_t> chain,
                   std::span<const std::uint8_t> bytes);

}  // namespace voq::sim
