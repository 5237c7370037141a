#include "player/VOQObjs.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "common/VOQLog.h"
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
  TChainWalker walker(*this, "the chain of free blocks");
  for (std::int32_t block = walker.Start(ChainStart(Image.FreeListHead)); block != -1;
       block = walker.Next()) {
  }
  return walker.Count() * BlockSize;
}

std::int32_t TVoqFilesystem::GetTotalMemory() const {
  std::int32_t count = 0;
  for (const TBlockLink& link : Image.Blocks) {
    if (link.Successor != AbsentBlock) ++count;
  }
  return count * BlockSize;
}

TChainWalker::TChainWalker(const TVoqFilesystem& filesystem, std::string chainName,
                           std::int32_t lastBlock)
    : Filesystem(filesystem), ChainName(std::move(chainName)), LastBlock(lastBlock) {}

std::int32_t TChainWalker::Start(std::int32_t first) {
  Current = -1;
  Walked = 0;
  Seen.reset();
  return Accept(first);
}

std::int32_t TChainWalker::Next() {
  return Current == -1 ? -1 : Accept(Filesystem.GetSuccessorBlock(Current));
}

std::int32_t TChainWalker::Accept(std::int32_t block) {
  if (block != -1) {
    const auto refuseBlock = [&](const char* why) {
      Refuse((Walked == 0 ? " starts at block " : " leads to block ") + std::to_string(block) + why);
    };
    if (block < 1 || block > LastBlock) refuseBlock("");
    if (Filesystem.Link(block).Successor == AbsentBlock) refuseBlock(", which the player does not have");
    if (Seen.test(static_cast<std::size_t>(block))) Refuse(" returns to block " + std::to_string(block));
    Seen.set(static_cast<std::size_t>(block));
    ++Walked;
  }
  Current = block;
  return block;
}

// ---------------------------------------------------------------------------

namespace {

// The last block whose pages the link can reach: block 4096 would lie on a
// ninth chip, and only chips 0 to 7 can be selected.
constexpr std::int32_t LastReadableBlock = PagesPerChip * ChipCount / PagesPerBlock - 1;

}  // namespace

TVoqStream::TVoqStream(TVoqLink& link, TVoqFilesystem& filesystem, std::int32_t slot)
    : Link(link), Filesystem(filesystem), SongEntry(filesystem.GetFileEntry(slot)) {}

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
  CurrentPosition = static_cast<std::int32_t>(static_cast<std::uint32_t>(position));
  if (CurrentPosition > size) SetSize(CurrentPosition);
  return CurrentPosition;
}

std::int64_t TVoqStream::Size() {
  const std::int32_t saved = Seek(0, SeekFromCurrent);
  const std::int32_t size = Seek(0, SeekFromEnd);
  Seek(saved, SeekFromBeginning);
  return size;
}

void TVoqStream::ReadPage(std::int32_t block, std::int32_t page, std::span<std::uint8_t> destination) {
  const TFlashPageAddress where = LocateBlockPage(block, page);
  Link.KeepLinkAlive();
  Link.ReadFlashId(where.Chip);
  if (!Link.ReadFlashRam(where.Chip, where.Page, FlashPageSize, destination)) {
    throw TStreamError("the player did not deliver page " + std::to_string(page) + " of block " +
                       std::to_string(block));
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

  TChainWalker chain(Filesystem, "the song's chain of blocks", LastReadableBlock);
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
      throw TFilesystemError("Damaged filesystem information: the song's chain of blocks ends after " +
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

std::int32_t TVoqStream::Write(std::span<const std::uint8_t> /*buffer*/) {
  throw std::logic_error("TVoqStream.Write: writing songs is not available yet");
}

void TVoqStream::SetSize(std::int32_t /*newSize*/) {
  throw std::logic_error("TVoqStream.SetSize: resizing songs is not available yet");
}

void TChainWalker::Refuse(const std::string& what) const {
  throw TFilesystemError("Damaged filesystem information: " + ChainName + what);
}

}  // namespace voq
