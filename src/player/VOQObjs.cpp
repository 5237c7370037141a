/*
 * Keeps the player's block table and song entries as an in-memory image and presents each song as
 * a seekable byte stream over its chain of blocks. Songs and free space are doubly linked chains
 * in one table, so allocating or freeing a block relinks it between chains. Chain walks go through
 * a checking walker, which turns a damaged table into an exception instead of an endless loop or a
 * stray index. A stream turns its position into block, page and offset, then exchanges whole flash
 * pages with the player, while links and sizes change only in the image. Write leaves the size
 * alone; the next Seek, which Size and Read also go through, records it.
 */
#include "player/VOQObjs.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <climits>
#include <cstring>
#include <cstdint>
#include <string>
#include <utility>

#include "common/VOQLog.h"
#include "player/VOQUtils.h"

namespace voq {

namespace {

bool IsBlockNumber(std::int32_t block) { return block >= 1 && block <= BlockCount; }

// Turns the stored end marker into the -1 that the walker takes for an empty chain. Other values
// pass unchanged, so a stored 0 reaches the walker and is refused there.
std::int32_t ChainStart(std::uint16_t stored) { return stored == NoBlock ? -1 : stored; }

}  // namespace

TVoqFilesystem::TVoqFilesystem(TVoqLink& link) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(&Image);
  const TLinkFault fault = ReadFlashPages(link, 0, 0, InfoSize, std::span(bytes, sizeof Image), InfoPageSize);
  if (fault != TLinkFault::None) {
    throw TFilesystemError("Could not read the filesystem information from the player " +
                           std::string(LinkFaultReason(fault)));
  }
  // The words arrive in flash order. They must be swapped before anything compares them with
  // NoBlock, AbsentBlock or EmptySlotId or uses them as block numbers.
  SwapFilesystemWords(Image);
}

// Nothing is checked here: damaged chains in the given information show up only when one is
// walked.
TVoqFilesystem::TVoqFilesystem(const TFilesystemInfo& info) noexcept : Image(info) {}

TFileEntry& TVoqFilesystem::GetFileEntry(std::int32_t slot) {
  // as_const picks the const overload, which holds the range check; without it this method would
  // call itself for ever.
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
  // Block numbers count from 1 and the table from 0, so block 1 is element 0 and block 4096 is
  // element 4095.
  return Image.Blocks[static_cast<std::size_t>(block - 1)];
}

std::int32_t TVoqFilesystem::GetSuccessorBlock(std::int32_t block) const {
  const std::uint16_t successor = Link(block).Successor;
  return successor == NoBlock ? -1 : successor;
}

std::int32_t TVoqFilesystem::GetFreeMemory() const {
  // The size is found by walking the whole free chain, so the cost grows with the free space and
  // damage anywhere in it throws.
  TChainWalker walker(*this, "the chain of free blocks");
  walker.Start(ChainStart(Image.FreeListHead));
  return walker.Finish() * BlockSize;
}

std::int32_t TVoqFilesystem::GetTotalMemory() const {
  std::int32_t count = 0;
  // Looks at the table itself and not at the chains, so free and used blocks count alike and a
  // damaged chain does not matter.
  for (const TBlockLink& link : Image.Blocks) {
    if (link.Successor != AbsentBlock) ++count;
  }
  return count * BlockSize;
}

TBlockLink& TVoqFilesystem::MutableLink(std::int32_t block) {
  return const_cast<TBlockLink&>(Link(block));
}

// A block carries no mark of being free, so the only way to tell is to search the free chain from
// its head.
bool TVoqFilesystem::IsFree(std::int32_t block) const {
  TChainWalker walker(*this, "the chain of free blocks");
  for (std::int32_t free = walker.Start(ChainStart(Image.FreeListHead)); free != -1; free = walker.Next()) {
    if (free == block) return true;
  }
  return false;
}

void TVoqFilesystem::CheckInUse(std::int32_t block, const char* operation) const {
  const auto refuse = [&](const char* why) {
    throw std::invalid_argument(std::string("TVoqFilesystem.") + operation + ": block " +
                                std::to_string(block) + why);
  };
  // The order matters: Link would throw its own out_of_range for a bad number, and the walk of the
  // free chain is the dearest test, so it comes last. Each refusal throws, so later tests can rely
  // on the earlier ones.
  if (!IsBlockNumber(block)) refuse(" lies outside 1 to 4096");
  if (Link(block).Successor == AbsentBlock) refuse(" is absent");
  if (IsFree(block)) refuse(" is free");
}

// Moves the head of the free chain to just behind predecessor. With a song chain 5, 9 and a free
// chain 7, 8, AllocFileBlock(5) returns 7 and leaves the song as 5, 7, 9 and the free chain as 8.
// With no free block the links stay as they are and -1 is returned.
std::int32_t TVoqFilesystem::AllocFileBlock(std::int32_t predecessor) {
  if (predecessor != -1) CheckInUse(predecessor, "AllocFileBlock");
  std::int32_t block = -1;
  if (Image.FreeListHead != NoBlock) {
    // The walker checks the head before it is handed out.
    block = TChainWalker(*this, "the chain of free blocks").Start(Image.FreeListHead);
    TBlockLink& taken = MutableLink(block);
    // The free chain must be moved on before taken.Successor is overwritten with the song's link
    // below, or the rest of the free blocks would be lost.
    Image.FreeListHead = taken.Successor;
    if (Image.FreeListHead != NoBlock) MutableLink(Image.FreeListHead).Predecessor = NoBlock;

    // Read before predecessor is pointed at the new block; afterwards its old successor could no
    // longer be found.
    const std::uint16_t following = predecessor == -1 ? NoBlock : Link(predecessor).Successor;
    if (following != NoBlock) MutableLink(following).Predecessor = static_cast<std::uint16_t>(block);
    taken.Successor = following;
    taken.Predecessor = predecessor == -1 ? NoBlock : static_cast<std::uint16_t>(predecessor);
    if (predecessor != -1) MutableLink(predecessor).Successor = static_cast<std::uint16_t>(block);
  }
  if (LogEnabled()) LogMessage("TVoqFilesystem.AllocFileBlock: Allocated block " + std::to_string(block));
  return block;
}

void TVoqFilesystem::FreeFileBlock(std::int32_t block) {
  CheckInUse(block, "FreeFileBlock");
  TBlockLink& freed = MutableLink(block);
  // Both neighbours are joined while the freed block still holds its old links. Freeing 7 out of
  // 5, 7, 9 makes 9 the successor of 5 and 5 the predecessor of 9; only then are the links of 7
  // reused for the free chain.
  if (freed.Successor != NoBlock) MutableLink(freed.Successor).Predecessor = freed.Predecessor;
  if (freed.Predecessor != NoBlock) MutableLink(freed.Predecessor).Successor = freed.Successor;

  if (Image.FreeListHead != NoBlock) MutableLink(Image.FreeListHead).Predecessor = static_cast<std::uint16_t>(block);
  freed.Successor = Image.FreeListHead;
  freed.Predecessor = NoBlock;
  Image.FreeListHead = static_cast<std::uint16_t>(block);
  if (LogEnabled()) LogMessage("TVoqFilesystem.FreeFileBlock: Freed block " + std::to_string(block));
}

TFileEntry* TVoqFilesystem::AllocFileEntry(const TDateTime& now) {
  const auto empty = std::find_if(Image.Entries.begin(), Image.Entries.end(),
                                  [](const TFileEntry& entry) { return entry.FileId == EmptySlotId; });
  if (empty == Image.Entries.end()) return nullptr;

  std::bitset<65536> used;
  // Starting from -1 gives the first song in an empty table the number 0.
  std::int32_t highest = -1;
  for (const TFileEntry& entry : Image.Entries) {
    if (entry.FileId == EmptySlotId) continue;
    used.set(entry.FileId);
    highest = std::max<std::int32_t>(highest, entry.FileId);
  }
  // One more than the highest number; where that is the empty marker or in
  // use (after 254, after 65535), the next number that is neither.
  auto id = static_cast<std::uint16_t>(highest + 1);
  while (id == EmptySlotId || used.test(id)) ++id;

  TFileEntry& entry = *empty;
  std::memset(&entry, 0, sizeof entry);
  entry.FileId = id;
  // Zero would not do for an entry without blocks: it is not a block number, and a walk starting
  // there would be refused as damage.
  entry.FirstBlock = NoBlock;
  entry.Reserved = 0xFFFF;
  SetEntryTimestamp(entry, now);
  if (LogEnabled()) {
    LogMessage("TVoqFilesystem.AllocFileEntry: Allocated file entry " +
               std::to_string(empty - Image.Entries.begin()));
  }
  return &entry;
}

TChainWalker::TChainWalker(const TVoqFilesystem& filesystem, std::string_view chainName,
                           std::int32_t lastBlock)
    : Filesystem(filesystem), ChainName(chainName), LastBlock(lastBlock) {}

// Forgets any earlier walk, so one walker can be started again on the same chain without taking
// its blocks for repeats.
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

// Continues from where the walk stands and counts the blocks already walked as well. Called just
// for its checks, it proves that the rest of the chain is sound.
std::int32_t TChainWalker::Finish() {
  while (Next() != -1) {
  }
  return Walked;
}

std::int32_t TChainWalker::Accept(std::int32_t block) {
  if (block != -1) {
    const auto refuseBlock = [&](const char* why) {
      Refuse((Walked == 0 ? " starts at block " : " leads to block ") + std::to_string(block) + why);
    };
    // The range test comes first because the number is used as an index into the link table and
    // into Seen right after it. Refusing throws, so Current still names the last good block.
    if (block < 1 || block > LastBlock) refuseBlock("");
    if (Filesystem.Link(block).Successor == AbsentBlock) refuseBlock(", which the player does not have");
    // A repeated block means that the chain loops: in 3, 4, 3 the second 3 is refused here. Since
    // no block is accepted twice, a walk ends after at most LastBlock steps.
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

namespace {

// Lets the constructor bind its entry reference in the initialiser list. For a new song the slot
// is claimed in the filesystem image at once, before any byte is written.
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
  // Start already checks and counts the first block, so a limit of zero has to be dealt with
  // before it.
  if (most <= 0) return 0;
  TChainWalker chain = SongChain();
  // The limit is tested before each step, so with most = 1 the successor of the first block is
  // never visited, damaged or not.
  for (std::int32_t block = chain.Start(ChainStart(SongEntry.FirstBlock)); block != -1 && chain.Count() < most;) {
    block = chain.Next();
  }
  return chain.Count();
}

std::int32_t TVoqStream::Seek(std::int32_t offset, std::uint16_t origin) {
  const std::int64_t size = SongEntry.FileSize;
  // Computed in 64 bits, so that adding an offset to the position or to an unsigned 32-bit size
  // cannot overflow. An unknown origin leaves the position as it is.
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
  // After a Write has taken the position to 700 in a song of 500 bytes, Seek(0, SeekFromBeginning)
  // has next = 0 but reach = 700, so the size becomes 700 before the position returns to 0. A seek
  // never shortens the song.
  if (reach > size) SetSize(reach);
  CurrentPosition = next;
  return CurrentPosition;
}

std::int64_t TVoqStream::Size() {
  // This first seek does two jobs: it takes bytes written past the end into the song, and it gives
  // the position to return to afterwards.
  const std::int32_t saved = Seek(0, SeekFromCurrent);
  const std::int32_t size = Seek(0, SeekFromEnd);
  Seek(saved, SeekFromBeginning);
  return size;
}

void TVoqStream::ReadPage(std::int32_t block, std::int32_t page, std::span<std::uint8_t> destination) {
  const TFlashPageAddress where = LocateBlockPage(block, page);
  const TLinkFault fault = ReadFlashPage(Link, where.Chip, where.Page, FlashPageSize, destination);
  if (fault != TLinkFault::None) {
    throw TStreamError("the player did not deliver page " + std::to_string(page) + " of block " +
                       std::to_string(block) + " " + std::string(LinkFaultReason(fault)));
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
  // Asking for the size first makes bytes just written past the end readable. At the end of the
  // song the count below comes to 0 and nothing is fetched.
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

  // A position of BlockSize + FlashPageSize + 10 gives block index 1, page 1 and offset 10.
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
    // The step to the next block waits until another page is wanted, so a read that ends exactly
    // on a block's last page does not touch the link after it.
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
      // Takes what is left of the page from offset on, or less if the request ends sooner. Only
      // the first page can have an offset; the pages after it start at 0.
      const std::size_t piece = std::min(pageSize - static_cast<std::size_t>(offset), left);
      std::copy_n(scratch.begin() + offset, piece, buffer.begin() + static_cast<std::ptrdiff_t>(done));
      done += piece;
      offset = 0;
    }
    ++page;
  }
  // Moved only once every page has arrived, so a read that throws can be repeated from the same
  // position.
  CurrentPosition += count;
  return count;
}

// Takes one full page of FlashPageSize bytes. A status with only bit 0x02 set passes; 0x00 (never
// ready) and 0x03 (ready but failed) both throw.
void TVoqStream::ProgramPage(std::int32_t block, std::int32_t page, std::span<const std::uint8_t> source) {
  const TFlashPageAddress where = LocateBlockPage(block, page);
  const std::uint8_t status = Link.WriteFlashRam(where.Chip, where.Page, FlashPageSize, source);
  // Bit 0x02: the chip got ready; bit 0x01: the chip reports the program failed.
  if ((status & ProgramReadyBit) == 0 || (status & 0x01) != 0) {
    throw TStreamError("programming page " + std::to_string(page) + " of block " + std::to_string(block) +
                       " failed (status " + std::to_string(status) + ")");
  }
}

std::int32_t TVoqStream::NextOrNewBlock(TChainWalker& chain) {
  std::int32_t next = chain.Next();
  // The new block is linked in behind the block the walker stands on, so the second Next finds it
  // and checks it like any other. The walker must already stand on a block: from an empty walk, -1
  // would start a separate chain that no entry points to.
  if (next == -1 && Filesystem.AllocFileBlock(chain.Block()) != -1) next = chain.Next();
  return next;
}

// A song without blocks gets its first one here, recorded in the entry so that the chain can be
// found again. Blocks linked in before the free chain runs out stay in the song's chain, even
// though -1 is returned.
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
  // The position is known not to be negative here, so the subtraction cannot overflow, and the
  // additions to the position at the end stay within 32 bits.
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
        const TFlashPageAddress where = LocateBlockPage(block, page);
        if (!Link.ReadFlashRam(where.Chip, where.Page, FlashPageSize, scratch)) {
          throw TStreamError("the player did not deliver page " + std::to_string(page) + " of block " +
                             std::to_string(block) + " to be rewritten");
        }
        const std::size_t piece = std::min(pageSize - static_cast<std::size_t>(offset), left);
        std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(done), piece, scratch.begin() + offset);
        ProgramPage(block, page, scratch);
        done += piece;
        offset = 0;
      }
      // Leaving before the page is advanced keeps a write that ends exactly at a block's end from
      // taking a free block it does not need.
      if (done == buffer.size()) break;
      if (++page == PagesPerBlock) {
        page = 0;
        block = NextOrNewBlock(chain);
      }
    }
  } catch (...) {
    // Pages programmed before the failure count as written: the position moves past them, so the
    // next Seek takes them into the song.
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
    // Rounds up to whole blocks: BlockSize bytes need 1 block, BlockSize + 1 need 2. Subtracting
    // before dividing also avoids an overflow near the largest size.
    const std::int32_t needed = (newSize - 1) / BlockSize + 1;
    chain.Start(ChainStart(SongEntry.FirstBlock));
    const std::int32_t have = chain.Finish();
    // Tested before any block is linked in, so a refused growth leaves the chain unchanged. When
    // the song shrinks the difference is zero or negative and the test passes, though the free
    // chain is still walked and checked.
    if (needed - have > Filesystem.GetFreeMemory() / BlockSize) {
      throw TFilesystemError("The player has not enough free blocks for a song of " +
                             std::to_string(newSize) + " bytes");
    }
    last = ReachBlock(chain, needed - 1);
    if (last == -1) throw TFilesystemError("The player ran out of free blocks while a song grew");
  } else if (SongEntry.FirstBlock != NoBlock) {
    // A song cut to size 0 keeps its first block, so FirstBlock in the entry stays valid; only the
    // blocks behind it are freed.
    last = chain.Start(SongEntry.FirstBlock);
  }
  if (last != -1) {
    // Check the rest of the chain before taking it apart.
    chain.Finish();
    // Each freed block is unlinked from last, so asking again for the successor of last gives the
    // next one to free. The successor of the freed block itself would already lead into the free
    // chain.
    for (std::int32_t next = Filesystem.GetSuccessorBlock(last); next != -1;
         next = Filesystem.GetSuccessorBlock(last)) {
      Filesystem.FreeFileBlock(next);
    }
  }
  SongEntry.FileSize = static_cast<std::uint32_t>(newSize);
}

// Callers pass the end of the sentence, which gives for example "Damaged filesystem information:
// the chain of free blocks returns to block 7".
void TChainWalker::Refuse(const std::string& what) const {
  throw TFilesystemError("Damaged filesystem information: " + std::string(ChainName) + what);
}

}  // namespace voq
