// The writing side of the song stream against the virtual player: new songs,
// Write with its page reads and programs, SetSize and Seek growing and
// shrinking chains, exhaustion of blocks and slots, and failing programs.
// After every test the model must have seen no protocol violation and the
// block table must hold together.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "player/Filesystem.h"
#include "player/PageSource.h"
#include "player/SongStream.h"
#include "sim/PlayerFixture.h"
#include "sim/PlayerImage.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"

namespace voq {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Blocks = std::vector<std::int32_t>;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t Page = FlashPageSize;
constexpr std::int32_t Block = BlockSize;

Bytes RandomBytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// "read 0/65" or "program 1/0" (" failed" when the chip reported a failure),
// "id 3" and "status" for the exchanges that come with reading a song.
std::string Describe(const sim::TFlashOp& op) {
  const std::string where = std::to_string(op.Chip) + "/" + std::to_string(op.Page);
  switch (op.Kind) {
    case sim::TFlashOpKind::PageRead: return "read " + where;
    case sim::TFlashOpKind::PageProgram: return "program " + where + (op.Passed ? "" : " failed");
    case sim::TFlashOpKind::ReadId: return "id " + std::to_string(op.Chip);
    case sim::TFlashOpKind::StatusWord: return "status";
    case sim::TFlashOpKind::ReadStatus: break;
  }
  return "";
}

std::string PageName(const char* what, std::int32_t block, std::int32_t page) {
  const TFlashPageAddress where = LocateBlockPage(block, page);
  return std::string(what) + " " + std::to_string(where.Chip) + "/" + std::to_string(where.Page);
}

// The traffic a Write of count bytes at position must cause on a chain that
// already holds the blocks it reaches: each page it covers whole is
// programmed, each page it covers in part is read first, as every page is
// read: its chip identified, then the page.
std::vector<std::string> ExpectedWriteTraffic(const Blocks& chain, std::int32_t position, std::int32_t count) {
  std::vector<std::string> traffic;
  for (std::int32_t q = position / Page; count > 0 && q <= (position + count - 1) / Page; ++q) {
    const std::int32_t block = chain.at(static_cast<std::size_t>(q / PagesPerBlock));
    const bool whole = q * Page >= position && (q + 1) * Page <= position + count;
    if (!whole) {
      traffic.push_back("id " + std::to_string(LocateBlockPage(block, 0).Chip));
      traffic.push_back(PageName("read", block, q % PagesPerBlock));
    }
    traffic.push_back(PageName("program", block, q % PagesPerBlock));
  }
  return traffic;
}

// The chain that starts at first, straight from the table.
Blocks ChainFrom(const TFilesystemInfo& info, std::uint16_t first) {
  Blocks chain;
  for (std::uint16_t block = first; block != NoBlock && block >= 1 && block <= BlockCount &&
                                    chain.size() <= static_cast<std::size_t>(BlockCount);
       block = info.Blocks[block - 1u].Successor) {
    chain.push_back(block);
  }
  return chain;
}

Blocks FreeChain(const TVoqFilesystem& filesystem) {
  return ChainFrom(filesystem.Info(), filesystem.Info().FreeListHead);
}

Blocks SongChain(const TVoqFilesystem& filesystem, std::int32_t slot) {
  return ChainFrom(filesystem.Info(), filesystem.GetFileEntry(slot).FirstBlock);
}

std::size_t BlocksFor(std::int64_t size) { return static_cast<std::size_t>((size + Block - 1) / Block); }

// Every block the player has lies in exactly one chain, the free chain or the
// chain of one occupied slot, and no chain leads to a block it lacks; in each
// chain the predecessor links mirror the successor links; and each song's
// chain holds at least the blocks its size needs.
void ExpectConsistentBlockTable(const TVoqFilesystem& filesystem) {
  const TFilesystemInfo& info = filesystem.Info();
  constexpr std::int32_t Unowned = -2, FreeOwner = -1;
  std::array<std::int32_t, BlockCount + 1> owner;
  owner.fill(Unowned);
  const auto walk = [&](std::uint16_t first, std::int32_t who) {
    std::uint16_t previous = NoBlock;
    std::size_t length = 0;
    for (std::uint16_t block = first; block != NoBlock; block = info.Blocks[block - 1u].Successor) {
      if (block < 1 || block > BlockCount) {
        ADD_FAILURE() << "chain of " << who << " leads to block number " << block;
        return length;
      }
      const TBlockLink& link = info.Blocks[block - 1u];
      if (link.Successor == AbsentBlock) ADD_FAILURE() << "chain of " << who << " holds absent block " << block;
      if (owner[block] != Unowned) {
        ADD_FAILURE() << "block " << block << " lies in the chains of " << owner[block] << " and " << who;
        return length;
      }
      owner[block] = who;
      EXPECT_EQ(link.Predecessor, previous) << "predecessor of block " << block << " in the chain of " << who;
      previous = block;
      ++length;
    }
    return length;
  };
  walk(info.FreeListHead, FreeOwner);
  for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
    const TFileEntry& entry = info.Entries[static_cast<std::size_t>(slot)];
    if (entry.FileId == EmptySlotId) continue;
    EXPECT_GE(walk(entry.FirstBlock, slot), BlocksFor(entry.FileSize)) << "chain of slot " << slot;
  }
  for (std::int32_t block = 1; block <= BlockCount; ++block) {
    const bool present = info.Blocks[static_cast<std::size_t>(block - 1)].Successor != AbsentBlock;
    if (present && owner[static_cast<std::size_t>(block)] == Unowned) ADD_FAILURE() << "block " << block << " lies in no chain";
  }
}

struct TSong {
  Blocks Chain;
  std::uint32_t Size = 0;
};

// A block table in which only the blocks named are present: the free chain
// and one song per slot from slot 0 on.
TFilesystemInfo Table(const Blocks& free, const std::vector<TSong>& songs) {
  TFilesystemInfo info = sim::EmptyFilesystem(0);
  sim::SetFreeChain(info, free);
  for (std::size_t slot = 0; slot < songs.size(); ++slot) {
    sim::LinkChain(info, songs[slot].Chain);
    TFileEntry& entry = info.Entries[slot];
    entry.FileId = static_cast<std::uint16_t>(slot + 1);
    entry.FirstBlock = songs[slot].Chain.empty() ? NoBlock : static_cast<std::uint16_t>(songs[slot].Chain[0]);
    entry.FileSize = songs[slot].Size;
  }
  return info;
}

class TStreamWriteTest : public sim::test::TPlayerTest {
 protected:
  void SetUp() override { Player.SetRecordAccesses(false); }

  void TearDown() override {
    ExpectNoViolations();
    if (Filesystem) ExpectConsistentBlockTable(*Filesystem);
  }

  TVoqFilesystem& Load(const TFilesystemInfo& info) {
    Filesystem = std::make_unique<TVoqFilesystem>(info);
    return *Filesystem;
  }

  TVoqStream Open(std::int32_t slot) { return TVoqStream(LinkPages, *Filesystem, slot); }

  // The flash operations since the last call, as Describe() puts them. The
  // status words are left out: the keep-alive poll of a page read comes by
  // the clock, not by the pages (WriteReadsAPartialPageAsEveryPageIsRead
  // shows where it comes).
  std::vector<std::string> Traffic() {
    std::vector<std::string> traffic;
    for (const sim::TFlashOp& op : Player.Operations()) {
      if (op.Kind != sim::TFlashOpKind::ReadStatus && op.Kind != sim::TFlashOpKind::StatusWord) {
        traffic.push_back(Describe(op));
      }
    }
    Player.ClearOperations();
    return traffic;
  }

  // Reads count bytes at position, after a size query that takes in what was
  // written past the end (Write leaves the size alone).
  Bytes ReadBack(TVoqStream& stream, std::int32_t position, std::int32_t count) {
    Bytes bytes(static_cast<std::size_t>(count));
    stream.Size();
    stream.Seek(position, SeekFromBeginning);
    EXPECT_EQ(stream.Read(bytes), count);
    return bytes;
  }

  Bytes FlashPage(std::int32_t block, std::int32_t page) const {
    const TFlashPageAddress where = LocateBlockPage(block, page);
    const sim::TPage& bytes = Flash.Page(where.Chip, where.Page);
    return Bytes(bytes.begin(), bytes.end());
  }

  std::unique_ptr<TVoqFilesystem> Filesystem;
  TPlayerPages LinkPages{Link};
};

TEST_F(TStreamWriteTest, NewSongTakesTheFirstEmptySlotAndSendsNothing) {
  TFilesystemInfo info = Table({30, 31}, {{{7}, 10}, {{12}, 20}, {{}, 0}});
  info.Entries[5].FileId = 9;  // occupied, but after the first empty slot
  info.Entries[5].FirstBlock = NoBlock;
  TVoqFilesystem& filesystem = Load(info);
  TVoqStream stream = Open(TVoqStream::NewSong);

  EXPECT_EQ(&stream.Entry(), &filesystem.GetFileEntry(3));
  EXPECT_EQ(stream.Entry().FileId, 10);
  EXPECT_EQ(stream.Entry().FirstBlock, NoBlock);
  EXPECT_EQ(stream.Entry().FileSize, 0u);
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_THAT(FreeChain(filesystem), ElementsAre(30, 31));
  EXPECT_THAT(Traffic(), IsEmpty());
}

TEST_F(TStreamWriteTest, FirstWriteOf1000BytesProgramsOnePageWholeAndTheNextAfterReadingIt) {
  TVoqFilesystem& filesystem = Load(sim::EmptyFilesystem(FittedChips));
  const std::int32_t freeBefore = filesystem.GetFreeMemory();
  test::TLogCapture log;
  TVoqStream stream = Open(TVoqStream::NewSong);
  const Bytes data = RandomBytes(1000, 1);

  EXPECT_EQ(stream.Write(data), 1000);
  EXPECT_EQ(stream.Entry().FirstBlock, 1);
  EXPECT_EQ(stream.Position(), 1000);
  EXPECT_EQ(stream.Entry().FileSize, 0u) << "Write leaves the size alone";
  // Block 1 is linear page 64. The partial page is read as every page is,
  // the player polled and its chip identified first; each exchange is traced.
  EXPECT_THAT(Traffic(), ElementsAre("program 0/64", "id 0", "read 0/65", "program 0/65"));
  EXPECT_THAT(log.Lines, ElementsAre("TVoqFilesystem.AllocFileEntry: Allocated file entry 0",
                                     "TVoqFilesystem.AllocFileBlock: Allocated block 1",
                                     "WriteFlashRam(00, 64, 528, <ptr>)", "ReadStatusWord() = 5F55 (valid)",
                                     "ReadFlashId(00) = 5A C3",
                                     "ReadFlashRam(00, 65, 528, <ptr>): ready after 1.000 ms, bytes all FF",
                                     "WriteFlashRam(00, 65, 528, <ptr>)"));

  Bytes page1(data.begin() + Page, data.end());
  page1.resize(Page, 0xFF);
  EXPECT_EQ(FlashPage(1, 0), Bytes(data.begin(), data.begin() + Page));
  EXPECT_EQ(FlashPage(1, 1), page1);

  EXPECT_EQ(stream.Size(), 1000);
  EXPECT_EQ(stream.Entry().FileSize, 1000u);
  EXPECT_EQ(stream.Position(), 1000);
  EXPECT_EQ(filesystem.GetFreeMemory(), freeBefore - Block) << "the size query allocates nothing";
  EXPECT_EQ(ReadBack(stream, 0, 1000), data);
}

TEST_F(TStreamWriteTest, PartialPagesAreReadOnceBeforeProgrammingAndWholePagesAreNot) {
  struct Case {
    const char* Name;
    Blocks Chain;
    std::int32_t Position, Count;
    std::vector<std::string> Traffic;
  };
  const std::vector<Case> cases = {
      {"whole pages from a page boundary", {1, 2}, Page, 2 * Page, {"program 0/65", "program 0/66"}},
      {"inside one page", {1, 2}, 1000, 10, {"id 0", "read 0/65", "program 0/65"}},
      {"from inside a page to its end", {1, 2}, 500, 28, {"id 0", "read 0/64", "program 0/64"}},
      {"from a page boundary into a page", {1, 2}, Page, 600, {"program 0/65", "id 0", "read 0/66", "program 0/66"}},
      {"head, whole page and tail", {1, 2}, 500, 600,
       {"id 0", "read 0/64", "program 0/64", "program 0/65", "id 0", "read 0/66", "program 0/66"}},
      {"over a block boundary", {3, 1}, Block - 10, 20,
       {"id 0", "read 0/255", "program 0/255", "id 0", "read 0/64", "program 0/64"}},
      {"whole last page of a block then the first of the next", {5, 9}, Block - Page, 2 * Page, {"program 0/383", "program 0/576"}},
      {"block 511 page 63 and block 512 page 0", {511, 512}, Block - Page, 2 * Page, {"program 0/32767", "program 1/0"}},
      {"page 0 of block 512", {511, 512}, Block, 1, {"id 1", "read 1/0", "program 1/0"}},
      {"last page of the last chip fitted", {3071}, Block - Page, Page, {"program 5/32767"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Flash = sim::TFlashChips(FittedChips);
    TVoqFilesystem& filesystem =
        Load(Table({20, 21}, {{c.Chain, static_cast<std::uint32_t>(c.Chain.size()) * Block}}));
    TVoqStream stream = Open(0);
    const Bytes data = RandomBytes(static_cast<std::size_t>(c.Count), static_cast<std::uint32_t>(c.Position));

    stream.Seek(c.Position, SeekFromBeginning);
    EXPECT_EQ(stream.Write(data), c.Count);
    EXPECT_EQ(stream.Position(), c.Position + c.Count);
    EXPECT_THAT(Traffic(), ElementsAreArray(c.Traffic));
    EXPECT_EQ(ExpectedWriteTraffic(c.Chain, c.Position, c.Count), c.Traffic) << "the oracle agrees";
    EXPECT_EQ(SongChain(filesystem, 0), c.Chain) << "no block allocated";

    EXPECT_EQ(ReadBack(stream, c.Position, c.Count), data);
    // The bytes around the piece are still erased: the head and tail pieces
    // programmed them back as they were.
    const std::int32_t before = c.Position % Page;
    const std::int32_t after = (Page - (c.Position + c.Count) % Page) % Page;
    EXPECT_EQ(ReadBack(stream, c.Position - before, before), Bytes(static_cast<std::size_t>(before), 0xFF));
    EXPECT_EQ(ReadBack(stream, c.Position + c.Count, after), Bytes(static_cast<std::size_t>(after), 0xFF));
    ExpectNoViolations();
    Player.ClearRecords();
  }
}

TEST_F(TStreamWriteTest, WriteEndingAtABlockEndAllocatesNothingBeyondIt) {
  TVoqFilesystem& filesystem = Load(Table({40, 3, 41}, {}));
  test::TLogCapture log;
  TVoqStream stream = Open(TVoqStream::NewSong);
  const Bytes data = RandomBytes(static_cast<std::size_t>(Block + 1), 2);
  log.Lines.clear();

  EXPECT_EQ(stream.Write(std::span(data).first(static_cast<std::size_t>(Block))), Block);
  EXPECT_THAT(SongChain(filesystem, 0), ElementsAre(40));
  EXPECT_THAT(FreeChain(filesystem), ElementsAre(3, 41));
  EXPECT_THAT(Traffic(), ElementsAreArray(ExpectedWriteTraffic({40}, 0, Block)));

  EXPECT_EQ(stream.Write(std::span(data).last(1)), 1);
  EXPECT_THAT(SongChain(filesystem, 0), ElementsAre(40, 3));
  EXPECT_THAT(FreeChain(filesystem), ElementsAre(41));
  EXPECT_THAT(Traffic(), ElementsAre("id 0", "read 0/192", "program 0/192"));
  EXPECT_THAT(log.Lines, ::testing::Contains("TVoqFilesystem.AllocFileBlock: Allocated block 40"));
  EXPECT_EQ(std::count_if(log.Lines.begin(), log.Lines.end(),
                          [](const std::string& line) { return line.starts_with("TVoqFilesystem."); }),
            2);
  EXPECT_EQ(ReadBack(stream, 0, Block + 1), data);
}

TEST_F(TStreamWriteTest, OneWriteOverSeveralBlocksTakesThemFromTheFreeChainInOrder) {
  TVoqFilesystem& filesystem = Load(Table({600, 2, 1500, 7, 8}, {}));
  TVoqStream stream = Open(TVoqStream::NewSong);
  const Bytes data = RandomBytes(static_cast<std::size_t>(3 * Block + 100), 3);

  EXPECT_EQ(stream.Write(data), 3 * Block + 100);
  EXPECT_THAT(SongChain(filesystem, 0), ElementsAre(600, 2, 1500, 7));
  EXPECT_THAT(FreeChain(filesystem), ElementsAre(8));
  EXPECT_THAT(Traffic(), ElementsAreArray(ExpectedWriteTraffic({600, 2, 1500, 7}, 0, 3 * Block + 100)));
  EXPECT_EQ(ReadBack(stream, 0, 3 * Block + 100), data);
}

// Songs cut into pieces of random sizes, written piece by piece in a random
// order and interleaved, on blocks spread over all fitted chips: every byte
// is written once into erased flash, so each song must read back exactly.
TEST_F(TStreamWriteTest, SongsWrittenInPiecesInAnyOrderReadBackByteForByte) {
  std::mt19937 random(20030714);
  TFilesystemInfo info = sim::EmptyFilesystem(FittedChips);
  Blocks free = sim::FreeBlocks(info);
  std::shuffle(free.begin(), free.end(), random);
  sim::SetFreeChain(info, free);
  TVoqFilesystem& filesystem = Load(info);

  struct TPiece {
    std::int32_t Song, Start, Count;
  };
  std::vector<Bytes> songs;
  std::vector<std::unique_ptr<TVoqStream>> streams;
  std::vector<TPiece> pieces;
  const auto size = [&](std::int32_t low, std::int32_t high) {
    return std::uniform_int_distribution<std::int32_t>(low, high)(random);
  };
  for (std::int32_t song = 0; song < 4; ++song) {
    songs.push_back(RandomBytes(static_cast<std::size_t>(size(1, 4 * Block)), static_cast<std::uint32_t>(random())));
    streams.push_back(std::make_unique<TVoqStream>(LinkPages, filesystem, TVoqStream::NewSong));
    const auto length = static_cast<std::int32_t>(songs.back().size());
    for (std::int32_t start = 0; start < length;) {
      // Odd sizes, whole pages and pieces of more than a block.
      const std::int32_t kind = size(0, 3);
      std::int32_t count = kind == 0 ? size(1, Page) : kind == 1 ? Page * size(1, 4) : size(1, 2 * Block);
      count = std::min(count, length - start);
      pieces.push_back({song, start, count});
      start += count;
    }
  }
  std::shuffle(pieces.begin(), pieces.end(), random);

  for (const TPiece& piece : pieces) {
    TVoqStream& stream = *streams[static_cast<std::size_t>(piece.Song)];
    EXPECT_EQ(stream.Seek(piece.Start, SeekFromBeginning), piece.Start);
    Traffic();
    const auto bytes = std::span(songs[static_cast<std::size_t>(piece.Song)])
                           .subspan(static_cast<std::size_t>(piece.Start), static_cast<std::size_t>(piece.Count));
    ASSERT_EQ(stream.Write(bytes), piece.Count);
    EXPECT_EQ(stream.Position(), piece.Start + piece.Count);
    EXPECT_EQ(Traffic(), ExpectedWriteTraffic(SongChain(filesystem, piece.Song), piece.Start, piece.Count))
        << "song " << piece.Song << " at " << piece.Start << ", " << piece.Count << " bytes";
    if (HasFailure()) return;
  }
  ExpectConsistentBlockTable(filesystem);

  for (std::int32_t song = 0; song < 4; ++song) {
    SCOPED_TRACE("song " + std::to_string(song));
    const Bytes& data = songs[static_cast<std::size_t>(song)];
    const auto length = static_cast<std::int32_t>(data.size());
    streams[static_cast<std::size_t>(song)]->Seek(length, SeekFromBeginning);
    EXPECT_EQ(SongChain(filesystem, song).size(), BlocksFor(length));

    TVoqStream reader = Open(song);
    EXPECT_EQ(reader.Size(), length);
    Bytes whole;
    for (Bytes piece(static_cast<std::size_t>(Block)); reader.Position() < length;) {
      const std::int32_t got = reader.Read(piece);
      ASSERT_GT(got, 0);
      whole.insert(whole.end(), piece.begin(), piece.begin() + got);
    }
    EXPECT_TRUE(whole == data);
    for (int check = 0; check < 20; ++check) {
      const std::int32_t start = size(0, length - 1);
      const std::int32_t count = size(1, std::min(length - start, 3 * Page));
      EXPECT_TRUE(ReadBack(reader, start, count) ==
                  Bytes(data.begin() + start, data.begin() + start + count))
          << start << ", " << count;
    }
  }
}

// Write leaves the size alone; the first seek that follows, whichever way it
// goes, takes the bytes written past the end into the song.
TEST_F(TStreamWriteTest, SeekingBackAfterAWriteKeepsTheWrittenBytesInTheSong) {
  TVoqFilesystem& filesystem = Load(Table({1, 2}, {}));
  TVoqStream stream = Open(TVoqStream::NewSong);
  const Bytes data = RandomBytes(1000, 12);
  ASSERT_EQ(stream.Write(data), 1000);
  EXPECT_EQ(filesystem.GetFileEntry(0).FileSize, 0u);

  EXPECT_EQ(stream.Seek(0, SeekFromBeginning), 0);
  EXPECT_EQ(stream.Size(), 1000);
  EXPECT_THAT(SongChain(filesystem, 0), ElementsAre(1));
  EXPECT_EQ(ReadBack(stream, 0, 1000), data);
}

// Programming can only clear bits, and nothing erases a page before it is
// programmed: writing over bytes already written leaves the AND of the old
// and the new bytes, not the new ones.
TEST_F(TStreamWriteTest, WritingOverWrittenBytesLeavesTheirAnd) {
  Load(Table({1}, {}));
  TVoqStream stream = Open(TVoqStream::NewSong);
  const Bytes first = {0xF0, 0xFF, 0x0F, 0xAA};
  const Bytes second = {0x3C, 0x00, 0xFF, 0x55};
  ASSERT_EQ(stream.Write(first), 4);
  stream.Seek(0, SeekFromBeginning);
  ASSERT_EQ(stream.Write(second), 4);
  EXPECT_THAT(ReadBack(stream, 0, 4), ElementsAre(0x30, 0x00, 0x0F, 0x00));
}

// A freed block keeps its bytes, so a song that later takes it gets the AND
// of the old bytes and its own.
TEST_F(TStreamWriteTest, ABlockFreedAndTakenAgainKeepsItsOldBitsCleared) {
  TVoqFilesystem& filesystem = Load(Table({1, 2}, {}));
  TVoqStream first = Open(TVoqStream::NewSong);
  const Bytes old = RandomBytes(static_cast<std::size_t>(Block + 1), 13);
  ASSERT_EQ(first.Write(old), Block + 1);
  first.SetSize(Block);
  EXPECT_THAT(FreeChain(filesystem), ElementsAre(2));

  TVoqStream second = Open(TVoqStream::NewSong);
  const Bytes fresh = {0x0F};
  ASSERT_EQ(second.Write(fresh), 1);
  EXPECT_THAT(SongChain(filesystem, 1), ElementsAre(2));
  EXPECT_THAT(ReadBack(second, 0, 1), ElementsAre(old.back() & 0x0F));
}

struct TResizeCase {
  const char* Name;
  Blocks Free;
  TSong Before;
  std::int32_t NewSize;
  Blocks ChainAfter;
  Blocks FreeAfter;
  std::vector<std::string> Log;
};

TEST_F(TStreamWriteTest, SetSizeFitsTheChainAndFreesInChainOrder) {
  const auto allocated = [](int block) { return "TVoqFilesystem.AllocFileBlock: Allocated block " + std::to_string(block); };
  const auto freed = [](int block) { return "TVoqFilesystem.FreeFileBlock: Freed block " + std::to_string(block); };
  const std::vector<TResizeCase> cases = {
      {"three blocks for a song without blocks", {4, 5, 6, 9}, {{}, 0}, 2 * Block + 1, {4, 5, 6}, {9},
       {allocated(4), allocated(5), allocated(6)}},
      {"exactly one block", {9}, {{4, 5, 6}, 3 * Block}, Block, {4}, {6, 5, 9}, {freed(5), freed(6)}},
      {"one byte more needs two", {9}, {{4}, 10}, Block + 1, {4, 9}, {}, {allocated(9)}},
      {"one byte frees B then C", {30, 31}, {{7, 12, 20}, 3 * Block}, 1, {7}, {20, 12, 30, 31}, {freed(12), freed(20)}},
      {"size 0 keeps the first block", {30}, {{7, 12, 20}, 3 * Block}, 0, {7}, {20, 12, 30}, {freed(12), freed(20)}},
      {"size 0 without blocks allocates nothing", {30}, {{}, 5}, 0, {}, {30}, {}},
      {"same number of blocks", {30}, {{7, 12}, Block + 1}, 2 * Block, {7, 12}, {30}, {}},
      {"growing a chain that ends early", {30, 31}, {{7}, 2 * Block}, 3 * Block - 1, {7, 30, 31}, {}, {allocated(30), allocated(31)}},
  };
  for (const TResizeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TVoqFilesystem& filesystem = Load(Table(c.Free, {c.Before}));
    TVoqStream stream = Open(0);
    test::TLogCapture log;
    stream.SetSize(c.NewSize);
    EXPECT_EQ(stream.Entry().FileSize, static_cast<std::uint32_t>(c.NewSize));
    EXPECT_EQ(SongChain(filesystem, 0), c.ChainAfter);
    EXPECT_EQ(stream.Entry().FirstBlock, c.ChainAfter.empty() ? NoBlock : c.ChainAfter.front());
    EXPECT_EQ(FreeChain(filesystem), c.FreeAfter);
    EXPECT_EQ(log.Lines, c.Log);
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_THAT(Traffic(), IsEmpty()) << "sizing touches no page";
    ExpectConsistentBlockTable(filesystem);
  }
}

TEST_F(TStreamWriteTest, SeekPastTheEndExtendsTheSong) {
  TVoqFilesystem& filesystem = Load(Table({30, 31}, {{{7}, 1000}}));
  TVoqStream stream = Open(0);
  EXPECT_EQ(stream.Seek(Block + 1000, SeekFromBeginning), Block + 1000);
  EXPECT_EQ(stream.Entry().FileSize, static_cast<std::uint32_t>(Block + 1000));
  EXPECT_THAT(SongChain(filesystem, 0), ElementsAre(7, 30));
  EXPECT_EQ(stream.Seek(10, SeekFromEnd), Block + 1010);
  EXPECT_EQ(stream.Entry().FileSize, static_cast<std::uint32_t>(Block + 1010));
  EXPECT_THAT(SongChain(filesystem, 0), ElementsAre(7, 30));
  EXPECT_THAT(Traffic(), IsEmpty());
}

TEST_F(TStreamWriteTest, AfterACutBelowThePositionAnySeekOrTheSizeQueryExtendsBack) {
  struct Case {
    const char* Name;
    std::int32_t (*Query)(TVoqStream&);
  };
  const std::vector<Case> cases = {
      {"size query", [](TVoqStream& s) { return static_cast<std::int32_t>(s.Size()); }},
      {"seek from the current position", [](TVoqStream& s) { return s.Seek(0, SeekFromCurrent); }},
      {"seek with an unknown origin", [](TVoqStream& s) { return s.Seek(123, 3); }},
      {"seek from the start", [](TVoqStream& s) { return s.Seek(2 * Block + 5, SeekFromBeginning); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TVoqFilesystem& filesystem = Load(Table({30}, {{{7, 12, 20}, 3 * Block}}));
    TVoqStream stream = Open(0);
    stream.Seek(2 * Block + 5, SeekFromBeginning);
    stream.SetSize(100);
    EXPECT_EQ(stream.Position(), 2 * Block + 5);
    EXPECT_THAT(SongChain(filesystem, 0), ElementsAre(7));
    EXPECT_THAT(FreeChain(filesystem), ElementsAre(20, 12, 30));

    EXPECT_EQ(c.Query(stream), 2 * Block + 5);
    EXPECT_EQ(stream.Entry().FileSize, static_cast<std::uint32_t>(2 * Block + 5));
    EXPECT_THAT(SongChain(filesystem, 0), ElementsAre(7, 20, 12));
    EXPECT_THAT(FreeChain(filesystem), ElementsAre(30));
  }
}

TEST_F(TStreamWriteTest, WriteStopsAtTheLastFreeBlockAndProgramsNothingBeyond) {
  TVoqFilesystem& filesystem = Load(Table({30}, {}));
  test::TLogCapture log;
  TVoqStream stream = Open(TVoqStream::NewSong);
  const Bytes data = RandomBytes(static_cast<std::size_t>(Block + 600), 4);

  EXPECT_EQ(stream.Write(data), Block);
  EXPECT_EQ(stream.Position(), Block);
  EXPECT_THAT(Traffic(), ElementsAreArray(ExpectedWriteTraffic({30}, 0, Block)));
  EXPECT_THAT(SongChain(filesystem, 0), ElementsAre(30));
  EXPECT_THAT(FreeChain(filesystem), IsEmpty());
  EXPECT_EQ(log.Lines.back(), "TVoqFilesystem.AllocFileBlock: Allocated block -1");

  EXPECT_EQ(stream.Write(std::span(data).last(600)), 0) << "nothing left to write into";
  EXPECT_EQ(stream.Position(), Block);
  EXPECT_THAT(Traffic(), IsEmpty());
  EXPECT_EQ(stream.Size(), Block);
  EXPECT_EQ(ReadBack(stream, 0, Block), Bytes(data.begin(), data.begin() + Block));
}

TEST_F(TStreamWriteTest, WriteWithNoFreeBlockAtAllWritesNothing) {
  TVoqFilesystem& filesystem = Load(Table({}, {}));
  TVoqStream stream = Open(TVoqStream::NewSong);
  EXPECT_EQ(stream.Write(RandomBytes(10, 5)), 0);
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_EQ(stream.Entry().FirstBlock, NoBlock);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_THAT(Traffic(), IsEmpty());
  EXPECT_EQ(filesystem.GetFreeMemory(), 0);
}

TEST_F(TStreamWriteTest, GrowingBeyondTheFreeBlocksChangesNothingAndIsReported) {
  const TFilesystemInfo info = Table({30, 31}, {{{7}, 10}});
  TVoqFilesystem& filesystem = Load(info);
  TVoqStream stream = Open(0);
  stream.Seek(5, SeekFromBeginning);
  test::TLogCapture log;

  EXPECT_THROW(stream.SetSize(3 * Block + 1), TFilesystemError);
  EXPECT_THROW(stream.Seek(4 * Block, SeekFromBeginning), TFilesystemError);
  EXPECT_EQ(std::memcmp(&filesystem.Info(), &info, sizeof info), 0) << "size and chains unchanged";
  EXPECT_EQ(stream.Position(), 5) << "a seek that could not extend the song does not move";
  EXPECT_THAT(log.Lines, IsEmpty());
  EXPECT_EQ(stream.Size(), 10) << "the stream goes on working";

  stream.SetSize(3 * Block);
  EXPECT_THAT(SongChain(filesystem, 0), ElementsAre(7, 30, 31));
}

TEST_F(TStreamWriteTest, NoNewSongWhenEverySlotIsTaken) {
  TFilesystemInfo info = sim::EmptyFilesystem(1);
  for (TFileEntry& entry : info.Entries) {
    entry.FileId = 3;
    entry.FirstBlock = NoBlock;
  }
  TVoqFilesystem& filesystem = Load(info);
  EXPECT_THROW(Open(TVoqStream::NewSong), TFilesystemError);
  EXPECT_EQ(std::memcmp(&filesystem.Info(), &info, sizeof info), 0);
}

TEST_F(TStreamWriteTest, NegativeCountsSizesAndPositionsAreRefused) {
  const TFilesystemInfo info = Table({30}, {{{7}, 100}});
  TVoqFilesystem& filesystem = Load(info);
  TVoqStream stream = Open(0);
  EXPECT_THROW(stream.SetSize(-1), std::invalid_argument);
  EXPECT_EQ(stream.Seek(-5, SeekFromBeginning), -5);
  EXPECT_THROW(stream.Write(RandomBytes(10, 6)), std::out_of_range);
  EXPECT_EQ(stream.Position(), -5);
  EXPECT_EQ(std::memcmp(&filesystem.Info(), &info, sizeof info), 0);
  EXPECT_THAT(Traffic(), IsEmpty());
}

TEST_F(TStreamWriteTest, EmptyWriteDoesNothingAtAll) {
  TVoqFilesystem& filesystem = Load(Table({30}, {}));
  TVoqStream stream = Open(TVoqStream::NewSong);
  EXPECT_EQ(stream.Write({}), 0);
  EXPECT_EQ(stream.Entry().FirstBlock, NoBlock);
  EXPECT_THAT(FreeChain(filesystem), ElementsAre(30));
  EXPECT_THAT(Traffic(), IsEmpty());
}

// A song chain that returns to a block it has passed: writing into it and
// resizing it are refused before a page is programmed or a link changed.
TEST_F(TStreamWriteTest, DamagedSongChainIsRefusedBeforeAnythingChanges) {
  TFilesystemInfo info = Table({30}, {{{7, 12}, 3 * Block}});
  info.Blocks[12 - 1].Successor = 7;
  TVoqFilesystem& filesystem = Load(info);
  TVoqStream stream = Open(0);
  stream.Seek(2 * Block, SeekFromBeginning);
  EXPECT_THROW(stream.Write(RandomBytes(10, 14)), TFilesystemError);
  EXPECT_EQ(stream.Position(), 2 * Block);
  EXPECT_THROW(stream.SetSize(Block), TFilesystemError);
  EXPECT_THROW(stream.SetSize(0), TFilesystemError);
  EXPECT_THROW(stream.SetSize(5 * Block), TFilesystemError);
  EXPECT_EQ(std::memcmp(&filesystem.Info(), &info, sizeof info), 0);
  EXPECT_THAT(Traffic(), IsEmpty());
  Filesystem.reset();  // the table is damaged on purpose
}

TEST_F(TStreamWriteTest, FailedProgramIsNotTakenForSuccess) {
  Load(Table({1}, {}));
  TVoqStream stream = Open(TVoqStream::NewSong);
  Player.InjectProgramFailure(0, 65);  // block 1, page 1
  const Bytes data = RandomBytes(3 * Page, 7);

  EXPECT_THROW(stream.Write(data), TStreamError);
  EXPECT_EQ(stream.Position(), Page) << "the page before the failure was written";
  EXPECT_THAT(Traffic(), ElementsAre("program 0/64", "program 0/65 failed"));

  // A head piece whose program fails leaves the position where it was.
  stream.Seek(Page + 3, SeekFromBeginning);
  EXPECT_THROW(stream.Write(std::span(data).first(10)), TStreamError);
  EXPECT_EQ(stream.Position(), Page + 3);
  EXPECT_THAT(Traffic(), ElementsAre("id 0", "read 0/65", "program 0/65 failed"));
}

TEST_F(TStreamWriteTest, ProgramOrPageReadThatRunsOutOfTimeIsNotTakenForSuccess) {
  Load(Table({1}, {}));
  TVoqStream stream = Open(TVoqStream::NewSong);
  Player.SetReadyDelay(1'000'000);  // far longer than the link waits

  EXPECT_THROW(stream.Write(RandomBytes(static_cast<std::size_t>(Page), 8)), TStreamError);
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_EQ(test::ThrownMessage<TStreamError>([&] { stream.Write(RandomBytes(10, 9)); }),
            "the player did not deliver page 0 of block 1 to be rewritten because its flash chip did not get ready");
  EXPECT_EQ(stream.Position(), 0);
  const std::vector<std::string> traffic = Traffic();
  EXPECT_EQ(traffic.back(), "read 0/64") << "a head piece that cannot be read is not programmed";
  EXPECT_EQ(std::count(traffic.begin(), traffic.end(), "read 0/64"), 1);
}

// The page a partial piece needs is read as every page is read: the
// keep-alive poll when it is due, the chip's identification, then the page.
// A player that the poll or the identification shows gone is not asked for
// the page, and the write stops there with the reason, programming nothing.
TEST_F(TStreamWriteTest, WriteReadsAPartialPageAsEveryPageIsRead) {
  using namespace std::chrono_literals;
  Clock.MonotonicStep = 0ns;  // time passes only where the test moves it
  Load(Table({1}, {}));
  TVoqStream stream = Open(TVoqStream::NewSong);
  const auto exchanges = [this] {
    std::vector<std::string> traffic;
    for (const sim::TFlashOp& op : Player.Operations()) {
      if (op.Kind != sim::TFlashOpKind::ReadStatus) traffic.push_back(Describe(op));
    }
    Player.ClearOperations();
    return traffic;
  };

  EXPECT_EQ(stream.Write(RandomBytes(10, 15)), 10);
  EXPECT_THAT(exchanges(), ElementsAre("status", "id 0", "read 0/64", "program 0/64")) << "the run's first poll";
  EXPECT_EQ(stream.Write(RandomBytes(10, 16)), 10);
  EXPECT_THAT(exchanges(), ElementsAre("id 0", "read 0/64", "program 0/64")) << "no poll due";
  Clock.Advance(KeepAliveInterval + 1ms);
  EXPECT_EQ(stream.Write(RandomBytes(10, 17)), 10);
  EXPECT_THAT(exchanges(), ElementsAre("status", "id 0", "read 0/64", "program 0/64")) << "a poll due";

  struct Case {
    const char* Name;
    void (*Setup)(sim::TVirtualPlayer&);
    bool PollDue;
    const char* Reason;
  };
  const Case cases[] = {
      {"chip answers another identification",
       [](sim::TVirtualPlayer& player) { player.SetFlashId(0, 0x1234); }, false,
       "because it went away (it no longer answers as it did)"},
      {"another status byte", [](sim::TVirtualPlayer& player) { player.SetStatusByte(0x54); }, true,
       "because it went away (it no longer answers as it did)"},
      {"switched off", [](sim::TVirtualPlayer& player) { player.SetPoweredOn(false); }, true,
       "because it stopped answering"},
      {"cable out, lines high",
       [](sim::TVirtualPlayer& player) {
         player.SetUnpluggedLines(sim::TVirtualPlayer::LinesHigh);
         player.UnplugAfter(0);
       },
       false, "because it went away (it no longer answers as it did)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Setup(Player);
    if (c.PollDue) Clock.Advance(KeepAliveInterval + 1ms);
    const std::int32_t position = stream.Position();
    EXPECT_EQ(test::ThrownMessage<TStreamError>([&] { stream.Write(RandomBytes(600, 18)); }),
              "the player did not deliver page " + std::to_string(position / Page) +
                  " of block 1 to be rewritten " + c.Reason);
    EXPECT_EQ(stream.Position(), position);
    const std::vector<std::string> traffic = exchanges();
    EXPECT_THAT(traffic, ::testing::Not(::testing::Contains(::testing::StartsWith("read"))));
    EXPECT_THAT(traffic, ::testing::Not(::testing::Contains(::testing::StartsWith("program"))));

    // Back as it was, the player takes the same write.
    Player.SetFlashId(0, sim::TVirtualPlayer::DefaultFlashId);
    Player.SetStatusByte(sim::TVirtualPlayer::DefaultStatusByte);
    Player.SetPoweredOn(true);
    Player.Replug();
    Clock.Advance(KeepAliveInterval + 1ms);
    stream.Seek(position, SeekFromBeginning);
    EXPECT_EQ(stream.Write(RandomBytes(600, 19)), 600);
    stream.Seek(Page + 3, SeekFromBeginning);  // the next case starts inside page 1
    exchanges();
  }
}

TEST_F(TStreamWriteTest, PulledCableStopsTheWriteWhichCanGoOnAfterReplugging) {
  Load(Table({1, 2}, {}));
  TVoqStream stream = Open(TVoqStream::NewSong);
  const Bytes data = RandomBytes(static_cast<std::size_t>(5 * Page + 7), 10);
  Player.UnplugAfter(2);

  EXPECT_THROW(stream.Write(data), TStreamError);
  EXPECT_EQ(stream.Position(), 2 * Page);
  Player.Replug();
  const auto rest = std::span(data).subspan(static_cast<std::size_t>(stream.Position()));
  EXPECT_EQ(stream.Write(rest), static_cast<std::int32_t>(rest.size()));
  EXPECT_EQ(ReadBack(stream, 0, static_cast<std::int32_t>(data.size())), data);
}

// Block 4096 would lie on a ninth chip, and the chip number sent to the
// controller has three bits: its pages would be those of block 0, the
// filesystem information. A chain that offers it is refused before any page
// is programmed.
TEST_F(TStreamWriteTest, BlockBeyondTheLastChipIsNeverProgrammed) {
  Flash = sim::TFlashChips(sim::MaxChips);
  Load(Table({4095, 4096}, {}));
  TVoqStream stream = Open(TVoqStream::NewSong);
  const Bytes data = RandomBytes(static_cast<std::size_t>(Block + 10), 11);
  EXPECT_THROW(stream.Write(data), TFilesystemError);
  EXPECT_EQ(stream.Position(), Block);
  EXPECT_THAT(Traffic(), ElementsAreArray(ExpectedWriteTraffic({4095}, 0, Block)));
}

// Random writes, seeks and resizes of three songs on twelve blocks spread over
// the chips, so that the free blocks run out again and again: after every
// step the block table holds together, a short write means that no block was
// left, and a failed resize changed nothing.
TEST_F(TStreamWriteTest, RandomWritesAndResizesKeepTheBlockTableConsistent) {
  TVoqFilesystem& filesystem =
      Load(Table({1, 2, 511, 512, 513, 1024, 1500, 2047, 2048, 2500, 3000, 3071}, {}));
  std::vector<std::unique_ptr<TVoqStream>> streams;
  for (int song = 0; song < 3; ++song) {
    streams.push_back(std::make_unique<TVoqStream>(LinkPages, filesystem, TVoqStream::NewSong));
  }
  std::mt19937 random(4242);
  const auto pick = [&](std::int32_t low, std::int32_t high) {
    return std::uniform_int_distribution<std::int32_t>(low, high)(random);
  };
  int shortWrites = 0, refusedResizes = 0;
  for (int step = 0; step < 400 && !HasFailure(); ++step) {
    const std::int32_t song = pick(0, 2);
    TVoqStream& stream = *streams[static_cast<std::size_t>(song)];
    const TFileEntry before = stream.Entry();
    const Blocks chainBefore = SongChain(filesystem, song);
    const std::int32_t position = stream.Position();
    SCOPED_TRACE("step " + std::to_string(step) + ", song " + std::to_string(song));
    switch (pick(0, 3)) {
      case 0: {
        const std::int32_t count = pick(0, 5 * Block / 2);
        const std::int32_t written = stream.Write(RandomBytes(static_cast<std::size_t>(count), static_cast<std::uint32_t>(random())));
        EXPECT_EQ(stream.Position(), position + written);
        if (written < count) {
          // Stopped where the chain ends for want of a block (or, at a
          // position beyond the chain, before writing anything).
          ++shortWrites;
          EXPECT_EQ(filesystem.Info().FreeListHead, NoBlock);
          if (written > 0) {
            EXPECT_EQ(SongChain(filesystem, song).size() * Block, static_cast<std::size_t>(stream.Position()));
          }
        }
        break;
      }
      case 1:
      case 2: {
        const std::int32_t size = pick(0, 4 * Block);
        try {
          if (pick(0, 1) == 0) {
            stream.SetSize(size);
          } else {
            EXPECT_EQ(stream.Seek(size, SeekFromBeginning), size);
          }
          const std::size_t blocks = SongChain(filesystem, song).size();
          if (stream.Entry().FileSize == static_cast<std::uint32_t>(size) && size > 0) {
            EXPECT_EQ(blocks, BlocksFor(size));
          }
        } catch (const TFilesystemError&) {
          ++refusedResizes;
          EXPECT_EQ(stream.Entry().FileSize, before.FileSize);
          EXPECT_EQ(SongChain(filesystem, song), chainBefore);
          EXPECT_EQ(stream.Position(), position);
        }
        break;
      }
      default:
        try {
          EXPECT_GE(stream.Size(), position);
        } catch (const TFilesystemError&) {
          ++refusedResizes;
          EXPECT_EQ(SongChain(filesystem, song), chainBefore);
        }
    }
    EXPECT_THAT(Traffic(), ::testing::Not(::testing::Contains(::testing::EndsWith("failed"))));
    ExpectConsistentBlockTable(filesystem);
  }
  EXPECT_GT(shortWrites, 0) << "the blocks ran out during writes";
  EXPECT_GT(refusedResizes, 0) << "the blocks ran out during resizes";
}

}  // namespace
}  // namespace voq
