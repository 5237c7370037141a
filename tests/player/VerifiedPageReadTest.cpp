// Verified page reads: every page read, whole sequence and all, until its
// reads agree byte for byte; what is taken when a read goes wrong, the limit
// of reads, the tally, and a clean cable that costs exactly two reads a page.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "player/Filesystem.h"
#include "player/PageRead.h"
#include "player/SongStream.h"
#include "support/PlayerImageFixture.h"
#include "support/WornCable.h"

namespace voq {
namespace {

using test::TPageRef;

class TVerifiedPageReadTest : public test::TPlayerImageFixture {
 protected:
  static constexpr std::uint16_t Page = 700;
  static constexpr std::uint8_t Chip = 2;

  void SetUp() override {
    sim::TPage stored;
    for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(i * 13 + 5);
    Flash.Store(Chip, Page, stored);
    Stored = stored;
  }

  sim::TPage Stored{};
  test::TWornCable Port{Player};
  TVoqLink Verified{Port, Clock, TReadCheck::Verified};
};

// Which reads go wrong, and what the page read then does: the reads it
// makes, and whether it delivers the page. Two reads that agree are taken
// at once; once reads have differed, three must agree, and they need not
// follow one another.
TEST_F(TVerifiedPageReadTest, ReadsUntilTheReadsAgree) {
  struct TCase {
    const char* Name;
    std::map<std::uint64_t, std::uint64_t> Wrong;  // page read -> byte
    std::uint64_t Reads;
    TLinkFault Fault;
  };
  std::map<std::uint64_t, std::uint64_t> allButTwo;
  std::map<std::uint64_t, std::uint64_t> all;
  for (std::uint64_t read = 1; read <= VerifyReadLimit; ++read) {
    if (read % 10 != 0) allButTwo[read] = read;
    all[read] = read;
  }
  const std::vector<TCase> cases = {
      {"every read right", {}, 2, TLinkFault::None},
      {"the first read wrong", {{1, 5}}, 4, TLinkFault::None},
      {"the second read wrong", {{2, 5}}, 4, TLinkFault::None},
      {"the first two wrong", {{1, 5}, {2, 6}}, 5, TLinkFault::None},
      {"the second and third wrong alike: two wrong reads that agree are not taken", {{2, 5}, {3, 5}}, 5,
       TLinkFault::None},
      {"right only twice", allButTwo, VerifyReadLimit, TLinkFault::Unreliable},
      {"every read wrong", all, VerifyReadLimit, TLinkFault::Unreliable},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Player.ClearOperations();
    Port.Wrong = c.Wrong;
    Verified.Tally() = {};
    std::array<std::uint8_t, FlashPageSize> page;
    page.fill(0xA5);
    EXPECT_EQ(ReadFlashPage(Verified, Chip, Page, FlashPageSize, page), c.Fault);
    EXPECT_EQ(Player.PageReads(), c.Reads);
    if (c.Fault == TLinkFault::None) {
      EXPECT_TRUE(std::ranges::equal(page, Stored));
    } else {
      EXPECT_TRUE(std::ranges::all_of(page, [](std::uint8_t b) { return b == 0xA5; })) << "untouched";
    }
    EXPECT_EQ(Verified.Tally().Pages, 1u);
    EXPECT_EQ(Verified.Tally().PagesReadAgain, c.Reads > 2 ? 1u : 0u);
    EXPECT_EQ(Verified.Tally().ExtraReads, c.Reads - 2);
    // Every read is the whole page-read sequence.
    ExpectWholePagesAfterReadId();
  }
}

// A chip that does not get ready, or a player that went away, ends the
// verified read at once, as it ends a plain one.
TEST_F(TVerifiedPageReadTest, ALostPlayerEndsTheReadsAtOnce) {
  std::array<std::uint8_t, FlashPageSize> page{};
  ASSERT_EQ(ReadFlashPage(Verified, Chip, Page, FlashPageSize, page), TLinkFault::None);
  Player.ClearOperations();
  Player.UnplugAfter(1);
  EXPECT_EQ(ReadFlashPage(Verified, Chip, Page, FlashPageSize, page), TLinkFault::Changed);
  EXPECT_EQ(Player.PageReads(), 1u);
}

// On a clean cable a verified load and song read make exactly two page
// reads of each page, one after the other, and deliver what a plain read
// delivers.
TEST_F(TVerifiedPageReadTest, ACleanCableCostsExactlyTwoReadsOfEveryPage) {
  const std::vector<std::uint8_t> song = AddSong(0, BlockSize + 1000, {40, 600});
  Publish();
  const auto readSong = [&](TVoqLink& link) {
    TPlayerPages pages(link);
    TVoqFilesystem filesystem(pages);
    TVoqStream stream(pages, filesystem, 0);
    std::vector<std::uint8_t> bytes(song.size());
    EXPECT_EQ(stream.Read(bytes), static_cast<std::int32_t>(song.size()));
    return bytes;
  };
  TVoqLink plain(Player, Clock);
  EXPECT_EQ(readSong(plain), song);
  const std::vector<TPageRef> once = PagesRead();
  Player.ClearOperations();

  EXPECT_EQ(readSong(Verified), song);
  std::vector<TPageRef> twice;
  for (const TPageRef& page : once) twice.insert(twice.end(), {page, page});
  EXPECT_EQ(PagesRead(), twice);
  EXPECT_EQ(Verified.Tally().Pages, once.size());
  EXPECT_EQ(Verified.Tally().PagesReadAgain, 0u);
  EXPECT_EQ(Verified.Tally().ExtraReads, 0u);
  ExpectWholePagesAfterReadId();
}

// A page of the song or of the filesystem information whose reads never
// agree ends the read with a message that says so.
TEST_F(TVerifiedPageReadTest, PagesWhoseReadsNeverAgreeAreNamed) {
  AddSong(0, 3000, std::vector<std::int32_t>{40});
  Publish();
  Player.SetFlakyCable(0.05, 9);
  TPlayerPages verifiedPages(Verified);
  try {
    TVoqFilesystem filesystem(verifiedPages);
    ADD_FAILURE() << "the filesystem information loaded over a cable that garbles a byte in twenty";
  } catch (const TFilesystemError& error) {
    EXPECT_STREQ(error.what(),
                 "Could not read the filesystem information from the player because a page gave different bytes "
                 "on every read: the cable or the player is unreliable");
  }

  Player.SetFlakyCable(0.0, 0);
  TVoqFilesystem filesystem(verifiedPages);
  TVoqStream stream(verifiedPages, filesystem, 0);
  Player.SetFlakyCable(0.05, 9);
  std::vector<std::uint8_t> bytes(3000);
  try {
    stream.Read(bytes);
    ADD_FAILURE() << "the song was read over a cable that garbles a byte in twenty";
  } catch (const TStreamError& error) {
    EXPECT_STREQ(error.what(),
                 "page 0 of block 40 gave different bytes on every read: the cable or the player is unreliable");
  }
  EXPECT_EQ(stream.Position(), 0);
}

}  // namespace
}  // namespace voq
