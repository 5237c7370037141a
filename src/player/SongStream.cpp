#include "player/SongStream.h"

#include <algorithm>
#include <array>
#include <climits>
#include <string>

#include "common/TraceLog.h"
#include "link/DeviceLink.h"
#include "player/PageSource.h"

namespace voq {

namespace {

// The part of one page that a byte range of a song covers.
struct TPagePiece {
  std::int32_t Block;   // on the player
  std::int32_t Page;    // within the block
  std::int32_t Offset;  // of the piece's first byte within the page
  std::size_t Done;     // bytes of the range before the piece
  std::size_t Length;   // bytes of the range within the page
  // The piece is the whole page, from its first byte to its last.
  bool Whole() const noexcept { return Length == static_cast<std::size_t>(FlashPageSize); }
};

// Walks count bytes of a song from position on along its chain, one page at
// a time in chain order, and hands each piece to act. first is the first
// block of the chain and next() moves the chain on to the block after the
// one it stands on (a reader follows the chain, a writer grows it where it
// ends); -1 from either ends the walk before the piece that would lie there.
// The chain is moved on only when another byte lies beyond the block.
// Returns the number of bytes walked: count unless the chain ended first.
template <typename TNext, typename TAct>
std::size_t WalkPieces(std::int32_t position, std::int32_t first, std::size_t count, TNext next, TAct act) {
  std::int32_t block = first;
  for (std::int32_t step = 0; step < position / BlockSize && block != -1; ++step) block = next();
  const std::int32_t inBlock = position % BlockSize;
  std::int32_t page = inBlock / FlashPageSize;
  std::int32_t offset = inBlock % FlashPageSize;
  const auto pageSize = static_cast<std::size_t>(FlashPageSize);
  std::size_t done = 0;
  while (done < count) {
    if (page == PagesPerBlock) {
      page = 0;
      block = next();
    }
    if (block == -1) break;
    const std::size_t length = std::min(pageSize - static_cast<std::size_t>(offset), count - done);
    act(TPagePiece{.Block = block, .Page = page, .Offset = offset, .Done = done, .Length = length});
    done += length;
    offset = 0;
    ++page;
  }
  return done;
}

TFileEntry& OpenEntry(TVoqFilesystem& filesystem, std::int32_t slot) {
  if (slot != TVoqStream::NewSong) return filesystem.GetFileEntry(slot);
  TFileEntry* entry = filesystem.AllocFileEntry();
  if (entry == nullptr) throw TFilesystemError("The player has no empty slot for a new song");
  return *entry;
}

}  // namespace

TVoqStream::TVoqStream(TPageSource& pages, TVoqFilesystem& filesystem, std::int32_t slot)
    : Pages(pages), Filesystem(filesystem), SongEntry(OpenEntry(filesystem, slot)) {}

TChainWalker TVoqStream::SongChain() const {
  return TChainWalker(Filesystem, "the song's chain of blocks", LastBlockOnChips);
}

std::int32_t TVoqStream::CountBlocks(std::int32_t most) const {
  if (most <= 0) return 0;
  TChainWalker chain = SongChain();
  for (std::int32_t block = chain.Start(ChainStart(SongEntry.FirstBlock)); block != -1 && chain.Count() < most;) {
    block = chain.Next();
  }
  return chain.Count();
}

std::optional<std::string> TVoqStream::FirstPageUnavailable() const {
  std::int64_t left = SongEntry.FileSize;
  TChainWalker chain = SongChain();
  for (std::int32_t block = chain.Start(ChainStart(SongEntry.FirstBlock)); block != -1 && left > 0;
       block = chain.Next()) {
    for (std::int32_t page = 0; page < PagesPerBlock && left > 0; ++page, left -= FlashPageSize) {
      if (!Pages.MayGivePage(LocateBlockPage(block, page))) {
        return "page " + std::to_string(page) + " of block " + std::to_string(block);
      }
    }
  }
  return std::nullopt;
}

std::int32_t TVoqStream::Seek(std::int32_t offset, std::uint16_t origin) {
  const std::int64_t size = SongEntry.FileSize;
  std::int64_t position = CurrentPosition;
  switch (origin) {
    case SeekFromBeginning: position = offset; break;
    case SeekFromCurrent: position += offset; break;
    case SeekFromEnd: position = size + offset; break;
    default: break;
  }
  // Positions are 32-bit: a song whose size has the top bit set ends at a
  // negative position, as it always has.
  const auto next = static_cast<std::int32_t>(static_cast<std::uint32_t>(position));
  // The song reaches the new position when that lies beyond the end, and the
  // position the stream leaves when a Write went past the end: bytes written
  // become part of the song at the first seek that follows, whichever way it
  // goes. Extend first: when the player lacks the blocks, nothing changes.
  const std::int32_t reach = std::max(CurrentPosition, next);
  if (reach > size) SetSize(reach);
  CurrentPosition = next;
  return CurrentPosition;
}

std::int64_t TVoqStream::Size() {
  const std::int32_t saved = Seek(0, SeekFromCurrent);
  const std::int32_t size = Seek(0, SeekFromEnd);
  Seek(saved, SeekFromBeginning);
  return size;
}

void TVoqStream::ReadPage(std::int32_t block, std::int32_t page, std::span<std::uint8_t> destination,
                          std::string_view purpose) {
  const TPageFault fault = Pages.ReadPage(LocateBlockPage(block, page), FlashPageSize, destination);
  if (fault == TPageFault::None) return;
  FailPage(block, page, fault, purpose);
}

void TVoqStream::FailPage(std::int32_t block, std::int32_t page, TPageFault fault, std::string_view purpose) {
  throw TStreamError(
      PageFaultText(fault, "page " + std::to_string(page) + " of block " + std::to_string(block) + std::string(purpose)),
      fault);
}

void TVoqStream::ConfirmPlayerPresent() {
  const TPageFault fault = Pages.ConfirmPresent();
  if (fault != TPageFault::None) {
    throw TStreamError("the player did not confirm the pages read last " + std::string(PlayerFaultReason(fault)));
  }
}

std::int32_t TVoqStream::Read(std::span<std::uint8_t> buffer) {
  if (buffer.size() > static_cast<std::size_t>(INT32_MAX)) {
    throw std::length_error("TVoqStream.Read: more than 2 GiB asked for at once");
  }
  const std::int64_t size = Size();
  if (CurrentPosition < 0) {
    throw std::out_of_range("TVoqStream.Read: position " + std::to_string(CurrentPosition) +
                            " lies before the start of the song");
  }
  const auto count = static_cast<std::int32_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), size - CurrentPosition));
  if (count <= 0) return 0;
  if (LogEnabled()) {
    LogMessage("TVoqStream.Read(" + std::to_string(CurrentPosition) + ", " + std::to_string(count) + ")");
  }

  TChainWalker chain = SongChain();
  std::array<std::uint8_t, FlashPageSize> scratch;
  const std::size_t done = WalkPieces(
      CurrentPosition, chain.Start(ChainStart(SongEntry.FirstBlock)), static_cast<std::size_t>(count),
      [&chain] { return chain.Next(); },
      [&](const TPagePiece& piece) {
        const auto into = buffer.subspan(piece.Done, piece.Length);
        const std::span<std::uint8_t> whole = piece.Whole() ? into : std::span<std::uint8_t>(scratch);
        if (Doubtful) {
          const TSalvagedPage got = Pages.SalvagePage(LocateBlockPage(piece.Block, piece.Page), FlashPageSize, whole);
          if (got.Yield == TPageYield::Stored && got.Fault != TPageFault::None) FailPage(piece.Block, piece.Page, got.Fault);
          if (got.Yield != TPageYield::Stored) {
            const std::int64_t begin = std::int64_t{CurrentPosition} + static_cast<std::int64_t>(piece.Done);
            Doubtful(begin, begin + static_cast<std::int64_t>(piece.Length));
          }
        } else {
          ReadPage(piece.Block, piece.Page, whole);  // a whole page straight in
        }
        if (!piece.Whole()) std::copy_n(scratch.begin() + piece.Offset, piece.Length, into.begin());
      });
  if (done < static_cast<std::size_t>(count)) {
    throw TFilesystemError(std::string(DamagePrefix) + "the song's chain of blocks ends after " +
                           std::to_string(chain.Count()) + " blocks, before the end of the song");
  }
  CurrentPosition += count;
  return count;
}

void TVoqStream::ProgramPage(std::int32_t block, std::int32_t page, std::span<const std::uint8_t> source) {
  const std::uint8_t status = Pages.ProgramPage(LocateBlockPage(block, page), source);
  // ProgramReadyBit: the chip got ready; ChipStatusFailBit: the chip reports the
  // program failed.
  if ((status & ProgramReadyBit) == 0 || (status & ChipStatusFailBit) != 0) {
    throw TStreamError("programming page " + std::to_string(page) + " of block " + std::to_string(block) +
                       " failed (status " + std::to_string(status) + ")");
  }
}

std::int32_t TVoqStream::NextOrNewBlock(TChainWalker& chain) {
  std::int32_t next = chain.Next();
  if (next == -1 && Filesystem.AllocFileBlock(chain.Block()) != -1) next = chain.Next();
  return next;
}

std::int32_t TVoqStream::ReachBlock(TChainWalker& chain, std::int32_t k) {
  if (SongEntry.FirstBlock == NoBlock) {
    const std::int32_t first = Filesystem.AllocFileBlock(-1);
    if (first == -1) return -1;
    SongEntry.FirstBlock = static_cast<std::uint16_t>(first);
  }
  std::int32_t block = chain.Start(SongEntry.FirstBlock);
  for (std::int32_t step = 0; step < k && block != -1; ++step) block = NextOrNewBlock(chain);
  return block;
}

std::int32_t TVoqStream::Write(std::span<const std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  if (CurrentPosition < 0) {
    throw std::out_of_range("TVoqStream.Write: position " + std::to_string(CurrentPosition) +
                            " lies before the start of the song");
  }
  if (buffer.size() > static_cast<std::size_t>(INT32_MAX - CurrentPosition)) {
    throw std::length_error("TVoqStream.Write: the song would grow past 2 GiB");
  }
  TChainWalker chain = SongChain();
  std::array<std::uint8_t, FlashPageSize> scratch;
  std::size_t written = 0;
  try {
    WalkPieces(
        CurrentPosition, ReachBlock(chain, 0), buffer.size(), [this, &chain] { return NextOrNewBlock(chain); },
        [&](const TPagePiece& piece) {
          const auto from = buffer.subspan(piece.Done, piece.Length);
          if (piece.Whole()) {
            ProgramPage(piece.Block, piece.Page, from);  // whole page straight from the caller
          } else {
            // A partial page keeps the bytes around the piece: read, overlay, program.
            ReadPage(piece.Block, piece.Page, scratch, " to be rewritten");
            std::copy(from.begin(), from.end(), scratch.begin() + piece.Offset);
            ProgramPage(piece.Block, piece.Page, scratch);
          }
          written += piece.Length;
        });
  } catch (...) {
    CurrentPosition += static_cast<std::int32_t>(written);
    throw;
  }
  CurrentPosition += static_cast<std::int32_t>(written);
  return static_cast<std::int32_t>(written);
}

void TVoqStream::SetSize(std::int32_t newSize) {
  if (newSize < 0) {
    throw std::invalid_argument("TVoqStream.SetSize: negative size " + std::to_string(newSize));
  }
  TChainWalker chain = SongChain();
  std::int32_t last = -1;
  if (newSize > 0) {
    const std::int32_t needed = (newSize - 1) / BlockSize + 1;
    chain.Start(ChainStart(SongEntry.FirstBlock));
    const std::int32_t have = chain.Finish();
    if (needed - have > Filesystem.GetFreeMemory() / BlockSize) {
      throw TFilesystemError("The player has not enough free blocks for a song of " +
                             std::to_string(newSize) + " bytes");
    }
    last = ReachBlock(chain, needed - 1);
    if (last == -1) throw TFilesystemError("The player ran out of free blocks while a song grew");
  } else if (SongEntry.FirstBlock != NoBlock) {
    last = chain.Start(SongEntry.FirstBlock);
  }
  if (last != -1) {
    // Check the rest of the chain before taking it apart.
    chain.Finish();
    for (std::int32_t next = Filesystem.GetSuccessorBlock(last); next != -1;
         next = Filesystem.GetSuccessorBlock(last)) {
      Filesystem.FreeFileBlock(next);
    }
  }
  SongEntry.FileSize = static_cast<std::uint32_t>(newSize);
}

}  // namespace voq
