// The queries of the filesystem object on hand-made block tables, including
// damaged ones.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "player/Filesystem.h"
#include "sim/PlayerImage.h"

namespace voq {
namespace {

using ::testing::HasSubstr;

TFilesystemInfo AllAbsent() {
  TFilesystemInfo info = sim::EmptyFilesystem(0);
  // With NoBlock as its head the free chain is empty, which is valid, so free memory is 0 and not
  // an error.
  info.FreeListHead = NoBlock;
  return info;
}

// Free memory comes from the length of the free chain, the total from the records that are not
// absent. The cases set the two apart: blocks that are present but not in the free chain count
// only in the total.
TEST(FilesystemTest, MemoryFiguresCountWholeBlocks) {
  struct Case {
    const char* Name;
    TFilesystemInfo Info;
    std::int32_t Free, Total;
  };
  TFilesystemInfo oneFree = AllAbsent();
  // Index 6 is block 7. Giving it NoBlock on both sides makes it present, as a chain of one.
  oneFree.Blocks[6] = {NoBlock, NoBlock};
  sim::SetFreeChain(oneFree, std::vector<std::int32_t>{7});

  TFilesystemInfo noneFree = sim::EmptyFilesystem(1);
  // The 511 blocks of the chip stay present though no chain starts at them, so only the free
  // figure drops to 0.
  sim::SetFreeChain(noneFree, std::vector<std::int32_t>{});

  TFilesystemInfo tenOfTwenty = AllAbsent();
  std::vector<std::int32_t> free, song;
  for (std::int32_t block = 100; block < 110; ++block) free.push_back(block);
  for (std::int32_t block = 300; block < 310; ++block) song.push_back(block);
  sim::SetFreeChain(tenOfTwenty, free);
  sim::LinkChain(tenOfTwenty, song);

  TFilesystemInfo allPresent = sim::EmptyFilesystem(8);
  // The block is not linked into the free chain, so free memory stays at 4095 blocks while the
  // total reaches 4096 * 33792 = 138412032.
  allPresent.Blocks[4095] = {NoBlock, NoBlock};  // block 4096 present too

  const std::vector<Case> cases = {
      {"all absent", AllAbsent(), 0, 0},
      {"one free block", oneFree, 33792, 33792},
      {"empty free list", noneFree, 0, 511 * 33792},
      {"10 free of 20", tenOfTwenty, 10 * 33792, 20 * 33792},
      {"one chip", sim::EmptyFilesystem(1), 511 * 33792, 511 * 33792},
      {"eight chips", sim::EmptyFilesystem(8), 4095 * 33792, 4095 * 33792},
      {"all 4096 present", allPresent, 4095 * 33792, 138412032},
  };
  for (const Case& c : cases) {
    const TVoqFilesystem filesystem(c.Info);
    EXPECT_EQ(filesystem.GetFreeMemory(), c.Free) << c.Name;
    EXPECT_EQ(filesystem.GetTotalMemory(), c.Total) << c.Name;
  }
}

// A caller that looks only for -1 would take the 65535 of an absent block for a block number.
TEST(FilesystemTest, SuccessorOfChainEndIsMinusOneAndOfAbsentBlockIs65535) {
  TFilesystemInfo info = sim::EmptyFilesystem(1);  // blocks 512 and up are absent
  sim::LinkChain(info, std::vector<std::int32_t>{7, 3});
  const TVoqFilesystem filesystem(info);
  EXPECT_EQ(filesystem.GetSuccessorBlock(7), 3);
  EXPECT_EQ(filesystem.GetSuccessorBlock(3), -1);
  EXPECT_EQ(filesystem.GetSuccessorBlock(600), 65535);
  // Block 4096 is the last valid number, so it gets an answer where 4097 is refused.
  EXPECT_EQ(filesystem.GetSuccessorBlock(4096), 65535);
}

TEST(FilesystemTest, ArgumentsOutsideTheTablesAreRefused) {
  TVoqFilesystem filesystem(sim::EmptyFilesystem());
  EXPECT_EQ(&filesystem.GetFileEntry(0), &filesystem.Info().Entries[0]);
  // The distance in bytes pins the layout: entries of 128 bytes each, starting at the very
  // beginning of the information.
  EXPECT_EQ(reinterpret_cast<const char*>(&filesystem.GetFileEntry(59)) -
                reinterpret_cast<const char*>(&filesystem.Info()),
            59 * 128);
  EXPECT_THROW(filesystem.GetFileEntry(-1), std::out_of_range);
  EXPECT_THROW(filesystem.GetFileEntry(60), std::out_of_range);
  // Slots count from 0 but blocks from 1, so 0 is refused here though it is a valid slot.
  EXPECT_THROW(filesystem.GetSuccessorBlock(0), std::out_of_range);
  EXPECT_THROW(filesystem.GetSuccessorBlock(4097), std::out_of_range);
  EXPECT_THROW(filesystem.GetSuccessorBlock(-1), std::out_of_range);
}

TEST(FilesystemTest, DamagedFreeChainIsReportedNotFollowed) {
  struct Case {
    const char* Name;
    TFilesystemInfo Info;
    const char* Message;
  };
  // Block 0 is neither a block number nor the NoBlock marker, so a zeroed head must not pass for
  // an empty chain.
  TFilesystemInfo zeroed{};  // what a player that delivered zeros would give
  TFilesystemInfo headTooHigh = sim::EmptyFilesystem(1);
  headTooHigh.FreeListHead = 5000;
  TFilesystemInfo linkOut = sim::EmptyFilesystem(1);
  linkOut.Blocks[9].Successor = 4097;
  TFilesystemInfo loop = sim::EmptyFilesystem(1);
  // Each link here is a valid number of a present block; only noticing a block met before ends the
  // walk.
  loop.Blocks[99].Successor = 50;  // block 100 leads back to block 50
  TFilesystemInfo toAbsent = sim::EmptyFilesystem(1);
  // Block 600 lies within the table, so a range check alone would let it through.
  toAbsent.Blocks[510].Successor = 600;  // block 511 leads to an absent block

  const std::vector<Case> cases = {
      {"all zero", zeroed, "starts at block 0"},
      {"head past the table", headTooHigh, "starts at block 5000"},
      {"link past the table", linkOut, "leads to block 4097"},
      {"loop", loop, "returns to block 50"},
      {"absent block", toAbsent, "block 600, which the player does not have"},
  };
  for (const Case& c : cases) {
    // Built outside the try block: a damaged table can still be loaded, and the error is expected
    // only when the chain is walked.
    const TVoqFilesystem filesystem(c.Info);
    // Caught by hand because two parts of the message are checked, the common opening and the text
    // for this kind of damage.
    try {
      filesystem.GetFreeMemory();
      ADD_FAILURE() << c.Name << ": no error";
    } catch (const TFilesystemError& error) {
      EXPECT_THAT(error.what(), HasSubstr("Damaged filesystem information")) << c.Name;
      EXPECT_THAT(error.what(), HasSubstr(c.Message)) << c.Name;
    }
  }
}

}  // namespace
}  // namespace voq
