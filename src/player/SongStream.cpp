#include "player/SongStream.h"

#include <algorithm>
#include <array>
#include <climits>
#include <string>

#include "common/TraceLog.h"
#include "link/DeviceLink.h"
#include "player/PageRead.h"

namespace voq {

namespace {

// The last block whose pages the link can reach: block 4096 would lie on a
// ninth chip, and only chips 0 to 7 can be selected.
constexpr std::int32_t LastReadableBlock = PagesPerChip * ChipCount / PagesPerBlock - 1;

TFileEntry& OpenEntry(TVoqFilesystem& filesystem, std::int32_t slot) {
  if (slot != TVoqStream::NewSong) return filesystem.GetFileEntry(slot);
  TFileEntry* entry = filesystem.AllocFileEntry();
  if (entry == nullptr) throw TFilesystemError("The player has no empty slot for a new song");
  return *entry;
}

}  // namespace

TVoqStream::TVoqStream(TVoqLink& link, TVoqFilesystem& filesystem, std::int32_t slot)
    : Link(link), Filesystem(filesystem), SongEntry(OpenEntry(filesystem, slot)) {}

TChainWalker TVoqStream::SongChain() const {
  return TChainWalker(Filesystem, "the song's chain of blocks", LastReadableBlock);
}

std::int32_t TVoqStream::CountBlocks(std::int32_t most) const {
  if (most <= 0) return 0;
  TChainWalker chain = SongChain();
  for (std::int32_t block = chain.Start(ChainStart(SongEntry.FirstBlock)); block != -1 && chain.Count() < most;) {
    block = chain.Next();
  }
  return chain.Count();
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
  const TFlashPageAddress where = LocateBlockPage(block, page);
  const TLinkFault fault = ReadFlashPage(Link, where.Chip, where.Page, FlashPageSize, destination);
  if (fault != TLinkFault::None) {
    throw TStreamError("the player did not deliver page " + std::to_string(page) + " of block " +
                       std::to_string(block) + std::string(purpose) + " " + std::string(LinkFaultReason(fault)));
  }
}

void TVoqStream::ConfirmPlayerPresent() {
  const TLinkFault fault = Link.CheckPlayer();
  if (fault != TLinkFault::None) {
    throw TStreamError("the player did not confirm the pages read last " +
                       std::string(LinkFaultReason(fault)));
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

  const std::int32_t blockIndex = CurrentPosition / BlockSize;
  const std::int32_t inBlock = CurrentPosition % BlockSize;
  std::int32_t page = inBlock / FlashPageSize;
  std::int32_t offset = inBlock % FlashPageSize;

  TChainWalker chain = SongChain();
  std::int32_t block = chain.Start(ChainStart(SongEntry.FirstBlock));
  for (std::int32_t step = 0; step < blockIndex && block != -1; ++step) block = chain.Next();

  const auto pageSize = static_cast<std::size_t>(FlashPageSize);
  std::array<std::uint8_t, FlashPageSize> scratch;
  std::size_t done = 0;
  const auto wanted = static_cast<std::size_t>(count);
  while (done < wanted) {
    if (page == PagesPerBlock) {
      page = 0;
      block = chain.Next();
    }
    if (block == -1) {
      throw TFilesystemError(std::string(DamagePrefix) + "the song's chain of blocks ends after " +
                             std::to_string(chain.Count()) + " blocks, before the end of the song");
    }
    const std::size_t left = wanted - done;
    if (offset == 0 && left >= pageSize) {
      ReadPage(block, page, buffer.subspan(done, pageSize));  // whole page straight in
      done += pageSize;
    } else {
      ReadPage(block, page, scratch);
      const std::size_t piece = std::min(pageSize - static_cast<std::size_t>(offset), left);
      std::copy_n(scratch.begin() + offset, piece, buffer.begin() + static_cast<std::ptrdiff_t>(done));
      done += piece;
      offset = 0;
    }
    ++page;
  }
  CurrentPosition += count;
  return count;
}

void TVoqStream::ProgramPage(std::int32_t block, std::int32_t page, std::span<const std::uint8_t> source) {
  const TFlashPageAddress where = LocateBlockPage(block, page);
  const std::uint8_t status = Link.WriteFlashRam(where.Chip, where.Page, FlashPageSize, source);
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
  const std::int32_t inBlock = CurrentPosition % BlockSize;
  std::int32_t page = inBlock / FlashPageSize;
  std::int32_t offset = inBlock % FlashPageSize;
  TChainWalker chain = SongChain();
  std::int32_t block = ReachBlock(chain, CurrentPosition / BlockSize);

  const auto pageSize = static_cast<std::size_t>(FlashPageSize);
  std::array<std::uint8_t, FlashPageSize> scratch;
  std::size_t done = 0;
  try {
    while (block != -1) {
      const std::size_t left = buffer.size() - done;
      if (offset == 0 && left >= pageSize) {
        ProgramPage(block, page, buffer.subspan(done, pageSize));  // whole page straight from the caller
        done += pageSize;
      } else {
        // A partial page keeps the bytes around the piece: read, overlay, program.
        ReadPage(block, page, scratch, " to be rewritten");
        const std::size_t piece = std::min(pageSize - static_cast<std::size_t>(offset), left);
        std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(done), piece, scratch.begin() + offset);
        ProgramPage(block, page, scratch);
        done += piece;
        offset = 0;
      }
      if (done == buffer.size()) break;
      if (++page == PagesPerBlock) {
        page = 0;
        block = NextOrNewBlock(chain);
      }
    }
  } catch (...) {
    CurrentPosition += static_cast<std::int32_t>(done);
    throw;
  }
  CurrentPosition += static_cast<std::int32_t>(done);
  return static_cast<std::int32_t>(done);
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
