#pragma once
// One song on the player as a byte stream.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "player/ChainWalker.h"
#include "player/Filesystem.h"
#include "player/FilesystemLayout.h"
#include "player/PageSource.h"

namespace voq {

// A transfer from the player failed.
class TStreamError : public std::runtime_error {
 public:
  explicit TStreamError(const std::string& what, TPageFault fault = TPageFault::None)
      : std::runtime_error(what), PageFault(fault) {}
  // What kept a page away, when that ended the transfer.
  TPageFault Fault() const noexcept { return PageFault; }

 private:
  TPageFault PageFault;
};

// Told the bytes of a song (from begin up to end) that a salvaging read
// gave in place of pages that did not come as stored.
using TDoubtfulBytes = std::function<void(std::int64_t begin, std::int64_t end)>;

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
  // slot for NewSong (TFilesystemError when there is none), whose pages come
  // from pages (the player, or its image). Nothing is read from them.
  TVoqStream(TPageSource& pages, TVoqFilesystem& filesystem, std::int32_t slot);
  static constexpr std::int32_t NewSong = -1;

  TVoqStream(const TVoqStream&) = delete;
  TVoqStream& operator=(const TVoqStream&) = delete;

  // Reads up to buffer.size() bytes from the position and returns how many
  // came (fewer only at the end of the song). Throws TStreamError when the
  // player does not deliver a page (or, verified, its reads never agree, or
  // an image does not hold it as read good) and TFilesystemError when the
  // song's chain is damaged; the position then stays where it was.
  std::int32_t Read(std::span<std::uint8_t> buffer);
  // From now on Read salvages: a page kept away by a fault SalvageGoesPast
  // passes gives what its source can give of it (TPageSource::SalvagePage)
  // and doubtful is told the song's bytes it covers.
  void Salvage(TDoubtfulBytes doubtful) { Doubtful = std::move(doubtful); }
  // Programs the bytes into the song's pages from the position on, growing
  // the chain where it ends, and returns how many were written: fewer when
  // the player has no free block left. A page covered in part is read first
  // (the page-read sequence of Read) so that its other bytes are programmed
  // back as they were. Throws TStreamError when that page is not delivered
  // or a program fails. The size is not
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
  // The first page of the song (named as "page 5 of block 40") that its
  // source knows it cannot give (TPageSource::MayGivePage), walked in memory;
  // none when there is no such page. The chain must be sound for the song's
  // size (CountBlocks).
  std::optional<std::string> FirstPageUnavailable() const;

  // Asks the player once more for its status (one exchange when it
  // answers), so that pages read since the last keep-alive poll are known to
  // have come from it. Throws TStreamError when it stopped answering or went
  // away.
  void ConfirmPlayerPresent();

  std::int32_t Position() const noexcept { return CurrentPosition; }
  TFileEntry& Entry() const noexcept { return SongEntry; }

 private:
  // Reads a page of a block of the song through the page-read sequence;
  // TStreamError when the player does not deliver it or, verified, its
  // reads never agree; purpose follows the page's name in the message.
  void ReadPage(std::int32_t block, std::int32_t page, std::span<std::uint8_t> destination,
                std::string_view purpose = {});
  [[noreturn]] static void FailPage(std::int32_t block, std::int32_t page, TPageFault fault,
                                    std::string_view purpose = {});
  void ProgramPage(std::int32_t block, std::int32_t page, std::span<const std::uint8_t> source);
  TChainWalker SongChain() const;
  // Moves chain on to the following block of the song, linking in a free
  // block where the chain ends; -1 when none is free.
  std::int32_t NextOrNewBlock(TChainWalker& chain);
  // Block k of the song (counted from 0), growing the chain to reach it.
  std::int32_t ReachBlock(TChainWalker& chain, std::int32_t k);

  TPageSource& Pages;
  TVoqFilesystem& Filesystem;
  TFileEntry& SongEntry;
  std::int32_t CurrentPosition = 0;
  TDoubtfulBytes Doubtful;  // set: Read salvages
};

}  // namespace voq
