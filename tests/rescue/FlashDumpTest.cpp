// The dump of a player into an image, on virtual players: the image holds
// every page the player has, as the player holds it (block 0's spare bytes
// and the regions nothing interprets, free blocks), verified, and no other;
// a damaged block table costs time, never data, and a garbled read of it
// neither; a player lost part-way, a dump asked to stop, pages that fail:
// the map says what came, and a later dump verifies what was read once and
// reads what is missing; an image of another player is never touched unless
// forced; chips that answer in one run and not in another.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "image/FlashImage.h"
#include "player/ImagePageSource.h"
#include "player/PlayerConnection.h"
#include "player/SongStream.h"
#include "rescue/FlashDump.h"
#include "rescue/ImagePlan.h"
#include "support/FileBytes.h"
#include "support/PlayerImageFixture.h"
#include "support/TempDir.h"
#include "support/WornCable.h"

namespace voq {
namespace {

using test::TPageRef;

TPageRef RefOf(std::uint32_t linear) {
  return {static_cast<std::uint8_t>(linear / PagesPerChip), static_cast<std::uint16_t>(linear % PagesPerChip)};
}

std::uint32_t LinearOf(std::int32_t block, std::int32_t page) {
  const TFlashPageAddress where = LocateBlockPage(block, page);
  return LinearPage(where.Chip, where.Page);
}

// The head of an image: its header, its map and the pages of the first
// blocks, where a dump of the test's player writes.
std::string ImageHead(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(ImagePagesOffset + 64 * PagesPerBlock * ImagePageBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// A player of 12 blocks (the rest absent) with two songs, a free block that
// still holds a deleted song, bytes in the spare bytes of block 0's pages
// and in the regions of the filesystem information nothing interprets, and
// bytes in an absent block, which no dump may read.
class TFlashDumpTest : public test::TPlayerImageFixture {
 protected:
  static constexpr std::int32_t BlocksPresent = 12;
  static constexpr std::int32_t AbsentWithBytes = 300;

  void SetUp() override {
    Player.SetRecordAccesses(false);
    Info = sim::EmptyFilesystem(sim::MaxChips, BlocksPresent);
    AddSong(0, 2 * BlockSize + 700, {3, 7});
    AddSong(1, 900, {5});
    std::ranges::fill(Info.Unused1, 0x11);
    std::ranges::fill(Info.Unused2, 0x22);
    std::ranges::fill(Info.Unused3, 0x33);
    Publish();
    for (std::uint16_t page = 0; page < PagesPerBlock; ++page) {
      sim::TPage bytes = Flash.Page(0, page);
      for (std::size_t at = InfoPageSize; at < bytes.size(); ++at) bytes[at] = static_cast<std::uint8_t>(page + at);
      Flash.Store(0, page, bytes);
    }
    sim::StoreSongData(Flash, std::vector<std::int32_t>{10}, test::SongBytes(77, 5000));
    sim::StoreSongData(Flash, std::vector<std::int32_t>{AbsentWithBytes}, test::SongBytes(78, 5000));
  }

  // The pages the player has: block 0 and the present blocks.
  static std::vector<std::uint32_t> PlayerPages(std::int32_t lastBlock = BlocksPresent) {
    std::vector<std::uint32_t> pages;
    for (std::int32_t block = 0; block <= lastBlock; ++block) {
      for (std::int32_t page = 0; page < PagesPerBlock; ++page) pages.push_back(LinearOf(block, page));
    }
    return pages;
  }

  // A dump run as the command runs it: connection, then the session.
  TDumpOutcome Dump(TReadCheck check = TReadCheck::Once, const TDumpObserver& observer = {},
                    TDumpOptions options = {}) {
    TVoqLink link(Port, Clock, check);
    EXPECT_TRUE(ConnectToPlayer(link));
    TFlashDump dump(link, Path, options);
    dump.Open();
    TDumpOutcome outcome = dump.Run(observer);
    Tally = dump.Tally();
    return outcome;
  }

  TPlayerIdentity PlayersIdentity() {
    TVoqLink link(Port, Clock);
    EXPECT_TRUE(ConnectToPlayer(link));
    return IdentifyPlayer(link);
  }

  // Each page given twice in a row, as block 0 is read.
  static std::vector<TPageRef> Twice(const std::vector<TPageRef>& pages) {
    std::vector<TPageRef> twice;
    for (const TPageRef& page : pages) twice.insert(twice.end(), {page, page});
    return twice;
  }

  // The pages of the songs, each in the order of its bytes: song 0 over
  // blocks 3 and 7 (its chain ends before its size), song 1 on block 5.
  static std::vector<std::vector<std::uint32_t>> SongsPages() {
    std::vector<std::vector<std::uint32_t>> songs(2);
    for (const std::int32_t block : {3, 7}) {
      for (std::int32_t page = 0; page < PagesPerBlock; ++page) songs[0].push_back(LinearOf(block, page));
    }
    songs[1] = {LinearOf(5, 0), LinearOf(5, 1)};
    return songs;
  }

  // The reads of a dump that finds the image holding none of pages (which
  // start with block 0): block 0's pages twice each, then each song's pages
  // once and once more, song by song, then the other pages once and once
  // more.
  static std::vector<TPageRef> OrderOfValueReads(const std::vector<std::uint32_t>& pages) {
    std::vector<TPageRef> reads = Twice(test::InfoPages());
    std::vector<std::uint32_t> rest(pages.begin() + PagesPerBlock, pages.end());
    for (const std::vector<std::uint32_t>& song : SongsPages()) {
      const std::vector<TPageRef> refs = Refs(song);
      reads.insert(reads.end(), refs.begin(), refs.end());
      reads.insert(reads.end(), refs.begin(), refs.end());
      for (const std::uint32_t linear : song) std::erase(rest, linear);
    }
    const std::vector<TPageRef> others = Refs(rest);
    reads.insert(reads.end(), others.begin(), others.end());
    reads.insert(reads.end(), others.begin(), others.end());
    return reads;
  }

  // The pages read, by linear page, in order of their numbers.
  std::vector<std::uint32_t> SortedPagesRead() const {
    std::vector<std::uint32_t> pages;
    for (const TPageRef& page : PagesRead()) pages.push_back(LinearPage(page.Chip, page.Page));
    std::ranges::sort(pages);
    return pages;
  }

  // What the image holds: every page given verified and as the player holds
  // it; every other page not on the player.
  void ExpectImageOf(const std::vector<std::uint32_t>& pages) const {
    const TFlashImage image = TFlashImage::Open(Path, TFlashImage::TAccess::Read);
    std::vector<bool> listed(ImagePageCount);
    for (const std::uint32_t linear : pages) listed[linear] = true;
    std::array<std::uint8_t, ImagePageBytes> held;
    int wrong = 0;
    for (std::uint32_t linear = 0; linear < ImagePageCount && wrong < 5; ++linear) {
      const TPageState state = image.State(linear);
      if (!listed[linear]) {
        if (state != TPageState::NotOnPlayer) ++wrong, ADD_FAILURE() << RefOf(linear) << " is not on the player";
        continue;
      }
      if (state != TPageState::Verified) {
        ++wrong;
        ADD_FAILURE() << RefOf(linear) << " is not verified";
        continue;
      }
      EXPECT_TRUE(image.ReadPage(linear, held));
      const TPageRef ref = RefOf(linear);
      if (!std::ranges::equal(held, Flash.Page(ref.Chip, ref.Page))) ++wrong, ADD_FAILURE() << ref << " differs";
    }
  }

  // The pages of the image that hold bytes read agreeing or once, each as
  // the player holds it.
  std::vector<std::uint32_t> HeldPagesHoldingThePlayersBytes() const {
    const TFlashImage image = TFlashImage::Open(Path, TFlashImage::TAccess::Read);
    std::vector<std::uint32_t> good;
    std::array<std::uint8_t, ImagePageBytes> held;
    for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
      const TPageState state = image.State(linear);
      if (state != TPageState::Verified && state != TPageState::ReadOnce) continue;
      EXPECT_TRUE(image.ReadPage(linear, held));
      const TPageRef ref = RefOf(linear);
      EXPECT_TRUE(std::ranges::equal(held, Flash.Page(ref.Chip, ref.Page))) << ref << " is held with wrong bytes";
      good.push_back(linear);
    }
    return good;
  }

  static std::vector<TPageRef> Refs(const std::vector<std::uint32_t>& pages) {
    std::vector<TPageRef> refs;
    for (const std::uint32_t linear : pages) refs.push_back(RefOf(linear));
    return refs;
  }

  test::TTempDir Dir;
  std::string Path = Dir / "player.img";
  test::TWornCable Port{Player};
  TDumpTally Tally;
};

TEST_F(TFlashDumpTest, AFullDumpReadsEveryPageTwiceAndHoldsItVerified) {
  const TDumpOutcome outcome = Dump();
  EXPECT_EQ(outcome.End, TDumpEnd::Complete);
  EXPECT_TRUE(outcome.PagesNotRead.empty());
  const std::vector<std::uint32_t> pages = PlayerPages();
  ExpectImageOf(pages);
  // Block 0 until its reads agree, then the songs, each read then read
  // again, then the rest of the present blocks in order, once and once more;
  // the absent block that holds bytes is never asked for.
  EXPECT_EQ(PagesRead(), OrderOfValueReads(pages));
  EXPECT_EQ(Tally.PagesInDump, pages.size());
  EXPECT_EQ(Tally.PagesVerified, pages.size());
  EXPECT_EQ(Tally.PagesReadOnce, 0u);
  EXPECT_EQ(Tally.PageReads, 2 * pages.size());
  EXPECT_FALSE(Tally.WholeFlash);

  // What the image records of the player.
  const TFlashImage image = TFlashImage::Open(Path, TFlashImage::TAccess::Read);
  EXPECT_EQ(image.Identity().StatusByte, PlayerReadyStatus);
  for (std::uint8_t chip = 0; chip < ChipCount; ++chip) {
    EXPECT_EQ(image.Identity().FlashIds[chip], sim::TVirtualPlayer::DefaultFlashId);
  }

  // A dump of a complete image reads block 0 only, to know the player.
  Player.ClearOperations();
  EXPECT_EQ(Dump().End, TDumpEnd::Complete);
  EXPECT_EQ(PagesRead(), Twice(test::InfoPages()));
}

// Each song is read, then read again, before the next; each is told as soon
// as the image holds every page of it verified, the image then giving its
// bytes through an image page source in the same process; a later run tells
// those the image holds at once, before any read past block 0. A song whose
// chain ends before its size is listed but never told.
TEST_F(TFlashDumpTest, EachSongIsToldAsSoonAsTheImageHoldsItVerified) {
  struct TTold {
    std::int32_t Slot;
    std::uint64_t PageReads;  // the player's, when it was told
    bool Read;                // the image gave the song's bytes
  };
  std::vector<std::vector<std::uint8_t>> bytes(2);
  bytes[1] = test::SongBytes(1, 900);
  const auto run = [&](std::vector<TTold>& told, const std::function<bool()>& stop = {}) {
    TVoqLink link(Port, Clock);
    EXPECT_TRUE(ConnectToPlayer(link));
    TFlashDump dump(link, Path);
    dump.Open();
    const auto verified = [&](std::int32_t slot) {
      TVoqFilesystem table(dump.SongTable()->Info());
      TImagePageSource pages(dump.Image());
      TVoqStream stream(pages, table, slot);
      std::vector<std::uint8_t> song(bytes[static_cast<std::size_t>(slot)].size() + 1);
      song.resize(static_cast<std::size_t>(stream.Read(song)));
      told.push_back({slot, Player.PageReads(), song == bytes[static_cast<std::size_t>(slot)]});
    };
    const TDumpOutcome outcome = dump.Run({.Progress = {}, .StopRequested = stop, .SongVerified = verified});
    Tally = dump.Tally();
    return outcome.End;
  };
  // Song 0's chain of two blocks ends before its size: listed, never told.
  std::vector<TTold> told;
  EXPECT_EQ(run(told), TDumpEnd::Complete);
  EXPECT_EQ(Tally.SongsListed, 2u);
  EXPECT_EQ(Tally.SongsVerified, 1u);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].Slot, 1);
  EXPECT_EQ(told[0].PageReads, 128u + 2 * 128 + 2 * 2) << "block 0, song 0, song 1";
  EXPECT_TRUE(told[0].Read);

  // Its chain whole: song 0 is told after two reads of its pages, song 1
  // after two of its own.
  std::filesystem::remove(Path);
  bytes[0] = AddSong(0, 2 * BlockSize + 700, {3, 7, 11});
  Publish();
  Player.ClearOperations();
  told.clear();
  EXPECT_EQ(run(told), TDumpEnd::Complete);
  EXPECT_EQ(Tally.SongsVerified, 2u);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].Slot, 0);
  EXPECT_EQ(told[0].PageReads, 128u + 2 * 130);
  EXPECT_EQ(told[1].Slot, 1);
  EXPECT_EQ(told[1].PageReads, 128u + 2 * 130 + 2 * 2);
  EXPECT_TRUE(told[0].Read && told[1].Read);

  // The complete image: both told before a page past block 0 is read.
  Player.ClearOperations();
  told.clear();
  EXPECT_EQ(run(told), TDumpEnd::Complete);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].PageReads, 128u);
  EXPECT_EQ(told[1].PageReads, 128u);

  // Stopped in song 0: a later run goes on with it, then song 1, before
  // any free block.
  std::filesystem::remove(Path);
  Player.ClearOperations();
  told.clear();
  EXPECT_EQ(run(told, [&] { return Player.PageReads() >= 128 + 100; }), TDumpEnd::Interrupted);
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(Tally.SongsVerified, 0u);
  Player.ClearOperations();
  EXPECT_EQ(run(told), TDumpEnd::Complete);
  ASSERT_EQ(told.size(), 2u);
  // Block 0, the 100 pages read once once more, the 30 not read twice, then
  // song 1's two pages twice.
  EXPECT_EQ(told[0].PageReads, 128u + 100 + 2 * 30);
  EXPECT_EQ(told[1].PageReads, 128u + 100 + 2 * 30 + 4);
  ExpectImageOf(PlayerPages());
}

// A table that makes no sense plans every block, read in block order.
TEST_F(TFlashDumpTest, ADamagedTableIsReadInBlockOrder) {
  for (std::uint8_t chip = 1; chip < ChipCount; ++chip) Player.SetFlashId(chip, NoChipId);
  Info.Blocks[4].Successor = 200;
  Publish();
  const TDumpOutcome outcome =
      Dump(TReadCheck::Once, {.Progress = {}, .StopRequested = [&] { return Player.PageReads() >= 128 + 1000; }});
  EXPECT_EQ(outcome.End, TDumpEnd::Interrupted);
  EXPECT_TRUE(Tally.WholeFlash);
  EXPECT_EQ(Tally.Stage, TDumpStage::WholeFlash);
  const std::vector<TPageRef> read = PagesRead();
  const std::vector<TPageRef> after(read.begin() + 128, read.end());
  std::vector<std::uint32_t> blocks(1000);
  for (std::uint32_t at = 0; at < 1000; ++at) blocks[at] = PagesPerBlock + at;
  EXPECT_EQ(after, Refs(blocks));
}

// A single pass reads each page once and keeps it read once: not complete.
// A later dump verifies those pages with one read each; one read only
// through --verify's link is verified already.
TEST_F(TFlashDumpTest, ASinglePassLeavesPagesReadOnceForALaterDumpToVerify) {
  const std::vector<std::uint32_t> pages = PlayerPages();
  EXPECT_EQ(Dump(TReadCheck::Once, {}, {.SinglePass = true}).End, TDumpEnd::ReadOnce);
  EXPECT_EQ(Tally.PagesVerified, std::uint32_t{PagesPerBlock});
  EXPECT_EQ(Tally.PagesReadOnce, pages.size() - PagesPerBlock);
  EXPECT_EQ(HeldPagesHoldingThePlayersBytes(), pages);
  EXPECT_EQ(TFlashImage::Open(Path, TFlashImage::TAccess::Read).State(pages.back()), TPageState::ReadOnce);

  // Block 0 twice, every other page once more (a few of them first, to tell
  // that the image is this player's).
  Player.ClearOperations();
  EXPECT_EQ(Dump().End, TDumpEnd::Complete);
  ExpectImageOf(pages);
  std::vector<std::uint32_t> reads(pages.begin() + PagesPerBlock, pages.end());
  for (std::uint32_t linear = 0; linear < PagesPerBlock; ++linear) reads.insert(reads.end(), {linear, linear});
  std::ranges::sort(reads);
  EXPECT_EQ(SortedPagesRead(), reads);

  std::filesystem::remove(Path);
  Player.ClearOperations();
  EXPECT_EQ(Dump(TReadCheck::Verified, {}, {.SinglePass = true}).End, TDumpEnd::Complete);
  ExpectImageOf(pages);
  EXPECT_EQ(PagesRead().size(), 2 * pages.size());
}

// The tables that make no sense, and why.
TEST_F(TFlashDumpTest, ATableMakesNoSenseWhenItsPresentBlocksDoNotHoldTogether) {
  TPlayerIdentity oneChip;
  oneChip.FlashIds.fill(NoChipId);
  oneChip.FlashIds[0] = sim::TVirtualPlayer::DefaultFlashId;
  struct TCase {
    const char* Name;
    std::function<void(TFilesystemInfo&)> Damage;
    std::string Reason;  // empty: it makes sense
  };
  const std::vector<TCase> cases = {
      {"sound", [](TFilesystemInfo&) {}, ""},
      {"a link to an absent block", [](TFilesystemInfo& info) { info.Blocks[4].Successor = 200; },
       "the links of block 5 name no block it has"},
      {"a link that is no block number", [](TFilesystemInfo& info) { info.Blocks[2].Predecessor = 0; },
       "the links of block 3 name no block it has"},
      {"a song that starts at an absent block", [](TFilesystemInfo& info) { info.Entries[1].FirstBlock = 13; },
       "the song in slot 1 starts at no block it has"},
      {"a free chain that starts at an absent block", [](TFilesystemInfo& info) { info.FreeListHead = 4000; },
       "the chain of free blocks starts at no block it has"},
      {"no block present (erased)",
       [](TFilesystemInfo& info) { std::ranges::fill(info.Blocks, TBlockLink{0xFFFF, 0xFFFF}); },
       "it has no block present"},
      {"a block on a chip place with no chip", [](TFilesystemInfo& info) { info.Blocks[600] = {NoBlock, NoBlock}; },
       "block 601 is present on a chip place with no chip"},
  };
  for (const TCase& c : cases) {
    TFilesystemInfo info = Info;
    c.Damage(info);
    std::string reason;
    const auto blocks = BlocksToDump(info, oneChip, reason);
    EXPECT_EQ(reason, c.Reason) << c.Name;
    EXPECT_EQ(blocks.has_value(), c.Reason.empty()) << c.Name;
    if (blocks) {
      EXPECT_EQ(blocks->count(), static_cast<std::size_t>(BlocksPresent)) << c.Name;
    }
  }
}

// The pages an image must hold, from the image alone: block 0 and the
// table's blocks when it holds block 0 whole with a table that makes sense;
// every page of its fitted chips when it lacks a page of block 0, or holds
// one whose bytes no longer match their checksum.
TEST_F(TFlashDumpTest, TheImageAloneSaysWhichPagesItMustHold) {
  TPlayerIdentity twoChips;
  twoChips.FlashIds.fill(NoChipId);
  twoChips.FlashIds[0] = twoChips.FlashIds[3] = sim::TVirtualPlayer::DefaultFlashId;
  struct TCase {
    const char* Name;
    std::uint16_t Skipped;  // a page of block 0 not stored; PagesPerBlock: none
    bool DamagedPage;       // page 20 of block 0 stored, then a byte of it changed in the file
    bool WholeFlash;
  };
  const TCase cases[] = {
      {"block 0 whole", PagesPerBlock, false, false},
      {"a page of block 0 missing", 37, false, true},
      {"a page of block 0 damaged", PagesPerBlock, true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(Path);
    TFlashImage::Create(Path, twoChips, [&](TFlashImage& image) {
      for (std::uint16_t page = 0; page < PagesPerBlock; ++page) {
        if (page != c.Skipped) image.StorePage(page, Flash.Page(0, page), TPageState::Verified);
      }
    });
    if (c.DamagedPage) {
      std::fstream file(Path, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(PageOffset(20) + 100));
      file.put('\x5A');
    }
    const TImagePlan plan = PagesAnImageMustHold(TFlashImage::Open(Path, TFlashImage::TAccess::Read));
    EXPECT_EQ(plan.WholeFlash, c.WholeFlash);
    EXPECT_EQ(plan.Reason, "");
    const std::uint32_t expected = c.WholeFlash ? 2 * PagesPerChip : (BlocksPresent + 1) * PagesPerBlock;
    EXPECT_EQ(plan.Count, expected);
    EXPECT_EQ(static_cast<std::uint32_t>(std::ranges::count(plan.Pages, true)), expected);
    EXPECT_TRUE(plan.Pages[LinearPage(0, 0)]);
    EXPECT_EQ(plan.Pages[LinearPage(3, 5)], c.WholeFlash);
    EXPECT_FALSE(plan.Pages[LinearPage(1, 5)]);
  }
}

// Every block of the fitted chips is read when the table cannot be read or
// makes no sense; one fitted chip keeps it short. The first case reads them
// all; the second, once its plan shows every block, is stopped there.
TEST_F(TFlashDumpTest, ADamagedTableCostsTimeNeverData) {
  for (std::uint8_t chip = 1; chip < ChipCount; ++chip) Player.SetFlashId(chip, NoChipId);
  const std::int32_t lastOnChip0 = PagesPerChip / PagesPerBlock - 1;
  struct TCase {
    const char* Name;
    std::function<void(TFilesystemInfo&)> Damage;
    std::optional<TPageRef> NeverReady;
    std::string Reason;
  };
  const std::vector<TCase> cases = {
      {"a page of the block table never ready", [](TFilesystemInfo&) {}, TPageRef{0, 20}, ""},
      {"a link to an absent block", [](TFilesystemInfo& info) { info.Blocks[4].Successor = 200; }, {},
       "the links of block 5 name no block it has"},
  };
  const TFilesystemInfo sound = Info;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(Path);
    Info = sound;
    c.Damage(Info);
    Publish();
    Port.NeverReady.clear();
    if (c.NeverReady) Port.NeverReady.push_back(*c.NeverReady);
    Player.ClearOperations();

    // One pass is enough to show what is planned and read.
    bool planned = false;
    const TDumpOutcome outcome =
        Dump(TReadCheck::Once,
             {.Progress = [&](const TDumpTally& tally) { planned = tally.Planned; },
              .StopRequested = [&] { return !c.NeverReady && planned; }},
             {.SinglePass = true});
    EXPECT_TRUE(Tally.WholeFlash);
    EXPECT_EQ(Tally.TableReason, c.Reason);
    const std::vector<std::uint32_t> all = PlayerPages(lastOnChip0);
    EXPECT_EQ(Tally.PagesInDump, all.size());
    if (c.NeverReady) {
      // Read with block 0 and once more after the pass.
      const std::uint32_t failed = LinearPage(c.NeverReady->Chip, c.NeverReady->Page);
      EXPECT_EQ(outcome.End, TDumpEnd::PagesFailed);
      EXPECT_EQ(outcome.PagesNotRead, std::vector<std::uint32_t>{failed});
      EXPECT_EQ(std::ranges::count(PagesRead(), *c.NeverReady), 2);
      std::vector<std::uint32_t> held = all;
      std::erase(held, failed);
      EXPECT_EQ(HeldPagesHoldingThePlayersBytes(), held);
      EXPECT_EQ(TFlashImage::Open(Path, TFlashImage::TAccess::Read).State(failed), TPageState::Failed);
    } else {
      EXPECT_EQ(outcome.End, TDumpEnd::Interrupted);
      EXPECT_EQ(PagesRead().size(), 2u * PagesPerBlock) << "block 0 alone";
    }
  }
}

// A read of the block table garbled by the cable is read again until the
// reads agree before the table plans anything: the dump reads the table's
// blocks, not the whole flash.
TEST_F(TFlashDumpTest, AGarbledReadOfTheBlockTableNeverWidensTheDump) {
  // The first read of page 19 of block 0 (the 39th read) wrong in a byte of
  // the block table: the record of an absent block would name block 65534.
  Port.Wrong[39] = 100;
  EXPECT_EQ(Dump().End, TDumpEnd::Complete);
  EXPECT_FALSE(Tally.WholeFlash);
  ExpectImageOf(PlayerPages());
  EXPECT_EQ(std::ranges::count(PagesRead(), TPageRef{0, 19}), 4) << "read until three reads agreed";
}

// A chip that answers only in the second run is no sign of another player:
// the image takes its identification, and the blocks the table has on it
// are read; pages planned in the first run and not needed now are neither
// counted nor left failed. A chip of the image that does not answer: its
// pages fail unread, and a run with it back completes the image.
TEST_F(TFlashDumpTest, ChipsThatAnswerInOneRunAndNotInAnother) {
  Info.Blocks[600] = {NoBlock, NoBlock};  // block 601, on chip 1
  Publish();
  std::vector<std::uint32_t> pages = PlayerPages();
  for (std::int32_t page = 0; page < PagesPerBlock; ++page) pages.push_back(LinearOf(601, page));
  std::ranges::sort(pages);
  for (std::uint8_t chip = 1; chip < ChipCount; ++chip) Player.SetFlashId(chip, NoChipId);
  bool planned = false;
  const TDumpObserver stopOncePlanned{.Progress = [&](const TDumpTally& tally) { planned = tally.Planned; },
                                      .StopRequested = [&] { return planned; }};
  EXPECT_EQ(Dump(TReadCheck::Once, stopOncePlanned).End, TDumpEnd::Interrupted);
  EXPECT_TRUE(Tally.WholeFlash) << "block 601 is on a chip that did not answer";

  for (std::uint8_t chip = 1; chip < ChipCount; ++chip) Player.SetFlashId(chip, sim::TVirtualPlayer::DefaultFlashId);
  EXPECT_EQ(Dump().End, TDumpEnd::Complete);
  EXPECT_EQ(Tally.NewChips, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(Tally.WholeFlash);
  EXPECT_EQ(Tally.PagesInDump, pages.size());
  ExpectImageOf(pages);

  std::filesystem::remove(Path);
  planned = false;
  EXPECT_EQ(Dump(TReadCheck::Once, stopOncePlanned).End, TDumpEnd::Interrupted);
  Player.SetFlashId(1, NoChipId);
  Player.ClearOperations();
  const TDumpOutcome silent = Dump();
  EXPECT_EQ(silent.End, TDumpEnd::PagesFailed);
  EXPECT_EQ(Tally.SilentChips, std::vector<std::uint8_t>{1});
  EXPECT_EQ(silent.PagesNotRead.size(), std::size_t{PagesPerBlock});
  EXPECT_EQ(silent.PagesNotRead.front(), LinearOf(601, 0));
  EXPECT_EQ(std::ranges::count_if(PagesRead(), [](const TPageRef& page) { return page.Chip == 1; }), 0);
  EXPECT_EQ(TFlashImage::Open(Path, TFlashImage::TAccess::Read).Identity().FlashIds[1],
            sim::TVirtualPlayer::DefaultFlashId);

  Player.SetFlashId(1, sim::TVirtualPlayer::DefaultFlashId);
  EXPECT_EQ(Dump().End, TDumpEnd::Complete);
  ExpectImageOf(pages);
}

// The cable comes out part-way, the lines floating high or low, between
// pages or in the middle of one, in the first pass, the second or the
// retries: the dump ends at once, the image holds only pages read while the
// player was there, and a dump with the player back verifies and reads what
// is missing, and completes the image.
TEST_F(TFlashDumpTest, APlayerLostPartWayIsDumpedAgainReadingOnlyWhatIsMissing) {
  struct TCase {
    const char* Name;
    std::uint8_t Lines;
    std::uint32_t PagesBefore;
    std::optional<std::uint32_t> MidPage;
  };
  const std::uint32_t firstPass = 2 * PagesPerBlock + 100;
  const std::uint32_t secondPass = 2 * PagesPerBlock + BlocksPresent * PagesPerBlock + 100;
  const TCase cases[] = {
      {"first pass, lines high", sim::TVirtualPlayer::LinesHigh, firstPass, {}},
      {"first pass, lines low, mid-page", sim::TVirtualPlayer::LinesLow, firstPass, 300},
      {"second pass, lines low", sim::TVirtualPlayer::LinesLow, secondPass, {}},
      {"second pass, lines high, mid-page", sim::TVirtualPlayer::LinesHigh, secondPass, 300},
      {"retries, lines high", sim::TVirtualPlayer::LinesHigh, 2 * PagesPerBlock + 2 * BlocksPresent * PagesPerBlock - 1,
       {}},
  };
  const std::uint32_t worn = LinearOf(9, 9);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(Path);
    Port.NeverReady = {RefOf(worn)};
    Player.Replug();
    Player.ClearOperations();
    Player.SetUnpluggedLines(c.Lines);
    if (c.MidPage) {
      Player.UnplugDuring(c.PagesBefore + 1, *c.MidPage);
    } else {
      Player.UnplugAfter(c.PagesBefore);
    }
    const TDumpOutcome lost = Dump();
    EXPECT_EQ(lost.End, TDumpEnd::PlayerLost);
    EXPECT_TRUE(lost.Lost.starts_with("the player did not deliver page ")) << lost.Lost;
    HeldPagesHoldingThePlayersBytes();

    Port.NeverReady.clear();
    Player.Replug();
    EXPECT_EQ(Dump().End, TDumpEnd::Complete);
    ExpectImageOf(PlayerPages());
  }
}

// Through a cable that garbles one byte in a thousand, a dump is exact: the
// second pass finds each garbled read, and the page is read until its reads
// agree. Stopped and resumed through the same cable, the image is taken as
// this player's, never another's.
TEST_F(TFlashDumpTest, ADumpOverAFlakyCableIsExactAndResumes) {
  for (const std::uint64_t seed : {5u, 6u, 7u}) {
    SCOPED_TRACE(seed);
    std::filesystem::remove(Path);
    Player.SetFlakyCable(1e-3, seed);
    const TDumpObserver stopping{.Progress = {}, .StopRequested = [&] { return Player.PageReads() >= 600; }};
    EXPECT_EQ(Dump(TReadCheck::Once, stopping, {.SinglePass = true}).End, TDumpEnd::Interrupted);
    EXPECT_EQ(Dump().End, TDumpEnd::Complete);
    EXPECT_GT(Player.GarbledBytes(), 0u);
    ExpectImageOf(PlayerPages());
  }
}

TEST_F(TFlashDumpTest, AVerifiedDumpOverAFlakyCableIsExact) {
  Player.SetFlakyCable(1e-3, 5, true);
  EXPECT_EQ(Dump(TReadCheck::Verified).End, TDumpEnd::Complete);
  EXPECT_GT(Player.GarbledBytes(), 0u);
  ExpectImageOf(PlayerPages());
}

// A page whose reads never agree is kept as its likeliest bytes and marked;
// the rest of the player is read. On a good cable a later dump reads it
// (and block 0) again and the image is complete.
TEST_F(TFlashDumpTest, APageThatNeverAgreesIsKeptAsItsLikeliestReadUntilALaterDumpReadsItGood) {
  const std::uint32_t worn = LinearOf(7, 12);
  Port.Unsettled = RefOf(worn);
  const TDumpOutcome outcome = Dump();
  EXPECT_EQ(outcome.End, TDumpEnd::PagesFailed);
  EXPECT_EQ(outcome.PagesNotRead, std::vector<std::uint32_t>{worn});
  std::vector<std::uint32_t> others = PlayerPages();
  std::erase(others, worn);
  EXPECT_EQ(HeldPagesHoldingThePlayersBytes(), others);
  {
    const TFlashImage image = TFlashImage::Open(Path, TFlashImage::TAccess::Read);
    EXPECT_EQ(image.State(worn), TPageState::Unsettled);
    // Each read garbled another byte: at every place most reads were right.
    std::array<std::uint8_t, ImagePageBytes> likeliest;
    EXPECT_TRUE(image.ReadPage(worn, likeliest));
    EXPECT_TRUE(std::ranges::equal(likeliest, Flash.Page(RefOf(worn).Chip, RefOf(worn).Page)));
  }

  Port.Unsettled.reset();
  Player.ClearOperations();
  EXPECT_EQ(Dump().End, TDumpEnd::Complete);
  ExpectImageOf(PlayerPages());
  std::vector<TPageRef> twice = Twice(test::InfoPages());
  twice.insert(twice.end(), {RefOf(worn), RefOf(worn)});
  EXPECT_EQ(PagesRead(), twice);
}

TEST_F(TFlashDumpTest, ANeverReadyPageIsTriedOnceMoreAndLeftFailedForALaterDump) {
  const std::uint32_t worn = LinearOf(10, 63);
  Port.NeverReady.push_back(RefOf(worn));
  const TDumpOutcome outcome = Dump();
  EXPECT_EQ(outcome.End, TDumpEnd::PagesFailed);
  EXPECT_EQ(outcome.PagesNotRead, std::vector<std::uint32_t>{worn});
  EXPECT_EQ(std::ranges::count(PagesRead(), RefOf(worn)), 2);
  EXPECT_EQ(TFlashImage::Open(Path, TFlashImage::TAccess::Read).State(worn), TPageState::Failed);

  Port.NeverReady.clear();
  Player.ClearOperations();
  EXPECT_EQ(Dump().End, TDumpEnd::Complete);
  ExpectImageOf(PlayerPages());
  std::vector<TPageRef> read = Twice(test::InfoPages());
  read.insert(read.end(), {RefOf(worn), RefOf(worn)});
  EXPECT_EQ(PagesRead(), read);

  // Read once, then never ready for its verifying read and the retries:
  // the page keeps its read, and the dump is not complete. The free blocks
  // are each read once, then each verified.
  std::filesystem::remove(Path);
  const TDumpObserver wearing{.Progress =
                                  [&](const TDumpTally& tally) {
                                    if (tally.Stage == TDumpStage::FreeBlocks &&
                                        2 * tally.StageReadsDone >= tally.StageReads) {
                                      Port.NeverReady = {RefOf(worn)};
                                    }
                                  },
                              .StopRequested = {}};
  EXPECT_EQ(Dump(TReadCheck::Once, wearing).End, TDumpEnd::ReadOnce);
  EXPECT_EQ(Tally.PagesReadOnce, 1u);
  EXPECT_EQ(TFlashImage::Open(Path, TFlashImage::TAccess::Read).State(worn), TPageState::ReadOnce);
  EXPECT_EQ(HeldPagesHoldingThePlayersBytes(), PlayerPages());
}

// A dump asked to stop ends before its next page; the next one goes on.
// Block 0 is taken whole or not at all; then each song is read, then read
// again, before the free blocks are each read once.
TEST_F(TFlashDumpTest, ADumpAskedToStopGoesOnWhereItStopped) {
  struct TCase {
    std::uint32_t StopAfter;
    std::uint32_t Held;  // pages held, verified or read once
  };
  // 128 reads of block 0, 2 * 130 of the songs, 638 of the free pages.
  for (const TCase& c : {TCase{10, 0}, TCase{500, 64 + 130 + 112}, TCase{1200, 832}}) {
    const std::uint32_t stopAfter = c.StopAfter;
    SCOPED_TRACE(stopAfter);
    std::filesystem::remove(Path);
    Player.ClearOperations();
    const TDumpObserver stopping{.Progress = {},
                                 .StopRequested = [&] { return Player.PageReads() >= stopAfter; }};
    EXPECT_EQ(Dump(TReadCheck::Once, stopping).End, TDumpEnd::Interrupted);
    EXPECT_EQ(Player.PageReads(), stopAfter);
    const std::vector<std::uint32_t> held = HeldPagesHoldingThePlayersBytes();
    EXPECT_EQ(held.size(), c.Held);

    Player.ClearOperations();
    EXPECT_EQ(Dump().End, TDumpEnd::Complete);
    ExpectImageOf(PlayerPages());
  }
}

// An image of another player is refused before anything in it changes:
// told by the pages of block 0 it holds verified, or, when it holds none,
// by the pages it holds read once. With --force it is taken: every page it
// holds is read again and replaced where it differs. The same player's
// image, whose pages read once came through a poor cable, is taken.
TEST_F(TFlashDumpTest, AnImageOfAnotherPlayerIsRefusedUnchangedUnlessForced) {
  const auto refused = [&](const std::string& why) {
    try {
      Dump();
      ADD_FAILURE() << "the image of another player was taken";
    } catch (const TImageError& error) {
      EXPECT_STREQ(error.what(), ("'" + Path + "' is an image of another player (" + why +
                                  "): it is left as it was; dump this player into another file, or give --force "
                                  "before dump to dump into this one (every page it holds is read again and "
                                  "replaced where it differs)")
                                     .c_str());
    }
  };
  // Verified block 0.
  Player.UnplugAfter(200);
  ASSERT_EQ(Dump().End, TDumpEnd::PlayerLost);
  Player.Replug();
  const TFilesystemInfo first = Info;
  AddSong(2, 1000, std::vector<std::int32_t>{11});  // the song table changes
  Publish();
  std::string before = ImageHead(Path);
  refused("page 0 of block 0 differs");
  EXPECT_TRUE(ImageHead(Path) == before) << "the image changed";
  EXPECT_EQ(Dump(TReadCheck::Once, {}, {.Force = true}).End, TDumpEnd::Complete);
  ExpectImageOf(PlayerPages());

  // No page of block 0 held: the pages of songs held read once tell.
  std::filesystem::remove(Path);
  const TPlayerIdentity identity = PlayersIdentity();
  TFlashImage::Create(Path, identity, [&](TFlashImage& image) {
    for (const std::uint32_t linear : PlayerPages()) {
      if (linear < PagesPerBlock) continue;
      std::array<std::uint8_t, ImagePageBytes> bytes = Flash.Page(RefOf(linear).Chip, RefOf(linear).Page);
      if (linear == LinearOf(5, 3)) bytes[7] ^= 0x10;  // the one page a poor cable garbled
      image.StorePage(linear, bytes, TPageState::ReadOnce);
    }
  });
  Info = first;
  Publish();
  sim::StoreSongData(Flash, std::vector<std::int32_t>{3, 7}, test::SongBytes(91, 2 * BlockSize));
  before = ImageHead(Path);
  refused("page 0 of block 3 differs, and the image holds no page of block 0 read agreeing");
  EXPECT_TRUE(ImageHead(Path) == before) << "the image changed";
  // The song stored back: the same player, through a poor cable.
  sim::StoreSongData(Flash, std::vector<std::int32_t>{3, 7}, test::SongBytes(0, 2 * BlockSize));
  EXPECT_EQ(Dump().End, TDumpEnd::Complete);
  ExpectImageOf(PlayerPages());
}

// Player A's dump stopped with page 0 of block 0 never ready and pages of
// its song read once; player B, whose flash differs from A's only in that
// page and in its song's pages, is dumped into the same image: the verified
// pages of block 0 agree, but the song's pages held read once differ wholly,
// which no poor cable does. Refused before anything changes, unless forced.
TEST_F(TFlashDumpTest, AnotherPlayerIsNeverMergedWhenBlockZeroIsHeldButForAPage) {
  Port.NeverReady = {TPageRef{0, 0}};
  const std::uint32_t songStart = LinearOf(3, 0);
  const TDumpObserver stopInTheSong{
      .Progress = {}, .StopRequested = [&] {
        return std::ranges::count_if(PagesRead(), [&](const TPageRef& page) {
                 const std::uint32_t linear = LinearPage(page.Chip, page.Page);
                 return linear >= songStart && linear < songStart + PagesPerBlock;
               }) >= 40;
      }};
  EXPECT_EQ(Dump(TReadCheck::Once, stopInTheSong).End, TDumpEnd::Interrupted);
  {
    const TFlashImage image = TFlashImage::Open(Path, TFlashImage::TAccess::Read);
    ASSERT_EQ(image.State(0), TPageState::Failed);
    ASSERT_EQ(image.State(1), TPageState::Verified);
    ASSERT_EQ(image.State(songStart + 10), TPageState::ReadOnce);
  }
  // Player B: its own page 0 of block 0 (another name in slot 0) and its
  // own song.
  Port.NeverReady.clear();
  sim::TPage pageZero = Flash.Page(0, 0);
  std::ranges::copy(std::string_view("players_b_song"), pageZero.begin() + offsetof(TFileEntry, FileName));
  Flash.Store(0, 0, pageZero);
  sim::StoreSongData(Flash, std::vector<std::int32_t>{3, 7}, test::SongBytes(91, 2 * BlockSize));
  const std::string before = ImageHead(Path);
  try {
    Dump();
    ADD_FAILURE() << "the image of another player was taken";
  } catch (const TImageError& error) {
    EXPECT_THAT(std::string(error.what()), testing::HasSubstr("is an image of another player (page "));
    EXPECT_THAT(std::string(error.what()), testing::HasSubstr("--force"));
  }
  EXPECT_TRUE(ImageHead(Path) == before) << "the image changed";
  EXPECT_EQ(Dump(TReadCheck::Once, {}, {.Force = true}).End, TDumpEnd::Complete);
  ExpectImageOf(PlayerPages());
}

// The image holds block 0 verified and song 0's first block read once; the
// dump compares the first page of each of 8 stretches of those (pages 0, 8,
// ..., 56). A page read once that differs wholly from the player's agreed
// reads is evidence of another player: a spread of the other pages held is
// compared before it is replaced. They are the player's: the page was a bad
// read (a dip in the power), and it is replaced. They are not: the dump
// refuses, and no page the image held is replaced.
TEST_F(TFlashDumpTest, APageReadOnceThatDiffersWhollyIsReplacedOnlyWhenASpreadOfTheOthersIsThePlayers) {
  const TPlayerIdentity identity = PlayersIdentity();
  const auto makeImage = [&](const std::function<bool(std::int32_t page)>& foreign) {
    std::filesystem::remove(Path);
    TFlashImage::Create(Path, identity, [&](TFlashImage& image) {
      for (std::uint16_t page = 0; page < PagesPerBlock; ++page) {
        image.StorePage(page, Flash.Page(0, page), TPageState::Verified);
        const std::uint32_t linear = LinearOf(3, page);
        std::array<std::uint8_t, ImagePageBytes> bytes = Flash.Page(RefOf(linear).Chip, RefOf(linear).Page);
        if (foreign(page)) std::ranges::fill(bytes, static_cast<std::uint8_t>(page));
        image.StorePage(linear, bytes, TPageState::ReadOnce);
      }
    });
  };
  makeImage([](std::int32_t page) { return page == 5; });
  EXPECT_EQ(Dump().End, TDumpEnd::Complete);
  ExpectImageOf(PlayerPages());

  makeImage([](std::int32_t page) { return page % 8 != 0; });
  const std::string before = test::ReadFile(Path, PageOffset(LinearOf(3, 0)), PagesPerBlock * ImagePageBytes);
  try {
    Dump();
    ADD_FAILURE() << "the image of another player was taken";
  } catch (const TImageError& error) {
    EXPECT_THAT(std::string(error.what()),
                testing::StartsWith("'" + Path + "' is an image of another player (page 1 of block 3 differs in "));
    EXPECT_THAT(std::string(error.what()), testing::HasSubstr("): no page it held was replaced; dump this player"));
  }
  const TFlashImage image = TFlashImage::Open(Path, TFlashImage::TAccess::Read);
  EXPECT_TRUE(test::ReadFile(Path, PageOffset(LinearOf(3, 0)), PagesPerBlock * ImagePageBytes) == before);
  for (std::int32_t page = 1; page < PagesPerBlock; ++page) {
    if (page % 8 != 0) {
      EXPECT_EQ(image.State(LinearOf(3, page)), TPageState::ReadOnce) << page;
    }
  }
}

// A page whose bytes no longer match their checksum (the image file itself
// damaged) is not held: the dump reads it again.
TEST_F(TFlashDumpTest, APageDamagedInTheImageIsReadAgain) {
  ASSERT_EQ(Dump().End, TDumpEnd::Complete);
  const std::uint32_t damaged = LinearOf(4, 4);
  {
    std::fstream file(Path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(PageOffset(damaged) + 17));
    file.put('\x42');
  }
  Player.ClearOperations();
  EXPECT_EQ(Dump().End, TDumpEnd::Complete);
  EXPECT_EQ(Tally.DamagedPages, 1u);
  ExpectImageOf(PlayerPages());
  std::vector<TPageRef> read = Twice(test::InfoPages());
  read.insert(read.end(), {RefOf(damaged), RefOf(damaged)});
  EXPECT_EQ(PagesRead(), read);
}

}  // namespace
}  // namespace voq
