// The map of the flash: what the table makes of each block (the table, a
// song's blocks to the end of its chain, free, absent, a chain no
// entry leads to), what an image holds of each block's pages (the worst of
// them), a free block that still holds bytes, and the stretches of each
// song on pages that are not verified, in bytes and in time; then the
// image's page map as a ddrescue mapfile.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image/FlashImage.h"
#include "player/Filesystem.h"
#include "rescue/FlashMap.h"
#include "rescue/ImagePlan.h"
#include "rescue/RescueMapfile.h"
#include "sim/PlayerImage.h"
#include "support/PlayerImageFixture.h"
#include "support/TempDir.h"

namespace voq {
namespace {

std::uint32_t LinearOf(std::int32_t block, std::int32_t page) {
  const TFlashPageAddress where = LocateBlockPage(block, page);
  return LinearPage(where.Chip, where.Page);
}

// A player of 20 blocks (the rest absent): song 0 on blocks 3, 7 and 4 (2
// blocks and 1,000 bytes, 128 kbit/s), song 5 on block 9 (600 bytes), and
// block 12 taken out of the free chain with no entry leading to it.
class FlashMapTest : public testing::Test {
 protected:
  static constexpr std::int32_t BlocksPresent = 20;

  FlashMapTest() : Info(sim::EmptyFilesystem(sim::MaxChips, BlocksPresent)) {
    test::PlaceSong(Info, 0, 2 * BlockSize + 1000, {3, 7, 4});
    Info.Entries[0].MpegHeader = {0x90, 0xFB};  // 128 kbit/s
    test::PlaceSong(Info, 5, 600, {9});
    std::vector<std::int32_t> free = sim::FreeBlocks(Info);
    std::erase(free, 12);
    sim::SetFreeChain(Info, free);
  }

  // The map of an image whose pages up to block 21 are verified and erased
  // and the others not on the player, but those given, in the state given;
  // a page given as bytes holds them (verified).
  TFlashMap MapOfImage(const std::map<std::uint32_t, TPageState>& states,
                       const std::map<std::uint32_t, std::uint8_t>& filled = {}) {
    MakeImage(states, filled);
    const TFlashImage image = TFlashImage::Open(Path, TFlashImage::TAccess::Read);
    const TVoqFilesystem filesystem(Info);
    return BuildFlashMap(image, PlanImage(image.Identity(), &filesystem), &filesystem);
  }

  void MakeImage(const std::map<std::uint32_t, TPageState>& states,
                 const std::map<std::uint32_t, std::uint8_t>& filled = {}) {
    TPlayerIdentity identity;
    identity.StatusByte = 0x55;
    identity.FlashIds.fill(0xEC73);
    TFlashImage::Create(Path, identity, [&](TFlashImage& image) {
      std::array<std::uint8_t, ImagePageBytes> erased;
      erased.fill(0xFF);
      for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
        const auto state = states.find(linear);
        const auto fill = filled.find(linear);
        if (state == states.end() && fill == filled.end() && linear >= LinearOf(BlocksPresent + 2, 0)) {
          image.MarkPage(linear, TPageState::NotOnPlayer);
        } else if (fill != filled.end()) {
          std::array<std::uint8_t, ImagePageBytes> bytes;
          bytes.fill(fill->second);
          image.StorePage(linear, bytes, TPageState::Verified);
        } else if (state == states.end() || HoldsBytes(state->second)) {
          image.StorePage(linear, erased, state == states.end() ? TPageState::Verified : state->second);
        } else {
          image.MarkPage(linear, state->second);
        }
      }
      image.Flush();
    });
  }

  TFilesystemInfo Info;
  test::TTempDir Dir;
  std::string Path = (Dir / "player.img").string();
};

TEST_F(FlashMapTest, TheTableNamesEachBlocksUse) {
  const TVoqFilesystem filesystem(Info);
  const TFlashMap map = BuildFlashMap(filesystem);
  EXPECT_FALSE(map.FromImage);
  EXPECT_TRUE(map.Damage.empty());
  EXPECT_TRUE(map.Songs.empty());
  struct TCase {
    std::int32_t Block;
    TBlockUse Use;
    std::int32_t Slot;
  };
  for (const TCase& c : std::vector<TCase>{{0, TBlockUse::Table, -1},
                                           {3, TBlockUse::Song, 0},
                                           {7, TBlockUse::Song, 0},
                                           {4, TBlockUse::Song, 0},
                                           {9, TBlockUse::Song, 5},
                                           {1, TBlockUse::Free, -1},
                                           {20, TBlockUse::Free, -1},
                                           {12, TBlockUse::Unlisted, -1},
                                           {21, TBlockUse::Absent, -1},
                                           {4095, TBlockUse::Absent, -1}}) {
    SCOPED_TRACE(c.Block);
    EXPECT_EQ(map.Blocks[c.Block].Use, c.Use);
    EXPECT_EQ(map.Blocks[c.Block].Slot, c.Slot);
    // On the player, nothing is known of the pages.
    EXPECT_FALSE(map.Blocks[c.Block].Pages);
  }
}

// A song's blocks are its chain to its end, those past its size among them
// (the one rule of a block in use, which recover keeps too); a chain that
// does not hold together is named, and its blocks up to the damage still
// show.
TEST_F(FlashMapTest, ASongsBlocksGoToTheEndOfItsChainAsFarAsItHoldsTogether) {
  Info.Entries[5].FileSize = 600;
  sim::LinkChain(Info, std::vector<std::int32_t>{9, 12});  // block 12 follows, though the size needs one block
  TFlashMap map = BuildFlashMap(TVoqFilesystem(Info));
  EXPECT_EQ(map.Blocks[12].Use, TBlockUse::Song);
  EXPECT_EQ(map.Blocks[12].Slot, 5);

  Info.Blocks[7 - 1].Successor = 3;  // song 0 goes round: 3, 7, 3
  map = BuildFlashMap(TVoqFilesystem(Info));
  ASSERT_EQ(map.Damage.size(), 1u);
  EXPECT_NE(map.Damage[0].find("slot 0"), std::string::npos) << map.Damage[0];
  EXPECT_EQ(map.Blocks[3].Use, TBlockUse::Song);
  EXPECT_EQ(map.Blocks[7].Use, TBlockUse::Song);
  EXPECT_EQ(map.Blocks[4].Use, TBlockUse::Unlisted);
}

// From an image, a block shows the worst state of its pages, every page is
// counted, and a free block whose first page holds bytes holds something.
TEST_F(FlashMapTest, AnImageGivesEachBlockItsWorstPageAndFindsFreeBlocksThatHoldBytes) {
  const TFlashMap map = MapOfImage({{LinearOf(1, 5), TPageState::NotRead},
                                    {LinearOf(2, 0), TPageState::Unsettled},
                                    {LinearOf(2, 1), TPageState::Failed},
                                    {LinearOf(2, 2), TPageState::NotRead},
                                    {LinearOf(6, 3), TPageState::ReadOnce},
                                    {LinearOf(21, 0), TPageState::NotOnPlayer}},
                                   {{LinearOf(15, 0), 0x42}, {LinearOf(16, 1), 0x42}});
  EXPECT_TRUE(map.FromImage);
  EXPECT_EQ(map.Blocks[0].Pages, TPageState::Verified);
  EXPECT_EQ(map.Blocks[1].Pages, TPageState::NotRead);
  EXPECT_EQ(map.Blocks[2].Pages, TPageState::Failed);
  EXPECT_EQ(map.Blocks[6].Pages, TPageState::ReadOnce);
  EXPECT_EQ(map.Blocks[21].Pages, TPageState::NotOnPlayer);
  EXPECT_EQ(map.Blocks[15].Use, TBlockUse::FreeHolding);
  // Only the first page tells: a block is written from its start.
  EXPECT_EQ(map.Blocks[16].Use, TBlockUse::Free);
  EXPECT_EQ(map.Blocks[17].Use, TBlockUse::Free);
  EXPECT_EQ(Counted(map.Pages, TPageState::NotRead), 2u);
  EXPECT_EQ(Counted(map.Pages, TPageState::Unsettled), 1u);
  EXPECT_EQ(Counted(map.Pages, TPageState::Failed), 1u);
  constexpr std::uint32_t PagesHeld = (BlocksPresent + 2) * PagesPerBlock;
  EXPECT_EQ(Counted(map.Pages, TPageState::NotOnPlayer), 1u + ImagePageCount - PagesHeld);
  EXPECT_EQ(Counted(map.Pages, TPageState::ReadOnce), 1u);
  EXPECT_EQ(Counted(map.Pages, TPageState::Verified), PagesHeld - 6);
  EXPECT_TRUE(map.Songs.empty());
}

// The pages of a song that are not verified make stretches of its bytes,
// pages that follow each other in the song (across a block's end) joined,
// the last one ending with the song; the time comes from the bit rate.
TEST_F(FlashMapTest, ASongTouchedByPagesNotVerifiedGetsItsStretchesInBytesAndTime) {
  const TFlashMap map = MapOfImage({{LinearOf(3, 10), TPageState::Failed},
                                    {LinearOf(3, 63), TPageState::NotRead},
                                    {LinearOf(7, 0), TPageState::Unsettled},
                                    {LinearOf(7, 1), TPageState::ReadOnce},
                                    {LinearOf(4, 1), TPageState::Failed},
                                    {LinearOf(4, 2), TPageState::Failed},  // past the song's end
                                    {LinearOf(9, 0), TPageState::Verified}});
  ASSERT_EQ(map.Songs.size(), 1u);
  const TTouchedSong& song = map.Songs[0];
  EXPECT_EQ(song.Slot, 0);
  EXPECT_EQ(Counted(song.Pages, TPageState::Failed), 2u);
  EXPECT_EQ(Counted(song.Pages, TPageState::NotRead), 1u);
  EXPECT_EQ(Counted(song.Pages, TPageState::Unsettled), 1u);
  EXPECT_EQ(Counted(song.Pages, TPageState::ReadOnce), 1u);
  ASSERT_EQ(song.Stretches.size(), 3u);
  constexpr std::int64_t Page = FlashPageSize;
  EXPECT_EQ(song.Stretches[0].FirstByte, 10 * Page);
  EXPECT_EQ(song.Stretches[0].EndByte, 11 * Page);
  EXPECT_EQ(song.Stretches[1].FirstByte, 63 * Page);
  EXPECT_EQ(song.Stretches[1].EndByte, 66 * Page);
  EXPECT_EQ(song.Stretches[2].FirstByte, 2 * BlockSize + Page);
  EXPECT_EQ(song.Stretches[2].EndByte, 2 * BlockSize + 1000);
  // 128 kbit/s: 16,000 bytes a second.
  ASSERT_TRUE(song.Stretches[0].StartSeconds && song.Stretches[0].EndSeconds);
  EXPECT_DOUBLE_EQ(*song.Stretches[0].StartSeconds, 10 * Page / 16000.0);
  EXPECT_DOUBLE_EQ(*song.Stretches[2].EndSeconds, (2 * BlockSize + 1000) / 16000.0);
}

TEST_F(FlashMapTest, ASongWithoutABitRateHasNoTime) {
  Info.Entries[0].MpegHeader = {0x00, 0xFB};  // free format
  const TFlashMap map = MapOfImage({{LinearOf(3, 0), TPageState::Failed}});
  ASSERT_EQ(map.Songs.size(), 1u);
  EXPECT_FALSE(map.Songs[0].Stretches[0].StartSeconds);
}

// An image without block 0 whole (a dump stopped in it) has no table: every
// page of its fitted chips is still to be read, the blocks there are of a use
// not known, and the blocks of the other chip places are absent.
TEST_F(FlashMapTest, AnImageWithoutItsTableShowsWhatItHolds) {
  TPlayerIdentity twoChips;
  twoChips.StatusByte = 0x55;
  twoChips.FlashIds.fill(NoChipId);
  twoChips.FlashIds[0] = twoChips.FlashIds[1] = 0xEC73;
  std::array<std::uint8_t, ImagePageBytes> bytes;
  bytes.fill(0x42);
  TFlashImage::Create(Path, twoChips, [&](TFlashImage& image) {
    for (std::uint32_t linear = 0; linear < 10; ++linear) image.StorePage(linear, bytes, TPageState::Verified);
    image.MarkPage(LinearOf(600, 3), TPageState::Failed);
  });
  const TFlashImage image = TFlashImage::Open(Path, TFlashImage::TAccess::Read);
  const TImagePlan plan = PagesAnImageMustHold(image);
  EXPECT_TRUE(plan.WholeFlash);
  EXPECT_EQ(plan.Count, 2 * ImagePagesPerChip);
  EXPECT_TRUE(plan.Songs.empty());
  const TFlashMap map = BuildFlashMap(image, plan, nullptr);
  EXPECT_FALSE(map.TableHeld);
  EXPECT_TRUE(map.Damage.empty());
  EXPECT_EQ(map.Blocks[0].Use, TBlockUse::Table);
  EXPECT_EQ(map.Blocks[0].Pages, TPageState::NotRead);
  EXPECT_EQ(map.Blocks[1].Use, TBlockUse::Unknown);
  EXPECT_EQ(map.Blocks[600].Use, TBlockUse::Unknown);
  EXPECT_EQ(map.Blocks[600].Pages, TPageState::Failed);
  EXPECT_EQ(map.Blocks[1024].Use, TBlockUse::Absent);
  EXPECT_EQ(map.Blocks[1024].Pages, TPageState::NotOnPlayer);
  EXPECT_EQ(Counted(map.Pages, TPageState::Verified), 10u);
  EXPECT_EQ(Counted(map.Pages, TPageState::Failed), 1u);
  EXPECT_EQ(Counted(map.Pages, TPageState::NotRead), 2 * ImagePagesPerChip - 11);
  EXPECT_EQ(Counted(map.Pages, TPageState::NotOnPlayer), 6 * ImagePagesPerChip);
  EXPECT_TRUE(map.Songs.empty());
  // The mapfile: the fitted chips to read but the pages verified and the
  // failed one, the rest finished.
  const std::string text = RescueMapfile(image, plan, "the test");
  EXPECT_NE(text.find("\n0x00000000  0x000014A0  +\n0x000014A0  "), std::string::npos) << text;
  EXPECT_NE(text.find("  -\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n0x02100000  0x06300000  +\n"), std::string::npos) << text;
}

TEST(RescueMapfile, EachStateHasTheClosestOfTheRescueToolsStates) {
  EXPECT_EQ(RescueStatus(TPageState::Verified), '+');
  EXPECT_EQ(RescueStatus(TPageState::NotOnPlayer), '+');
  EXPECT_EQ(RescueStatus(TPageState::NotRead), '?');
  EXPECT_EQ(RescueStatus(TPageState::ReadOnce), '?');
  EXPECT_EQ(RescueStatus(TPageState::Unsettled), '/');
  EXPECT_EQ(RescueStatus(TPageState::Failed), '-');
}

// The mapfile covers the whole flash, one line a run of pages in one
// status, and its status line says finished only when every page is.
TEST_F(FlashMapTest, TheMapfileJoinsRunsOfPagesAndCoversTheWholeFlash) {
  MakeImage({{0, TPageState::NotRead}, {1, TPageState::NotRead}, {5, TPageState::Failed},
             {ImagePageCount - 1, TPageState::NotOnPlayer}});
  const TFlashImage image = TFlashImage::Open(Path, TFlashImage::TAccess::Read);
  const std::string text = RescueMapfile(image, PagesAnImageMustHold(image), "the test");
  const std::string expected =
      "# Mapfile. Created by the test\n"
      "# The flash of a player image: page p of chip c at byte (c * 32768 + p) * 528\n"
      "# current_pos  current_status  current_pass\n"
      "0x00000000     ?               1\n"
      "#      pos        size  status\n"
      "0x00000000  0x00000420  ?\n"
      "0x00000420  0x00000630  +\n"
      "0x00000A50  0x00000210  -\n"
      "0x00000C60  0x083FF3A0  +\n";
  EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace voq
