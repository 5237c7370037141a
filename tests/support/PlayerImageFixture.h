#pragma once
// A fixture for tests that run the player's filesystem, the song streams or
// the commands against the virtual player: eight fitted chips, a fake clock, a
// link, and an image builder that places songs of given sizes on given chains
// with deterministic content. Build the image with AddSong (and any direct
// change to Info), then Publish() it into flash before the code under test
// reads it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "link/DeviceLink.h"
#include "player/FilesystemLayout.h"
#include "player/PageSource.h"
#include "sim/FlashChips.h"
#include "sim/PlayerImage.h"
#include "sim/VirtualPlayer.h"
#include "support/FakeClock.h"

namespace voq::test {

// A flash page as the tests name it: chip and page within the chip.
struct TPageRef {
  std::uint8_t Chip = 0;
  std::uint16_t Page = 0;
  friend bool operator==(const TPageRef&, const TPageRef&) = default;
  friend std::ostream& operator<<(std::ostream& out, const TPageRef& ref) {
    return out << "chip " << int{ref.Chip} << " page " << ref.Page;
  }
};

// The bytes of a test song: each byte depends on the song's seed and on its
// position, so that a byte from another place of the song, another page or
// another song never matches by chance over a run of a few bytes.
inline std::vector<std::uint8_t> SongBytes(std::uint32_t seed, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    const auto mixed = (static_cast<std::uint32_t>(i) + seed * 0x10001U) * 2654435761U;
    bytes[i] = static_cast<std::uint8_t>(mixed >> 24);
  }
  return bytes;
}

// The pages of blocks (in chain order), each block's 64 pages in page order.
inline std::vector<TPageRef> BlockPages(std::span<const std::int32_t> blocks) {
  std::vector<TPageRef> pages;
  for (const std::int32_t block : blocks) {
    for (std::int32_t page = 0; page < PagesPerBlock; ++page) {
      const TFlashPageAddress where = LocateBlockPage(block, page);
      pages.push_back({where.Chip, where.Page});
    }
  }
  return pages;
}

// The filesystem information loads with 64 page reads: chip 0, pages 0 to 63.
inline constexpr std::uint64_t InfoPageReads = PagesPerBlock;

inline std::vector<TPageRef> InfoPages() {
  std::vector<TPageRef> pages;
  for (std::uint16_t page = 0; page < InfoPageReads; ++page) pages.push_back({0, page});
  return pages;
}

// Puts a song in slot of info: its entry (file number 1 + slot, FileSize
// size, FirstBlock the chain's first block or NoBlock) and its chain, whose
// blocks leave the free chain. No byte of it is stored.
inline void PlaceSong(TFilesystemInfo& info, std::int32_t slot, std::uint32_t size,
                      const std::vector<std::int32_t>& chain) {
  std::vector<std::int32_t> free = sim::FreeBlocks(info);
  std::erase_if(free, [&](std::int32_t block) { return std::ranges::find(chain, block) != chain.end(); });
  sim::SetFreeChain(info, free);
  sim::LinkChain(info, chain);

  TFileEntry& entry = info.Entries.at(static_cast<std::size_t>(slot));
  entry.FileId = static_cast<std::uint16_t>(slot + 1);
  entry.FileSize = size;
  entry.FirstBlock = chain.empty() ? NoBlock : static_cast<std::uint16_t>(chain.front());
}

class TPlayerImageFixture : public ::testing::Test {
 protected:
  // Whatever a test did, the model must have seen no protocol violation.
  void TearDown() override { ExpectNoViolations(); }

  // Puts a song in slot (PlaceSong). The song's bytes (SongBytes(slot, ...))
  // are stored as far as the chain reaches, up to its first block that has
  // no pages on chips 0 to 7. Returns the bytes.
  std::vector<std::uint8_t> AddSong(std::int32_t slot, std::uint32_t size,
                                    const std::vector<std::int32_t>& chain) {
    PlaceSong(Info, slot, size, chain);

    std::vector<std::uint8_t> bytes = SongBytes(static_cast<std::uint32_t>(slot), size);
    const auto readable = static_cast<std::size_t>(
        std::ranges::find_if(chain, [](std::int32_t block) { return block < 1 || block >= BlockCount; }) -
        chain.begin());
    const std::size_t stored = std::min<std::size_t>(size, readable * static_cast<std::size_t>(BlockSize));
    sim::StoreSongData(Flash, std::span(chain).first(readable), std::span(bytes).first(stored));
    return bytes;
  }

  // A chain written in braces, AddSong(slot, size, {5}), is a chain of one
  // block, not a count of blocks.
  std::vector<std::uint8_t> AddSong(std::int32_t slot, std::uint32_t size, std::initializer_list<std::int32_t> chain) {
    return AddSong(slot, size, std::vector<std::int32_t>(chain));
  }

  // A song whose chain is the given number of blocks taken from the head of
  // the free chain (as many as its size needs when blocks is -1).
  std::vector<std::uint8_t> AddSong(std::int32_t slot, std::uint32_t size, std::int32_t blocks = -1) {
    if (blocks < 0) blocks = static_cast<std::int32_t>((size + BlockSize - 1) / BlockSize);
    const std::vector<std::int32_t> free = sim::FreeBlocks(Info);
    return AddSong(slot, size, std::vector<std::int32_t>(free.begin(), free.begin() + blocks));
  }

  // Stores Info into the flash, where the filesystem loads it from.
  void Publish() { sim::StoreFilesystemInfo(Flash, Info); }

  // The pages read since the player's creation or the last ClearOperations().
  std::vector<TPageRef> PagesRead() const {
    std::vector<TPageRef> pages;
    for (const sim::TFlashOp& op : Player.Operations()) {
      if (op.Kind == sim::TFlashOpKind::PageRead) pages.push_back({op.Chip, op.Page});
    }
    return pages;
  }

  // Every page read was a whole page, right after a read-ID exchange with
  // the same chip: 528 bytes, or the 512 of the filesystem information in
  // pages 0 to 63 of chip 0.
  void ExpectWholePagesAfterReadId() const {
    const auto ops = Player.Operations();
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (ops[i].Kind != sim::TFlashOpKind::PageRead) continue;
      const bool info = ops[i].Chip == 0 && ops[i].Page < PagesPerBlock;
      EXPECT_EQ(ops[i].Bytes, info ? InfoPageSize : FlashPageSize) << "operation " << i << ": " << ops[i];
      ASSERT_GT(i, 0U);
      EXPECT_EQ(ops[i - 1].Kind, sim::TFlashOpKind::ReadId) << "operation " << i - 1 << ": " << ops[i - 1];
      EXPECT_EQ(ops[i - 1].Chip, ops[i].Chip) << "operation " << i;
    }
  }

  void ExpectNoViolations() const {
    EXPECT_EQ(Player.ViolationCount(), 0U);
    for (const sim::TViolation& violation : Player.Violations()) ADD_FAILURE() << violation;
  }

  sim::TFlashChips Flash{sim::MaxChips};
  sim::TVirtualPlayer Player{Flash};
  TFakeClock Clock;
  TVoqLink Link{Player, Clock};
  TPlayerPages LinkPages{Link};  // the player's pages, over Link
  TFilesystemInfo Info = sim::EmptyFilesystem(sim::MaxChips);
};

}  // namespace voq::test
