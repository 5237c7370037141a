// The progress bar of a copy on its own: its writes piece by piece, the cells
// after each piece at the edges of the arithmetic, and the line it leaves.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/ProgressBar.h"
#include "player/FilesystemLayout.h"
#include "support/StringConsole.h"

namespace voq {
namespace {

const std::vector<std::string> StartWrites = {"Downloading file: ", "|" + std::string(40, ' ') + "|",
                                              std::string(41, '\b')};
const std::string CompletedLine = std::string(42, '\b') + std::string(42, ' ') + std::string(42, '\b') + "Completed\n";

struct TBarCase {
  const char* Name;
  std::int32_t Size;
  std::vector<std::int32_t> Remaining;  // after each piece
  std::vector<int> Cells;               // after each piece
};

TEST(ProgressBarTest, CellsAfterEachPieceAndTheWritesOfAFinishedBar) {
  const std::vector<TBarCase> cases = {
      {"three blocks", 3 * BlockSize, {2 * BlockSize, BlockSize, 0}, {13, 26, 40}},
      {"one block and one byte", BlockSize + 1, {1, 0}, {39, 40}},
      {"one byte", 1, {0}, {40}},
      {"size 0", 0, {}, {}},
      // Double precision as the bar has always counted: (1 - 4/5) * 40 is
      // 7.999..., so 7 cells, where whole numbers would give 8.
      {"a fifth", 5, {4, 0}, {7, 40}},
      {"largest song", 0x7FFFFFFF, {0x7FFFFFFF - BlockSize, 1, 0}, {0, 39, 40}},
      // The same remaining count again writes nothing more.
      {"a piece that moves no cell", 100, {99, 99, 50, 0}, {0, 0, 20, 40}},
  };
  for (const TBarCase& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TStringConsole console;
    TProgressBar bar(console);
    bar.Start();
    EXPECT_EQ(console.Writes, StartWrites);
    std::vector<int> cells;
    for (const std::int32_t remaining : c.Remaining) {
      bar.Advance(remaining, c.Size);
      cells.push_back(bar.Cells());
    }
    EXPECT_EQ(cells, c.Cells);
    bar.Finish();

    // One write per cell, each flushed on its own, then the closing edge and
    // the completed line.
    std::vector<std::string> expected = StartWrites;
    expected.insert(expected.end(), static_cast<std::size_t>(c.Cells.empty() ? 0 : c.Cells.back()), "=");
    expected.emplace_back("|");
    expected.push_back(CompletedLine);
    EXPECT_EQ(console.Writes, expected);
  }
}

TEST(ProgressBarTest, AnAbandonedBarEndsItsLineWhereItStands) {
  test::TStringConsole console;
  TProgressBar bar(console);
  bar.Start();
  bar.Advance(BlockSize + 600, 2 * BlockSize + 600);
  EXPECT_EQ(bar.Cells(), 19);
  bar.Abandon();
  std::vector<std::string> expected = StartWrites;
  expected.insert(expected.end(), 19, "=");
  expected.emplace_back("\n");
  EXPECT_EQ(console.Writes, expected);
}

// A bar with no label and a closing text of its own; the plain bar, for
// output that is no terminal, writes neither the bar nor a backspace.
TEST(ProgressBarTest, ALabelAndClosingTextOfItsOwnAndAPlainBar) {
  for (const bool drawn : {true, false}) {
    test::TStringConsole console;
    TProgressBar bar(console, {.Label = "", .Drawn = drawn});
    bar.Start();
    bar.Advance(1, 2);
    bar.Advance(0, 2);
    EXPECT_EQ(bar.Cells(), 40);
    bar.Finish("copied");
    std::vector<std::string> expected;
    if (drawn) {
      expected = {StartWrites[1], StartWrites[2]};
      expected.insert(expected.end(), 40, "=");
      expected.emplace_back("|");
      expected.push_back(std::string(42, '\b') + std::string(42, ' ') + std::string(42, '\b') + "copied\n");
    } else {
      expected = {"copied\n"};
    }
    EXPECT_EQ(console.Writes, expected) << (drawn ? "drawn" : "plain");
  }
}

}  // namespace
}  // namespace voq
