#pragma once
// The player's filesystem information held in memory for one command, and
// the song streams that read (and write) songs through it.

#include <bitset>
#include <cstdint>
#include <span>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "link/VOQLowLevel.h"
#include "player/VOQTypes.h"
#include "player/VOQUtils.h"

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
  // TFilesystemError, naming the reason, when the player does not deliver a
  // page or is seen to be gone.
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

  // Takes the first block of the free chain and links it in after
  // predecessor (a block in use), or makes it a chain of its own when
  // predecessor is -1. Returns the block, or -1 when no block is free.
  // Throws std::invalid_argument for a predecessor that is not a block in use.
  std::int32_t AllocFileBlock(std::int32_t predecessor);
  // Takes a block in use out of its chain and puts it at the head of the free
  // chain. Entries are not changed: freeing a song's first block is the
  // caller's to record. Throws std::invalid_argument for a block that is not
  // in use.
  void FreeFileBlock(std::int32_t block);
  // Claims the first empty slot for a new song: every byte zero, a file number
  // that no other slot uses (never EmptySlotId), no block, Reserved 0xFFFF
  // and the timestamp now. Nothing when every slot is occupied.
  TFileEntry* AllocFileEntry(const TDateTime& now = CurrentDateTime());

  const TFilesystemInfo& Info() const noexcept { return Image; }
  const TBlockLink& Link(std::int32_t block) const;

 private:
  TBlockLink& MutableLink(std::int32_t block);
  // True when block lies in the free chain (which is checked on the way).
  bool IsFree(std::int32_t block) const;
  void CheckInUse(std::int32_t block, const char* operation) const;

  TFilesystemInfo Image{};
};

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
  // Opens the song of a slot (0 to 59), or a new song in the first empty
  // slot for NewSong (TFilesystemError when there is none). Nothing is read
  // from the player.
  TVoqStream(TVoqLink& link, TVoqFilesystem& filesystem, std::int32_t slot);
  static constexpr std::int32_t NewSong = -1;

  TVoqStream(const TVoqStream&) = delete;
  TVoqStream& operator=(const TVoqStream&) = delete;

  // Reads up to buffer.size() bytes from the position and returns how many
  // came (fewer only at the end of the song). Throws TStreamError when the
  // player does not deliver a page and TFilesystemError when the song's chain
  // is damaged; the position then stays where it was.
  std::int32_t Read(std::span<std::uint8_t> buffer);
  // Programs the bytes into the song's pages from the position on, growing
  // the chain where it ends, and returns how many were written: fewer when
  // the player has no free block left. Throws TStreamError when a page cannot
  // be read for a partial piece or its programming fails. The size is not
  // changed: the next Seek or size query extends it to the position.
  std::int32_t Write(std::span<const std::uint8_t> buffer);

  // Moves the position and returns it. A position beyond the end, the one the
  // stream stands on (after a Write past the end) or the new one, extends the
  // song to it. When the player lacks the blocks for that, SetSize's error
  // comes through and the position stays where it was.
  std::int32_t Seek(std::int32_t offset, std::uint16_t origin);
  // The song's size, through Seek: a position beyond the end extends the song.
  std::int64_t Size();
  // Fits the chain to newSize bytes (freeing the blocks past the last one
  // needed, in chain order) and records the size. When the player lacks the
  // free blocks to grow, nothing changes and TFilesystemError is thrown.
  void SetSize(std::int32_t newSize);

  // The number of blocks in the song's chain, up to most, walked in memory:
  // nothing is read from the player. Throws TFilesystemError when the chain
  // is damaged within those blocks; what lies beyond them is not looked at.
  std::int32_t CountBlocks(std::int32_t most) const;

  // Asks the player once more for its status (one exchange when it
  // answers), so that pages read since the last keep-alive poll are known to
  // have come from it. Throws TStreamError when it stopped answering or went
  // away.
  void ConfirmPlayerPresent();

  std::int32_t Position() const noexcept { return CurrentPosition; }
  TFileEntry& Entry() const noexcept { return SongEntry; }

 private:
  void ReadPage(std::int32_t block, std::int32_t page, std::span<std::uint8_t> destination);
  void ProgramPage(std::int32_t block, std::int32_t page, std::span<const std::uint8_t> source);
  TChainWalker SongChain() const;
  // Moves chain on to the following block of the song, linking in a free
  // block where the chain ends; -1 when none is free.
  std::int32_t NextOrNewBlock(TChainWalker& chain);
  // Block k of the song (counted from 0), growing the chain to reach it.
  std::int32_t ReachBlock(TChainWalker& chain, std::int32_t k);

  TVoqLink& Link;
  TVoqFilesystem& Filesystem;
  TFileEntry& SongEntry;
  std::int32_t CurrentPosition = 0;
};

}  // namespace voq
