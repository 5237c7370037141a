// Reading songs through TVoqStream from the virtual player: which pages each
// read transfers, which bytes it delivers, positioning and the size query,
// and what a failed transfer or a damaged chain does to a read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "player/Filesystem.h"
#include "player/PageRead.h"
#include "player/SongStream.h"
#include "support/LogCapture.h"
#include "support/PlayerImageFixture.h"

namespace voq {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::BlockPages;
using test::TPageRef;

class TStreamReadTest : public test::TPlayerImageFixture {
 protected:
  static constexpr std::int32_t Slot = 2;
  // The song most tests read: its chain is out of number order and reaches
  // chip 1; its last block is not full and its size is no multiple of a page.
  static constexpr std::int32_t SongSize = 3 * BlockSize - 100;
  // Block 40 and block 7 lie on chip 0, block 1000 on chip 1. With 528 bytes a page and 64 pages a
  // block, the last block holds 63 full pages and 428 bytes of page 63.
  const std::vector<std::int32_t> SongChain = {40, 7, 1000};

  // A read of count bytes at position; checks the bytes delivered against
  // the song, the caller's bytes beyond the count, the position, and the
  // stream's trace line. Returns the pages the read transferred.
  std::vector<TPageRef> ReadAt(TVoqStream& stream, const std::vector<std::uint8_t>& song,
                               std::int32_t position, std::int32_t count, std::int32_t expected,
                               const std::string& name) {
    constexpr std::uint8_t Untouched = 0xA5;
    // The 16 bytes past the count catch a read that writes too far. The filler also shows bytes
    // asked for but not delivered: with 100 asked and 10 delivered, the other 90 and the 16 must
    // still be 0xA5.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(count) + 16, Untouched);
    // The seek comes before the records are cleared and the log is captured, so that both hold the
    // read alone. The position must not lie past the song's end, or the seek would grow the song.
    EXPECT_EQ(stream.Seek(position, SeekFromBeginning), position) << name;
    Player.ClearOperations();
    test::TLogCapture log;

    EXPECT_EQ(stream.Read(std::span(buffer).first(static_cast<std::size_t>(count))), expected) << name;

    EXPECT_EQ(stream.Position(), position + expected) << name;
    const auto from = song.begin() + position;
    EXPECT_TRUE(std::equal(from, from + expected, buffer.begin())) << name << ": bytes differ from the song";
    EXPECT_TRUE(std::all_of(buffer.begin() + expected, buffer.end(), [](auto b) { return b == Untouched; }))
        << name << ": bytes beyond the count were written";
    std::vector<std::string> traces;
    // The transfers of the pages leave trace lines too; only the stream's own are compared.
    for (const std::string& line : log.Lines) {
      if (line.starts_with("TVoqStream.")) traces.push_back(line);
    }
    // A read that delivers nothing leaves no trace line. A read cut at the end is traced with the
    // bytes delivered, not with the bytes asked for.
    if (expected == 0) {
      EXPECT_THAT(traces, ::testing::IsEmpty()) << name;
    } else {
      EXPECT_THAT(traces, ElementsAre("TVoqStream.Read(" + std::to_string(position) + ", " +
                                      std::to_string(expected) + ")"))
          << name;
    }
    ExpectWholePagesAfterReadId();
    return PagesRead();
  }
};

// Pages of a chain named by the block's place in the chain and the page.
std::vector<TPageRef> Pages(const std::vector<std::int32_t>& chain,
                            std::initializer_list<std::pair<std::size_t, std::int32_t>> pages) {
  std::vector<TPageRef> refs;
  for (const auto& [index, page] : pages) {
    // A place outside the chain makes at() throw instead of naming a wrong page. For SongChain the
    // pair {1, 0} is block 7, page 0, which is page 448 of chip 0.
    const TFlashPageAddress where = LocateBlockPage(chain.at(index), page);
    refs.push_back({where.Chip, where.Page});
  }
  return refs;
}

TEST_F(TStreamReadTest, EachReadTransfersTheWholePagesItsBytesLieIn) {
  const std::vector<std::int32_t>& chain = SongChain;
  constexpr std::int32_t Size = SongSize;
  const std::vector<std::uint8_t> song = AddSong(Slot, Size, chain);
  TVoqFilesystem filesystem(Info);
  // One stream serves all the cases, so reads at scattered positions, backwards as well as
  // forwards, must not depend on where the read before them ended.
  TVoqStream stream(LinkPages, filesystem, Slot);

  auto wholeBlock = [&](std::size_t index) { return BlockPages(std::span(chain).subspan(index, 1)); };
  struct Case {
    const char* Name;
    std::int32_t Position, Count, Expected;
    std::vector<TPageRef> Pages;
  };
  // How the bytes split over pages: 600 at 500 are 28 of page 0, all 528 of page 1 and 44 of page
  // 2. The 1000 across the boundary are 300 of page 63, 528 of the next block's page 0 and 172 of
  // its page 1. The cut last block still needs all 64 pages, since its page 63 holds 428 bytes.
  // The whole song must stay the last case, because the read after the loop starts from its end.
  const std::vector<Case> cases = {
      {"10 bytes at 1000: one page, bytes 472 to 481", 1000, 10, 10, Pages(chain, {{0, 1}})},
      {"600 at 500: head, whole page, tail", 500, 600, 600, Pages(chain, {{0, 0}, {0, 1}, {0, 2}})},
      {"a head that ends on the page's end", 500, 28, 28, Pages(chain, {{0, 0}})},
      {"one whole page", 528, 528, 528, Pages(chain, {{0, 1}})},
      {"the last page of a block, no step beyond", BlockSize - 528, 528, 528, Pages(chain, {{0, 63}})},
      {"across a block boundary", BlockSize - 300, 1000, 1000, Pages(chain, {{0, 63}, {1, 0}, {1, 1}})},
      {"whole block 0", 0, BlockSize, BlockSize, wholeBlock(0)},
      {"whole block 1", BlockSize, BlockSize, BlockSize, wholeBlock(1)},
      {"the last block, cut at the size", 2 * BlockSize, BlockSize, Size - 2 * BlockSize, wholeBlock(2)},
      {"more than remains", Size - 10, 100, 10, Pages(chain, {{2, 63}})},
      {"at the end", Size, 10, 0, {}},
      {"count 0", 5, 0, 0, {}},
      {"the whole song at once", 0, Size, Size, BlockPages(chain)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadAt(stream, song, c.Position, c.Count, c.Expected, c.Name), c.Pages) << c.Name;
  }
  // After a read that was cut at the end, the next one gets nothing.
  Player.ClearOperations();
  std::vector<std::uint8_t> more(10);
  EXPECT_EQ(stream.Read(more), 0);
  EXPECT_EQ(stream.Position(), Size);
  EXPECT_THAT(PagesRead(), ::testing::IsEmpty());
}

TEST_F(TStreamReadTest, EveryPageIsAKeepAliveAReadIdAndAReadOf528Bytes) {
  // Block 600 lies on chip 1, so the read changes the chip as well as the block between its second
  // and third page.
  const std::vector<std::int32_t> chain = {40, 600};
  const std::vector<std::uint8_t> song = AddSong(Slot, 2 * BlockSize, chain);
  TVoqFilesystem filesystem(Info);
  TVoqStream stream(LinkPages, filesystem, Slot);
  // Each page transfer takes longer than the keep-alive interval, so the
  // keep-alive before every page polls the player and shows in the log.
  Clock.MonotonicStep = std::chrono::milliseconds(40);
  // The read starts 72 bytes before the end of page 62 of block 40. It takes those 72, then 528 of
  // page 63, 528 of page 0 of block 600 and 72 of its page 1, together 1200.
  stream.Seek(BlockSize - 600, SeekFromBeginning);
  std::vector<std::uint8_t> buffer(1200);
  EXPECT_EQ(stream.Read(buffer), 1200);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), song.begin() + BlockSize - 600));

  using sim::TFlashOpKind;
  // Only the kind, chip, page and byte count are compared. A status word has no chip or page of
  // its own, so zeros stand in their places.
  std::vector<std::tuple<TFlashOpKind, int, std::uint16_t, std::uint16_t>> ops;
  for (const sim::TFlashOp& op : Player.Operations()) {
    if (op.Kind == TFlashOpKind::StatusWord) {
      ops.emplace_back(op.Kind, 0, 0, 0);
    } else {
      ops.emplace_back(op.Kind, op.Chip, op.Page, op.Bytes);
    }
  }
  const auto page = [](std::int32_t block, std::int32_t p) {
    const TFlashPageAddress where = LocateBlockPage(block, p);
    return std::vector<std::tuple<TFlashOpKind, int, std::uint16_t, std::uint16_t>>{
        {TFlashOpKind::StatusWord, 0, 0, 0},
        {TFlashOpKind::ReadId, where.Chip, 0, 2},
        {TFlashOpKind::PageRead, where.Chip, where.Page, 528}};
  };
  std::vector<std::tuple<TFlashOpKind, int, std::uint16_t, std::uint16_t>> expected;
  for (const auto& one : {page(40, 62), page(40, 63), page(600, 0), page(600, 1)}) {
    expected.insert(expected.end(), one.begin(), one.end());
  }
  EXPECT_EQ(ops, expected);
}

TEST_F(TStreamReadTest, BlocksMapToChipsAndPagesByLinearPageNumber) {
  // The last block of chip 0, the first of chip 1 and the last readable one,
  // the last of chip 7.
  const std::vector<std::int32_t> chain = {511, 512, 4095};
  const std::vector<std::uint8_t> song = AddSong(Slot, 3 * BlockSize, chain);
  TVoqFilesystem filesystem(Info);
  TVoqStream stream(LinkPages, filesystem, Slot);

  std::vector<TPageRef> expected;
  // Block 511 starts at 511 * 64 = 32704 on chip 0. Block 4095 starts at 262080, and less the 7 *
  // 32768 pages of the chips before it that is 32704 again, on chip 7.
  for (std::uint16_t page = 32704; page <= 32767; ++page) expected.push_back({0, page});
  for (std::uint16_t page = 0; page <= 63; ++page) expected.push_back({1, page});
  for (std::uint16_t page = 32704; page <= 32767; ++page) expected.push_back({7, page});

  std::vector<std::uint8_t> copy(song.size());
  for (std::size_t piece = 0; piece < 3; ++piece) {
    // No seek stands between the three reads: each goes on at the position the one before it left,
    // across the change of chip.
    EXPECT_EQ(stream.Read(std::span(copy).subspan(piece * BlockSize, BlockSize)), BlockSize);
  }
  EXPECT_EQ(PagesRead(), expected);
  EXPECT_EQ(copy, song);
  ExpectWholePagesAfterReadId();
}

TEST_F(TStreamReadTest, SeekAndTheSizeQueryReadNothingAndAPositionPastTheEndGrowsTheSong) {
  constexpr std::int32_t Size = SongSize;
  AddSong(Slot, Size, SongChain);
  TVoqFilesystem filesystem(Info);
  {
    TVoqStream stream(LinkPages, filesystem, Slot);
    // The addresses are compared because the stream must show the filesystem's own entry. With a
    // copy, a size grown by a seek would not reach the filesystem.
    EXPECT_EQ(&stream.Entry(), &filesystem.GetFileEntry(Slot));
    EXPECT_EQ(stream.Position(), 0);

    struct Step {
      std::int32_t Offset;
      std::uint16_t Origin;
      std::int32_t Position;
    };
    // The steps build on one another: each relative one starts from the position before it, so
    // their order matters. None passes the end, hence none grows the song.
    const Step steps[] = {
        {0, SeekFromEnd, Size},
        {-10, SeekFromEnd, Size - 10},
        {5, 3, Size - 10},  // an unknown origin moves nothing
        {-100, SeekFromCurrent, Size - 110},
        {7, SeekFromBeginning, 7},
        {-5, SeekFromBeginning, -5},  // stored as it is
        {3, SeekFromCurrent, -2},
    };
    for (const Step& step : steps) {
      EXPECT_EQ(stream.Seek(step.Offset, step.Origin), step.Position) << step.Offset << ", " << step.Origin;
      EXPECT_EQ(stream.Size(), Size);
      EXPECT_EQ(stream.Position(), step.Position) << "the size query moved the position";
    }
  }
  // Neither the stream's life nor its seeks inside the song changed anything.
  EXPECT_EQ(std::memcmp(&filesystem.Info(), &Info, sizeof Info), 0);

  TVoqStream stream(LinkPages, filesystem, Slot);
  // The three blocks of the chain have room for Size + 100 bytes, so this growth and the next stay
  // inside the last block and need no free one.
  EXPECT_EQ(stream.Seek(Size + 60, SeekFromBeginning), Size + 60);
  EXPECT_EQ(stream.Entry().FileSize, static_cast<std::uint32_t>(Size + 60));
  EXPECT_EQ(stream.Size(), Size + 60);
  // The end is now the grown one: Size + 60 + 40 gives Size + 100, which fills the third block
  // exactly.
  EXPECT_EQ(stream.Seek(40, SeekFromEnd), Size + 100);
  EXPECT_EQ(stream.Size(), Size + 100);
  // Growing the song changes only the filesystem information in memory; nothing is sent to the
  // player.
  EXPECT_THAT(Player.Operations(), ::testing::IsEmpty());
}

TEST_F(TStreamReadTest, ASeekPastTheEndThatCannotGrowTheSongMovesNothing) {
  constexpr std::int32_t Size = BlockSize + 100;
  const std::vector<std::uint8_t> song = AddSong(Slot, Size, std::vector<std::int32_t>{40, 7});
  // The free chain is emptied before the filesystem is made from Info, so the filesystem has no
  // block to give when a seek asks for one.
  sim::SetFreeChain(Info, std::vector<std::int32_t>{});  // no free block left
  TVoqFilesystem filesystem(Info);
  TVoqStream stream(LinkPages, filesystem, Slot);
  stream.Seek(100, SeekFromBeginning);

  // The song's two blocks hold 2 * BlockSize bytes. The first seek needs three blocks, and the
  // second one too, as it leads to 2 * BlockSize + 100.
  EXPECT_THROW(stream.Seek(3 * BlockSize, SeekFromBeginning), TFilesystemError);
  EXPECT_THROW(stream.Seek(BlockSize, SeekFromEnd), TFilesystemError);
  EXPECT_EQ(stream.Position(), 100);
  EXPECT_EQ(stream.Entry().FileSize, static_cast<std::uint32_t>(Size));
  EXPECT_EQ(stream.Size(), Size);
  // The read goes on from position 100 without a new seek, which shows that the failed seeks left
  // the stream usable and not merely its numbers unchanged.
  std::vector<std::uint8_t> buffer(Size - 100);
  EXPECT_EQ(stream.Read(buffer), Size - 100);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), song.begin() + 100));
}

TEST_F(TStreamReadTest, APageThatIsNotDeliveredFailsTheReadAndKeepsThePosition) {
  const std::vector<std::int32_t> chain = {40, 7};
  const std::vector<std::uint8_t> song = AddSong(Slot, 2 * BlockSize, chain);
  TVoqFilesystem filesystem(Info);

  struct Case {
    const char* Name;
    std::int32_t Position, Count;
    std::uint32_t TransfersBefore;  // pages that still come
    const char* Message;
  };
  // The page named is the first one that does not come. Position 1000 lies in page 1, which covers
  // bytes 528 to 1055. The tail piece gets page 0 and misses page 1, where its last 72 bytes lie.
  // The last case gets page 63 of block 40 and fails on the first page of block 7.
  const Case cases[] = {
      {"a head piece", 1000, 10, 0, "page 1 of block 40"},
      {"a whole page", 0, BlockSize, 10, "page 10 of block 40"},
      {"a tail piece", 0, 600, 1, "page 1 of block 40"},
      {"in the following block", BlockSize - 528, 1000, 1, "page 0 of block 7"},
  };
  for (const Case& c : cases) {
    // The case before left the player unplugged, so it is put back first; the count of pages that
    // still come is set only after that.
    Player.Replug();
    TVoqStream stream(LinkPages, filesystem, Slot);
    stream.Seek(c.Position, SeekFromBeginning);
    Player.UnplugAfter(c.TransfersBefore);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(c.Count));
    try {
      stream.Read(buffer);
      ADD_FAILURE() << c.Name << ": no error";
    } catch (const TStreamError& error) {
      EXPECT_THAT(error.what(), HasSubstr("did not deliver " + std::string(c.Message))) << c.Name;
    }
    // The position does not move even when pages came before the failure, ten of them in the
    // second case, so the whole read can be repeated from where it started.
    EXPECT_EQ(stream.Position(), c.Position) << c.Name;
  }
  // Once the player is back, the same stream reads on.
  Player.Replug();
  TVoqStream stream(LinkPages, filesystem, Slot);
  std::vector<std::uint8_t> buffer(2 * BlockSize);
  EXPECT_EQ(stream.Read(buffer), 2 * BlockSize);
  EXPECT_EQ(buffer, song);
}

// The page-read sequence on its own: what it reports, and whether the page
// is asked for at all. Chip 0 is identified first, as the connection does;
// chip 3 is first seen by the read itself.
TEST_F(TStreamReadTest, APageReadTellsAPlayerThatWentAwayFromAChipThatIsSlow) {
  using namespace std::chrono_literals;
  struct Case {
    const char* Name;
    std::uint8_t Chip;
    std::chrono::milliseconds SinceLastPoll;
    void (*Setup)(sim::TVirtualPlayer&);
    TLinkFault Expected;
    bool PageAskedFor;
  };
  const auto slow = [](sim::TVirtualPlayer& player) { player.SetReadyDelay(5000); };
  const auto off = [](sim::TVirtualPlayer& player) { player.SetPoweredOn(false); };
  const auto high = [](sim::TVirtualPlayer& player) {
    player.SetUnpluggedLines(sim::TVirtualPlayer::LinesHigh);
    player.UnplugAfter(0);
  };
  const auto low = [](sim::TVirtualPlayer& player) {
    player.SetUnpluggedLines(sim::TVirtualPlayer::LinesLow);
    player.UnplugAfter(0);
  };
  // A due poll finds the player switched off before the page is asked for. With no poll due, the
  // known identification of chip 0 no longer matches what the floating lines give. Chip 3 has no
  // identification to compare with, so the page is asked for and the loss shows only after that.
  const Case cases[] = {
      {"healthy", 0, 0ms, [](sim::TVirtualPlayer&) {}, TLinkFault::None, true},
      {"a chip slower than the time-out", 0, 0ms, slow, TLinkFault::NotReady, true},
      {"switched off, poll due", 0, 65ms, off, TLinkFault::NotAnswering, false},
      {"lines high, known chip", 0, 0ms, high, TLinkFault::Changed, false},
      {"lines low, known chip", 0, 0ms, low, TLinkFault::Changed, false},
      {"lines low, chip first seen", 3, 0ms, low, TLinkFault::NotAnswering, true},
  };
  for (const Case& c : cases) {
    // With the clock standing still, the time since the last poll is exactly what the case adds
    // below.
    Clock.MonotonicStep = 0ms;  // only the case moves the clock
    TVoqLink link(Player, Clock);
    link.ReadPlayerStatus();
    link.ReadFlashId(0);
    link.KeepLinkAlive();
    Clock.Advance(c.SinceLastPoll);
    Clock.MonotonicStep = 1ms;  // lets a ready wait run out
    // The player is changed only after chip 0 was identified. Earlier, the link would have
    // recorded what the floating lines give and found no change later.
    c.Setup(Player);
    std::vector<std::uint8_t> page(FlashPageSize, 0xA5);
    test::TLogCapture log;
    EXPECT_EQ(ReadFlashPage(link, c.Chip, 9, FlashPageSize, page), c.Expected) << c.Name;
    const auto transfers = std::count_if(log.Lines.begin(), log.Lines.end(),
                                         [](const std::string& line) { return line.starts_with("ReadFlashRam("); });
    EXPECT_EQ(transfers, c.PageAskedFor ? 1 : 0) << c.Name << ": the page's ReadFlashRam";
    // A failed read leaves the caller's page untouched, so no half-read bytes can pass for the
    // page's contents.
    if (c.Expected != TLinkFault::None) {
      EXPECT_TRUE(std::all_of(page.begin(), page.end(), [](auto b) { return b == 0xA5; })) << c.Name;
    }
    // The player is shared by the cases, so every setting a case may have changed is put back,
    // whichever it was.
    Player.Replug();
    Player.SetPoweredOn(true);
    Player.SetReadyDelay(0);
  }
}

TEST_F(TStreamReadTest, ADamagedChainFailsTheReadThatReachesTheDamage) {
  struct Case {
    const char* Name;
    std::uint32_t Size;
    std::vector<std::int32_t> Chain;
    void (*Damage)(TFilesystemInfo&);
    std::int32_t GoodBlocks;  // whole blocks read before the damage
    const char* Message;
  };
  const auto none = [](TFilesystemInfo&) {};
  // Blocks[n - 1] is the entry of block n. The loop runs 40, 7, 40 and needs a song of five
  // blocks: were the song only two blocks long, the reads would end before the link back to 40 was
  // followed.
  const std::vector<Case> cases = {
      {"the chain ends early", 3 * BlockSize, {40, 7}, none, 2, "ends after 2 blocks"},
      {"no first block", 100, {}, none, 0, "ends after 0 blocks"},
      // Block 4096 would be chip 8, which the link would take for chip 0.
      {"a link to block 4096", 2 * BlockSize, {40, 4096}, none, 1, "leads to block 4096"},
      {"the first block 4096", 10, {4096}, none, 0, "starts at block 4096"},
      {"a link to block 0", 2 * BlockSize, {40, 7},
       [](TFilesystemInfo& info) { info.Blocks[40 - 1].Successor = 0; }, 1, "leads to block 0"},
      {"a link past the table", 2 * BlockSize, {40, 7},
       [](TFilesystemInfo& info) { info.Blocks[40 - 1].Successor = 5000; }, 1, "leads to block 5000"},
      {"a first block marked absent", 2 * BlockSize, {40, 7},
       [](TFilesystemInfo& info) { info.Blocks[40 - 1].Successor = AbsentBlock; }, 0,
       "starts at block 40, which the player does not have"},
      {"a link to an absent block", 2 * BlockSize, {40, 7},
       [](TFilesystemInfo& info) { info.Blocks[7 - 1] = {AbsentBlock, AbsentBlock}; }, 1,
       "block 7, which the player does not have"},
      {"a loop", 5 * BlockSize, {40, 7},
       [](TFilesystemInfo& info) { info.Blocks[7 - 1].Successor = 40; }, 2, "returns to block 40"},
  };
  for (const Case& c : cases) {
    // The order matters: fresh information drops the damage of the case before, AddSong then
    // writes the song's links, and the damage overwrites some of them before the filesystem is
    // made.
    Info = sim::EmptyFilesystem(sim::MaxChips);
    AddSong(Slot, c.Size, c.Chain);
    c.Damage(Info);
    TVoqFilesystem filesystem(Info);
    TVoqStream stream(LinkPages, filesystem, Slot);
    Player.ClearOperations();

    std::vector<std::uint8_t> buffer(BlockSize);
    // The chain is not judged when the stream is made. Blocks before the damage are read normally,
    // one whole block a read, and the error comes with the first read that needs the damaged link.
    for (std::int32_t piece = 0; piece < c.GoodBlocks; ++piece) {
      EXPECT_EQ(stream.Read(buffer), BlockSize) << c.Name;
    }
    try {
      stream.Read(buffer);
      ADD_FAILURE() << c.Name << ": no error";
    } catch (const TFilesystemError& error) {
      EXPECT_THAT(error.what(), HasSubstr("Damaged filesystem information: the song's chain of blocks")) << c.Name;
      EXPECT_THAT(error.what(), HasSubstr(c.Message)) << c.Name;
    }
    EXPECT_EQ(stream.Position(), c.GoodBlocks * BlockSize) << c.Name;
    // The failing read transferred no page: only those of the good blocks were asked for.
    EXPECT_EQ(PagesRead(), BlockPages(std::span(c.Chain).first(static_cast<std::size_t>(c.GoodBlocks))))
        << c.Name;
  }
}

TEST_F(TStreamReadTest, DamageBeyondTheSongsLastBlockIsNeverReached) {
  const std::vector<std::int32_t> chain = {40, 7};
  const std::vector<std::uint8_t> song = AddSong(Slot, 2 * BlockSize, chain);
  // Block 7 is the song's last, so its successor should never be needed. The value 5000 lies past
  // the table, and following it would end the read with an error.
  Info.Blocks[7 - 1].Successor = 5000;
  TVoqFilesystem filesystem(Info);
  TVoqStream stream(LinkPages, filesystem, Slot);
  std::vector<std::uint8_t> buffer(BlockSize);
  // Reaching the second block follows the link of block 40 without reading its pages, so only the
  // 64 pages of block 7 are expected below.
  stream.Seek(BlockSize, SeekFromBeginning);
  EXPECT_EQ(stream.Read(buffer), BlockSize);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), song.begin() + BlockSize));
  EXPECT_EQ(PagesRead(), BlockPages(std::span(chain).subspan(1)));
}

TEST_F(TStreamReadTest, ReadingAtANegativePositionIsRefused) {
  AddSong(Slot, 1000, std::vector<std::int32_t>{40});
  TVoqFilesystem filesystem(Info);
  TVoqStream stream(LinkPages, filesystem, Slot);
  stream.Seek(-5, SeekFromBeginning);
  std::vector<std::uint8_t> buffer(10);
  // Seek stored -5 as it was given, so the refusal falls to the read. It comes before any exchange
  // with the player and leaves the position alone.
  EXPECT_THROW(stream.Read(buffer), std::out_of_range);
  EXPECT_EQ(stream.Position(), -5);
  EXPECT_THAT(Player.Operations(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace voq
