// The dump of a player into an image, on virtual players: the image holds
// every page the player has, as the player holds it (block 0's spare bytes
// and the regions nothing interprets, free blocks), and no other; a damaged
// block table costs time, never data; a player lost part-way, a dump asked
// to stop, pages that fail: the map says what came good, and a later dump
// reads only what is missing; an image of another player is never touched.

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
#include "player/FlashDump.h"
#include "player/PlayerConnection.h"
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

  // A dump run as the command runs it: connection, identification, then
  // the image at Path, made or opened.
  TDumpOutcome Dump(TReadCheck check = TReadCheck::Once, const TDumpObserver& observer = {}) {
    TVoqLink link(Port, Clock, check);
    EXPECT_TRUE(ConnectToPlayer(link));
    const TPlayerIdentity identity = IdentifyPlayer(link);
    TFlashImage image = std::filesystem::exists(Path) ? TFlashImage::Open(Path, TFlashImage::TAccess::Store)
                                                      : TFlashImage::Create(Path, identity);
    TFlashDump dump(link, image);
    TDumpOutcome outcome = dump.Run(observer);
    Tally = dump.Tally();
    return outcome;
  }

  // What the image holds: every page given good and as the player holds it;
  // every other page not on the player.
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
      if (!ReadAsDelivered(state)) {
        ++wrong;
        ADD_FAILURE() << RefOf(linear) << " is not good";
        continue;
      }
      EXPECT_TRUE(image.ReadPage(linear, held));
      const TPageRef ref = RefOf(linear);
      if (!std::ranges::equal(held, Flash.Page(ref.Chip, ref.Page))) ++wrong, ADD_FAILURE() << ref << " differs";
    }
  }

  // The pages of the image that are good, each as the player holds it.
  std::vector<std::uint32_t> GoodPagesHoldingThePlayersBytes() const {
    const TFlashImage image = TFlashImage::Open(Path, TFlashImage::TAccess::Read);
    std::vector<std::uint32_t> good;
    std::array<std::uint8_t, ImagePageBytes> held;
    for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
      if (!ReadAsDelivered(image.State(linear))) continue;
      EXPECT_TRUE(image.ReadPage(linear, held));
      const TPageRef ref = RefOf(linear);
      EXPECT_TRUE(std::ranges::equal(held, Flash.Page(ref.Chip, ref.Page))) << ref << " is good with wrong bytes";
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

TEST_F(TFlashDumpTest, AFullDumpHoldsEveryPageThePlayerHasReadOnceAndNoOther) {
  const TDumpOutcome outcome = Dump();
  EXPECT_EQ(outcome.End, TDumpEnd::Complete);
  EXPECT_TRUE(outcome.PagesNotGood.empty());
  const std::vector<std::uint32_t> pages = PlayerPages();
  ExpectImageOf(pages);
  // Block 0 and the present blocks in order, each page once; the absent
  // block that holds bytes is never asked for.
  EXPECT_EQ(PagesRead(), Refs(pages));
  EXPECT_EQ(Tally.PagesInDump, pages.size());
  EXPECT_EQ(Tally.PagesGood, pages.size());
  EXPECT_EQ(Tally.PagesRead, pages.size());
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
  EXPECT_EQ(PagesRead(), test::InfoPages());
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

    bool planned = false;
    const TDumpOutcome outcome =
        Dump(TReadCheck::Once, {.Progress = [&](const TDumpTally& tally) { planned = tally.Planned; },
                                .StopRequested = [&] { return !c.NeverReady && planned; }});
    EXPECT_TRUE(Tally.WholeFlash);
    EXPECT_EQ(Tally.TableReason, c.Reason);
    const std::vector<std::uint32_t> all = PlayerPages(lastOnChip0);
    EXPECT_EQ(Tally.PagesInDump, all.size());
    if (c.NeverReady) {
      // Read in the first pass and once more after it.
      const std::uint32_t failed = LinearPage(c.NeverReady->Chip, c.NeverReady->Page);
      EXPECT_EQ(outcome.End, TDumpEnd::PagesFailed);
      EXPECT_EQ(outcome.PagesNotGood, std::vector<std::uint32_t>{failed});
      EXPECT_EQ(std::ranges::count(PagesRead(), *c.NeverReady), 2);
      std::vector<std::uint32_t> good = all;
      std::erase(good, failed);
      EXPECT_EQ(GoodPagesHoldingThePlayersBytes(), good);
      EXPECT_EQ(TFlashImage::Open(Path, TFlashImage::TAccess::Read).State(failed), TPageState::Failed);
    } else {
      EXPECT_EQ(outcome.End, TDumpEnd::Interrupted);
      EXPECT_EQ(PagesRead().size(), std::size_t{PagesPerBlock}) << "block 0 alone";
    }
  }
}

// A chip that does not answer the identification where the table has a
// block: the block's pages are failed, unread, and the dump does not call
// itself complete. (The image holds chip 0 whole already, so that the dump
// of every block of the chips that answer reads block 0 alone.)
TEST_F(TFlashDumpTest, ABlockOnAChipThatDoesNotAnswerIsFailedAndTheDumpIsNotComplete) {
  for (std::uint8_t chip = 1; chip < ChipCount; ++chip) Player.SetFlashId(chip, NoChipId);
  Info.Blocks[600] = {NoBlock, NoBlock};  // block 601, on chip 1
  Publish();
  TPlayerIdentity identity;
  {
    TVoqLink link(Port, Clock);
    ASSERT_TRUE(ConnectToPlayer(link));
    identity = IdentifyPlayer(link);
  }
  TFlashImage::Create(Path, identity, [&](TFlashImage& image) {
    for (std::uint16_t page = 0; page < PagesPerChip; ++page) {
      image.StorePage(LinearPage(0, page), Flash.Page(0, page), TPageState::Verified);
    }
  });
  Player.ClearOperations();

  const TDumpOutcome outcome = Dump();
  EXPECT_EQ(outcome.End, TDumpEnd::PagesFailed);
  EXPECT_TRUE(Tally.WholeFlash);
  EXPECT_EQ(Tally.TableReason, "block 601 is present on a chip place with no chip");
  std::vector<std::uint32_t> lost;
  for (std::int32_t page = 0; page < PagesPerBlock; ++page) lost.push_back(LinearOf(601, page));
  EXPECT_EQ(outcome.PagesNotGood, lost);
  EXPECT_EQ(PagesRead().size(), std::size_t{PagesPerBlock}) << "block 0 alone";
  EXPECT_EQ(TFlashImage::Open(Path, TFlashImage::TAccess::Read).State(lost.front()), TPageState::Failed);
}

// The cable comes out part-way, the lines floating high or low, between
// pages or in the middle of one: the dump ends at once, the image holds
// good only pages read while the player was there, and a dump with the
// player back reads block 0 and what is missing, and completes the image.
TEST_F(TFlashDumpTest, APlayerLostPartWayIsDumpedAgainReadingOnlyWhatIsMissing) {
  struct TCase {
    const char* Name;
    std::uint8_t Lines;
    std::optional<std::uint32_t> MidPage;
  };
  const TCase cases[] = {
      {"lines high", sim::TVirtualPlayer::LinesHigh, {}},
      {"lines low", sim::TVirtualPlayer::LinesLow, {}},
      {"lines high, mid-page", sim::TVirtualPlayer::LinesHigh, 300},
      {"lines low, mid-page", sim::TVirtualPlayer::LinesLow, 300},
  };
  constexpr std::uint32_t PagesBefore = 300;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(Path);
    Player.Replug();
    Player.ClearOperations();
    Player.SetUnpluggedLines(c.Lines);
    if (c.MidPage) {
      Player.UnplugDuring(PagesBefore + 1, *c.MidPage);
    } else {
      Player.UnplugAfter(PagesBefore);
    }
    const TDumpOutcome lost = Dump();
    EXPECT_EQ(lost.End, TDumpEnd::PlayerLost);
    EXPECT_TRUE(lost.Lost.starts_with("the player did not deliver page ")) << lost.Lost;
    const std::vector<std::uint32_t> good = GoodPagesHoldingThePlayersBytes();
    EXPECT_GE(good.size(), PagesBefore - 2);
    EXPECT_LE(good.size(), PagesBefore);

    Player.Replug();
    Player.ClearOperations();
    EXPECT_EQ(Dump().End, TDumpEnd::Complete);
    const std::vector<std::uint32_t> pages = PlayerPages();
    ExpectImageOf(pages);
    std::vector<std::uint32_t> missing = {};
    for (std::uint32_t page = 0; page < PagesPerBlock; ++page) missing.push_back(page);
    for (const std::uint32_t linear : pages) {
      if (linear >= PagesPerBlock && !std::ranges::binary_search(good, linear)) missing.push_back(linear);
    }
    EXPECT_EQ(PagesRead(), Refs(missing));
  }
}

TEST_F(TFlashDumpTest, AVerifiedDumpOverAFlakyCableIsExact) {
  Player.SetFlakyCable(1e-3, 5, true);
  EXPECT_EQ(Dump(TReadCheck::Verified).End, TDumpEnd::Complete);
  EXPECT_GT(Player.GarbledBytes(), 0u);
  ExpectImageOf(PlayerPages());
}

// A page whose verified reads never agree is kept as its likeliest bytes and
// marked; the rest of the player is read. On a good cable a later dump
// reads it (and block 0) again and the image is complete.
TEST_F(TFlashDumpTest, APageThatNeverAgreesIsKeptAsItsLikeliestReadUntilALaterDumpReadsItGood) {
  const std::uint32_t worn = LinearOf(7, 12);
  Port.Unsettled = RefOf(worn);
  const TDumpOutcome outcome = Dump(TReadCheck::Verified);
  EXPECT_EQ(outcome.End, TDumpEnd::PagesFailed);
  EXPECT_EQ(outcome.PagesNotGood, std::vector<std::uint32_t>{worn});
  std::vector<std::uint32_t> others = PlayerPages();
  std::erase(others, worn);
  EXPECT_EQ(GoodPagesHoldingThePlayersBytes(), others);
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
  EXPECT_EQ(Dump(TReadCheck::Verified).End, TDumpEnd::Complete);
  ExpectImageOf(PlayerPages());
  std::vector<TPageRef> twice;
  for (const TPageRef& page : test::InfoPages()) twice.insert(twice.end(), {page, page});
  twice.insert(twice.end(), {RefOf(worn), RefOf(worn)});
  EXPECT_EQ(PagesRead(), twice);
}

TEST_F(TFlashDumpTest, ANeverReadyPageIsTriedOnceMoreAndLeftFailedForALaterDump) {
  const std::uint32_t worn = LinearOf(10, 63);
  Port.NeverReady.push_back(RefOf(worn));
  const TDumpOutcome outcome = Dump();
  EXPECT_EQ(outcome.End, TDumpEnd::PagesFailed);
  EXPECT_EQ(outcome.PagesNotGood, std::vector<std::uint32_t>{worn});
  EXPECT_EQ(std::ranges::count(PagesRead(), RefOf(worn)), 2);
  EXPECT_EQ(TFlashImage::Open(Path, TFlashImage::TAccess::Read).State(worn), TPageState::Failed);

  Port.NeverReady.clear();
  Player.ClearOperations();
  EXPECT_EQ(Dump().End, TDumpEnd::Complete);
  ExpectImageOf(PlayerPages());
  std::vector<TPageRef> read = test::InfoPages();
  read.push_back(RefOf(worn));
  EXPECT_EQ(PagesRead(), read);
}

// A dump asked to stop ends before its next page; the next one goes on.
TEST_F(TFlashDumpTest, ADumpAskedToStopGoesOnWhereItStopped) {
  for (const std::uint32_t stopAfter : {10u, 500u}) {
    SCOPED_TRACE(stopAfter);
    std::filesystem::remove(Path);
    Player.ClearOperations();
    const TDumpObserver stopping{.Progress = {},
                                 .StopRequested = [&] { return Player.PageReads() >= stopAfter; }};
    EXPECT_EQ(Dump(TReadCheck::Once, stopping).End, TDumpEnd::Interrupted);
    EXPECT_EQ(Player.PageReads(), stopAfter);
    const std::vector<std::uint32_t> good = GoodPagesHoldingThePlayersBytes();
    // Block 0 is taken whole or not at all.
    EXPECT_EQ(good.size(), stopAfter < PagesPerBlock ? 0u : stopAfter);

    Player.ClearOperations();
    EXPECT_EQ(Dump().End, TDumpEnd::Complete);
    ExpectImageOf(PlayerPages());
    EXPECT_EQ(PagesRead().size(), PlayerPages().size() - good.size() + (good.empty() ? 0 : PagesPerBlock));
  }
}

// An image whose block 0 another player holds is refused before anything
// in it changes, whatever pages it holds good.
TEST_F(TFlashDumpTest, AnImageOfAnotherPlayerIsRefusedAndLeftAsItWas) {
  Player.UnplugAfter(200);
  ASSERT_EQ(Dump().End, TDumpEnd::PlayerLost);
  Player.Replug();
  const std::string before = ImageHead(Path);

  AddSong(2, 1000, std::vector<std::int32_t>{11});  // the song table changes
  Publish();
  try {
    Dump();
    ADD_FAILURE() << "the image of another player was taken";
  } catch (const TImageError& error) {
    EXPECT_STREQ(error.what(), ("'" + Path +
                                "' is an image of another player (page 0 of block 0 differs): it is left as it "
                                "was; dump this player into another file")
                                   .c_str());
  }
  EXPECT_TRUE(ImageHead(Path) == before) << "the image changed";
}

}  // namespace
}  // namespace voq
