#pragma once
// The player's filesystem information held in memory for one command, and
// the song streams that read (and write) songs through it.

#include <bitset>
#include <cstdint>
#include <span>
#include <memory>
#include <stdexcept>
#include <string>

#include "link/VOQLowLevel.h"
#include "player/VOQTypes.h"

namespace voq {

// The filesystem information could not be read, or what was read does not
// hold together (a chain that leaves the block table, loops or meets an
// absent block).
class TFilesystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TVoqFilesystem {
 public:
  // Reads the filesystem information from the player (chip 0, the first 512
  // bytes of pages 0 to 63) and converts it to the PC's byte order. Throws
  // TFilesystemError when the player does not deliver a page.
  explicit TVoqFilesystem(TVoqLink& link);
  // Takes filesystem information that is already in the PC's byte order.
  explicit TVoqFilesystem(const TFilesystemInfo& info) noexcept;

  TVoqFilesystem(const TVoqFilesystem&) = delete;
  TVoqFilesystem& operator=(const TVoqFilesystem&) = delete;

  // The entry of a slot, 0 to 59 (std::out_of_range otherwise). The reference
  // stays valid as long as this object.
  TFileEntry& GetFileEntry(std::int32_t slot);
  const TFileEntry& GetFileEntry(std::int32_t slot) const;

  // The block that follows block (1 to 4096, std::out_of_range otherwise) in
  // its chain; -1 at the end of the chain. An absent block gives 65535.
  std::int32_t GetSuccessorBlock(std::int32_t block) const;

  // Bytes in the free chain; TFilesystemError when the chain is damaged.
  std::int32_t GetFreeMemory() const;
  // Bytes in all the blocks the player has.
  std::int32_t GetTotalMemory() const;

  const TFilesystemInfo& Info() const noexcept { return Image; }
  const TBlockLink& Link(std::int32_t block) const;

 private:
  TFilesystemInfo Image{};
};

// Follows one chain of the block table block by block, and refuses (with a
// TFilesystemError) what damaged contents would otherwise make of the walk: a
// block number outside the usable blocks, an absent block, a block met twice.
// A walk so checked can never leave the table or go round for ever.
class TChainWalker {
 public:
  // chainName names the chain in error messages ("the chain of free blocks");
  // blocks above lastBlock are refused as well.
  TChainWalker(const TVoqFilesystem& filesystem, std::string chainName,
               std::int32_t lastBlock = BlockCount);

  // Starts at first (a block number, or -1 for an empty chain) and returns it.
  std::int32_t Start(std::int32_t first);
  // Moves on to the successor of the current block and returns it; -1 at the
  // end of the chain.
  std::int32_t Next();
  // The number of blocks walked so far.
  std::int32_t Count() const noexcept { return Walked; }

 private:
  std::int32_t Accept(std::int32_t block);
  [[noreturn]] void Refuse(const std::string& what) const;

  const TVoqFilesystem& Filesystem;
  std::string ChainName;
  std::int32_t LastBlock;
  std::int32_t Current = -1;
  std::int32_t Walked = 0;
  std::bitset<BlockCount + 1> Seen;
};

// A transfer from the player failed.
class TStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Seek origins.
inline constexpr std::uint16_t SeekFromBeginning = 0;
inline constexpr std::uint16_t SeekFromCurrent = 1;
inline constexpr std::uint16_t SeekFromEnd = 2;

// One song on the player as a byte stream: the pages of the blocks of its
// chain, in chain order. The stream refers to the filesystem object and to
// one entry inside it and owns neither; it reads FirstBlock and FileSize from
// the entry at every operation.
class TVoqStream {
 public:
  // Opens the song of a slot (0 to 59). Nothing is read from the player.
  TVoqStream(TVoqLink& link, TVoqFilesystem& filesystem, std::int32_t slot);

  TVoqStream(const TVoqStream&) = delete;
  TVoqStream& operator=(const TVoqStream&) = delete;

  // Reads up to buffer.size() bytes from the position and returns how many
  // came (fewer only at the end of the song). Throws TStreamError when the
  // player does not deliver a page and TFilesystemError when the song's chain
  // is damaged; the position then stays where it was.
  std::int32_t Read(std::span<std::uint8_t> buffer);
  std::int32_t Write(std::span<const std::uint8_t> buffer);

  // Moves the position and returns it; a position beyond the end extends the
  // song to it.
  std::int32_t Seek(std::int32_t offset, std::uint16_t origin);
  // The song's size, through Seek: a position beyond the end extends the song.
  std::int64_t Size();
  void SetSize(std::int32_t newSize);

  std::int32_t Position() const noexcept { return CurrentPosition; }
  TFileEntry& Entry() const noexcept { return SongEntry; }

 private:
  void ReadPage(std::int32_t block, std::int32_t page, std::span<std::uint8_t> destination);

  TVoqLink& Link;
  TVoqFilesystem& Filesystem;
  TFileEntry& SongEntry;
  std::int32_t CurrentPosition = 0;
};

}  // namespace voq
