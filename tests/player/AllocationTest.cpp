// Allocation of blocks and song slots on small hand-made block tables.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "player/Filesystem.h"
#include "sim/PlayerImage.h"
#include "support/LogCapture.h"

namespace voq {
namespace {

using ::testing::ElementsAre;
using Blocks = std::vector<std::int32_t>;

// A block table in which only the blocks named are present: the free chain
// and one song chain per slot from slot 0 on.
TFilesystemInfo Table(const Blocks& free, const std::vector<Blocks>& songs) {
  // Starting from zero chips leaves every block absent, so a block counts as present only once a
  // chain below links it.
  TFilesystemInfo info = sim::EmptyFilesystem(0);
  sim::SetFreeChain(info, free);
  for (std::size_t slot = 0; slot < songs.size(); ++slot) {
    sim::LinkChain(info, songs[slot]);
    // A file number from 1 up keeps the slot from reading as empty, even when the song has no
    // blocks.
    info.Entries[slot].FileId = static_cast<std::uint16_t>(slot + 1);
    // An empty song has no block at index 0 to read, so its entry gets NoBlock and its chain comes
    // back empty.
    info.Entries[slot].FirstBlock = songs[slot].empty() ? NoBlock : static_cast<std::uint16_t>(songs[slot][0]);
  }
  return info;
}

// The chain from first, checking that every predecessor link mirrors its
// successor link.
Blocks Chain(const TVoqFilesystem& filesystem, std::uint16_t first) {
  Blocks chain;
  // The first block of a chain must itself have NoBlock as predecessor, which is why the
  // comparison starts from that value.
  std::uint16_t previous = NoBlock;
  for (std::uint16_t block = first; block != NoBlock; block = filesystem.BlockRecord(block).Successor) {
    EXPECT_EQ(filesystem.BlockRecord(block).Predecessor, previous) << "block " << block;
    chain.push_back(block);
    previous = block;
    // Block numbers end at 4096, so a longer chain must repeat a block. The walk stops there, and
    // the caller's comparison fails instead of the test hanging.
    if (chain.size() > 4096) break;
  }
  return chain;
}

// Goes through Chain, so each comparison of the free blocks also checks their links in both
// directions.
Blocks FreeChain(const TVoqFilesystem& filesystem) { return Chain(filesystem, filesystem.Info().FreeListHead); }
Blocks Song(const TVoqFilesystem& filesystem, std::int32_t slot) {
  return Chain(filesystem, filesystem.GetFileEntry(slot).FirstBlock);
}

struct AllocationCase {
  const char* Name;
  Blocks Free;
  Blocks SongBlocks;
  // 'a': AllocFileBlock(argument); 'f': FreeFileBlock(argument).
  std::vector<std::pair<char, std::int32_t>> Operations;
  // An entry of -1 means that no block was free; frees add no entry here.
  Blocks Results;        // the results of the allocations, in order
  Blocks FreeAfter;
  Blocks SongAfter;      // the chain that starts at the song's first block
};

// The free chain works as a stack: a freed block goes to its front and an allocation takes the
// front block. In "last freed comes first", freeing 3 and then 2 leaves 2, 3 free. Allocating
// twice after block 1 gives 2 and then 3, each put directly behind 1, so the song ends as 1, 3, 2.
TEST(AllocationTest, BlocksMoveBetweenTheFreeChainAndSongChains) {
  const std::vector<AllocationCase> cases = {
      {"first free block, no predecessor", {5, 9}, {}, {{'a', -1}}, {5}, {9}, {}},
      {"inserted in the middle", {30, 31}, {7, 12}, {{'a', 7}}, {30}, {31}, {7, 30, 12}},
      {"appended at the end", {30, 31}, {7, 12}, {{'a', 12}}, {30}, {31}, {7, 12, 30}},
      {"freed from the middle", {40, 41}, {7, 12, 20}, {{'f', 12}}, {}, {12, 40, 41}, {7, 20}},
      {"freed from the end", {40}, {7, 12, 20}, {{'f', 20}}, {}, {20, 40}, {7, 12}},
      {"freed into an empty free chain", {}, {7, 12}, {{'f', 12}}, {}, {12}, {7}},
      {"freed then allocated again", {40}, {7, 12, 20}, {{'f', 12}, {'a', 20}}, {12}, {40}, {7, 20, 12}},
      {"last freed comes first", {}, {1, 2, 3}, {{'f', 3}, {'f', 2}, {'a', 1}, {'a', 1}}, {2, 3}, {}, {1, 3, 2}},
      {"nothing free", {}, {7}, {{'a', 7}, {'a', -1}}, {-1, -1}, {}, {7}},
  };
  for (const AllocationCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<Blocks> songs = {c.SongBlocks};
    TVoqFilesystem filesystem(Table(c.Free, songs));
    Blocks results;
    // The operations of a case share one filesystem, so each one works on the chains the one
    // before it left.
    for (const auto& [operation, argument] : c.Operations) {
      if (operation == 'a') {
        results.push_back(filesystem.AllocFileBlock(argument));
      } else {
        filesystem.FreeFileBlock(argument);
      }
    }
    EXPECT_EQ(results, c.Results);
    EXPECT_EQ(FreeChain(filesystem), c.FreeAfter);
    EXPECT_EQ(Song(filesystem, 0), c.SongAfter);
  }
}

TEST(AllocationTest, ABlockWithoutPredecessorIsAChainOfItsOwn) {
  TVoqFilesystem filesystem(Table({5, 9}, {}));
  EXPECT_EQ(filesystem.AllocFileBlock(-1), 5);
  // Taking block 5 has to cut it off on both sides. If 5 kept its successor, the new chain would
  // run on into the free blocks, and if 9 kept its predecessor, the free chain would have a head
  // that points back to a used block.
  EXPECT_EQ(filesystem.Info().FreeListHead, 9);
  EXPECT_EQ(filesystem.BlockRecord(9).Predecessor, NoBlock);
  EXPECT_EQ(filesystem.BlockRecord(5).Successor, NoBlock);
  EXPECT_EQ(filesystem.BlockRecord(5).Predecessor, NoBlock);
}

// Free memory moves by one block with each call, while the total counts used and free blocks alike
// and stays at 4.
TEST(AllocationTest, FreeMemoryFollowsAllocation) {
  TVoqFilesystem filesystem(Table({1, 2, 3}, {{4}}));
  EXPECT_EQ(filesystem.GetFreeMemory(), 3 * BlockSize);
  filesystem.AllocFileBlock(4);
  EXPECT_EQ(filesystem.GetFreeMemory(), 2 * BlockSize);
  // Block 4 now leads to block 1. Freeing it gives back that one block and not the rest of its
  // chain, so the count goes from 2 to 3.
  filesystem.FreeFileBlock(4);
  EXPECT_EQ(filesystem.GetFreeMemory(), 3 * BlockSize);
  EXPECT_EQ(filesystem.GetTotalMemory(), 4 * BlockSize);
}

TEST(AllocationTest, BlockNumbersInTheWrongStateAreRefusedAndChangeNothing) {
  TFilesystemInfo info = Table({5, 9}, {{7, 12}});
  // Records are stored from index 0 but blocks are numbered from 1, so this is block 100.
  info.Blocks[99] = {AbsentBlock, AbsentBlock};
  // Here 5 and 9 are free already, 100 is absent, and 0 and 4097 lie just outside the table. For
  // an allocation -1 is valid and means no predecessor, so -2 is tried instead; for a free, -1 is
  // refused.
  const std::vector<std::pair<char, std::int32_t>> refused = {
      {'a', 5}, {'a', 0}, {'a', 4097}, {'a', 100}, {'a', -2},
      {'f', 5}, {'f', 9}, {'f', 0}, {'f', 4097}, {'f', 100}, {'f', -1},
  };
  for (const auto& [operation, block] : refused) {
    TVoqFilesystem filesystem(info);
    if (operation == 'a') {
      EXPECT_THROW(filesystem.AllocFileBlock(block), std::invalid_argument) << "alloc after " << block;
    } else {
      EXPECT_THROW(filesystem.FreeFileBlock(block), std::invalid_argument) << "free " << block;
    }
    // Comparing the whole structure byte by byte shows that the refusal came before any link was
    // changed.
    EXPECT_EQ(std::memcmp(&filesystem.Info(), &info, sizeof info), 0) << operation << block;
  }
}

TEST(AllocationTest, ADamagedFreeChainIsNotHandedOut) {
  TFilesystemInfo info = Table({5}, {{7}});
  // The argument -1 below is valid; the fault is in the table, whose last block is 4096. Hence the
  // filesystem error and not the one for a bad argument.
  info.FreeListHead = 5000;
  TVoqFilesystem filesystem(info);
  EXPECT_THROW(filesystem.AllocFileBlock(-1), TFilesystemError);
}

TEST(AllocationTest, TraceLinesNameTheBlocks) {
  test::TLogCapture log;
  TVoqFilesystem filesystem(Table({5}, {{7}}));
  filesystem.AllocFileBlock(7);
  // Block 5 was the only free one, so this call finds nothing and still writes a trace line, with
  // -1.
  filesystem.AllocFileBlock(7);
  // The first call put block 5 into the song's chain, so it may be freed again.
  filesystem.FreeFileBlock(5);
  EXPECT_THAT(log.Lines, ElementsAre("TVoqFilesystem.AllocFileBlock: Allocated block 5",
                                     "TVoqFilesystem.AllocFileBlock: Allocated block -1",
                                     "TVoqFilesystem.FreeFileBlock: Freed block 5"));
}

// Slots past the end of ids stay empty, as EmptyFilesystem leaves them.
TFilesystemInfo WithIds(const std::vector<std::uint16_t>& ids) {
  TFilesystemInfo info = sim::EmptyFilesystem(1);
  for (std::size_t slot = 0; slot < ids.size(); ++slot) info.Entries[slot].FileId = ids[slot];
  return info;
}

// The expected numbers follow the highest one in use: 9 leads to 10 although a later slot holds 2.
// The number has 16 bits, so after 65535 the search goes on from 0, and with 0 and 1 taken it
// gives 2.
TEST(AllocationTest, NewEntryTakesTheFirstEmptySlotAndAFreshFileNumber) {
  struct Case {
    const char* Name;
    std::vector<std::uint16_t> Ids;  // slots from 0 on; EmptySlotId marks an empty one
    std::int32_t Slot;
    std::uint16_t Id;
  };
  const std::vector<Case> cases = {
      {"after 4 and 9", {4, 9, EmptySlotId, 2}, 2, 10},
      {"all empty", {}, 0, 0},
      {"gap before occupied slots", {EmptySlotId, 3}, 0, 4},
      {"after 254 comes 256, not the empty marker", {254}, 1, 256},
      {"after 65535 the first number not in use", {65535, 0, 1}, 3, 2},
      {"erased slot counts as occupied", {0xFFFF}, 1, 0},
  };
  for (const Case& c : cases) {
    test::TLogCapture log;
    TVoqFilesystem filesystem(WithIds(c.Ids));
    TFileEntry* entry = filesystem.AllocFileEntry(TDateTime{2003, 7, 14, 9, 5, 30, 0});
    ASSERT_NE(entry, nullptr) << c.Name;
    // Comparing addresses shows that the caller gets the entry inside the table, not a copy.
    EXPECT_EQ(entry, &filesystem.GetFileEntry(c.Slot)) << c.Name;
    EXPECT_EQ(entry->FileId, c.Id) << c.Name;
    EXPECT_THAT(log.Lines, ElementsAre("TVoqFilesystem.AllocFileEntry: Allocated file entry " +
                                       std::to_string(c.Slot)))
        << c.Name;
  }
}

TEST(AllocationTest, NewEntryIsClearedApartFromItsNumberBlockReservedAndTimestamp) {
  TFilesystemInfo info = WithIds({1});
  // The pattern fills every byte, so any field the allocation fails to clear shows up in the
  // comparison. It also overwrites the file number, and the empty marker must be put back or the
  // slot would count as occupied.
  std::memset(&info.Entries[1], 0xA5, sizeof(TFileEntry));
  info.Entries[1].FileId = EmptySlotId;
  TVoqFilesystem filesystem(info);
  TFileEntry* entry = filesystem.AllocFileEntry(TDateTime{2003, 7, 14, 9, 5, 30, 0});
  ASSERT_NE(entry, nullptr);
  // Fields not set below are expected to be zero.
  TFileEntry expected{};
  expected.FileId = 2;
  expected.FirstBlock = NoBlock;
  expected.Reserved = 0xFFFF;
  expected.Day = 14;
  expected.Month = 7;
  // The year is stored in two parts: 2003 becomes 20 and 3.
  expected.Century = 20;
  expected.YearInCentury = 3;
  expected.Hour = 9;
  expected.Minute = 5;
  EXPECT_EQ(std::memcmp(entry, &expected, sizeof expected), 0);
}

TEST(AllocationTest, NoEntryWhenEverySlotIsOccupied) {
  // Sixty entries fill every slot. That they share the number 7 doesn't matter, since only the
  // empty marker makes a slot available.
  const TFilesystemInfo info = WithIds(std::vector<std::uint16_t>(60, 7));
  test::TLogCapture log;
  TVoqFilesystem filesystem(info);
  EXPECT_EQ(filesystem.AllocFileEntry(), nullptr);
  EXPECT_EQ(std::memcmp(&filesystem.Info(), &info, sizeof info), 0);
  // Unlike a block allocation that finds nothing, a failed entry allocation writes no trace line.
  EXPECT_TRUE(log.Lines.empty());
}

}  // namespace
}  // namespace voq
