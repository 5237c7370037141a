// The deleted songs found in blocks made in memory: a chain that runs
// downward, frame headers cut by the end of the first pages looked at, two
// songs whose every block starts with a frame, two blocks that both go on
// where a song stops (and the song's size or its Info frame's CRC that
// singles out one way), a song missing its middle, a page not in the image,
// and a free chain whose order says otherwise than the bytes; the look a
// block further.
// Every song found is one song's bytes: the whole of it only when it is.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mp3/Mp3Check.h"
#include "player/Filesystem.h"
#include "player/PageSource.h"
#include "rescue/DeletedSongs.h"
#include "sim/PlayerImage.h"

namespace voq {
namespace {

std::vector<std::uint8_t> SongFile(const std::string& name) {
  std::ifstream in(std::string(VOQ_RESCUE_SONGS) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Pages in memory, as an image holds them: those stored, erased flash
// elsewhere, and the pages named missing not in the image.
class TMemoryPages final : public TPageSource {
 public:
  using TPage = std::array<std::uint8_t, FlashPageSize>;
  std::map<std::pair<std::uint8_t, std::uint16_t>, TPage> Stored;
  std::set<std::pair<std::uint8_t, std::uint16_t>> Missing;

  bool Connect() override { return true; }
  TPageFault ReadPage(TFlashPageAddress where, std::int32_t count, std::span<std::uint8_t> destination) override {
    return SalvagePage(where, count, destination).Fault;
  }
  TSalvagedPage SalvagePage(TFlashPageAddress where, std::int32_t count, std::span<std::uint8_t> destination) override {
    const auto key = std::make_pair(where.Chip, where.Page);
    const auto bytes = destination.first(static_cast<std::size_t>(count));
    if (Missing.contains(key)) {
      std::ranges::fill(bytes, 0);
      return {TPageYield::Zeros, TPageFault::NotInImage};
    }
    const auto found = Stored.find(key);
    if (found == Stored.end()) {
      std::ranges::fill(bytes, 0xFF);
    } else {
      std::copy_n(found->second.begin(), bytes.size(), bytes.begin());
    }
    return {};
  }
  std::uint8_t ProgramPage(TFlashPageAddress, std::span<const std::uint8_t>) override {
    throw std::logic_error("an image is only read");
  }
  TPageFault ConfirmPresent() override { return TPageFault::None; }
};

class DeletedSongsTest : public testing::Test {
 protected:
  // Stores song into the blocks of chain in order, as the player writes a
  // song: page by page, the rest of its last page erased.
  void Store(const std::vector<std::uint8_t>& song, const std::vector<std::int32_t>& chain) {
    for (std::size_t offset = 0, index = 0; offset < song.size(); offset += FlashPageSize, ++index) {
      TMemoryPages::TPage page;
      page.fill(0xFF);
      std::copy_n(song.begin() + static_cast<std::ptrdiff_t>(offset),
                  std::min<std::size_t>(FlashPageSize, song.size() - offset), page.begin());
      const TFlashPageAddress where =
          LocateBlockPage(chain[index / PagesPerBlock], static_cast<std::int32_t>(index % PagesPerBlock));
      Pages.Stored[{where.Chip, where.Page}] = page;
    }
  }

  // The blocks a song of size bytes needs, from first down.
  static std::vector<std::int32_t> Downward(std::int32_t first, std::size_t size) {
    std::vector<std::int32_t> chain;
    for (std::size_t done = 0; done < size; done += BlockSize) {
      chain.push_back(first - static_cast<std::int32_t>(chain.size()));
    }
    return chain;
  }
  static std::vector<std::int32_t> Upward(std::int32_t first, std::size_t size) {
    std::vector<std::int32_t> chain;
    for (std::size_t done = 0; done < size; done += BlockSize) {
      chain.push_back(first + static_cast<std::int32_t>(chain.size()));
    }
    return chain;
  }

  // The entry of a deleted song in slot: its slot marked empty, the rest kept.
  void DeletedEntry(std::int32_t slot, std::string_view name, std::size_t size, std::int32_t first) {
    TFileEntry& entry = Info.Entries[static_cast<std::size_t>(slot)];
    entry.FileId = EmptySlotId;
    std::ranges::copy(name, entry.FileName.begin());
    entry.FileSize = static_cast<std::uint32_t>(size);
    entry.FirstBlock = static_cast<std::uint16_t>(first);
  }

  // The songs found, and the bytes each reads to.
  struct TResult {
    TFoundSong Found;
    TSongRead Read;
    std::vector<std::uint8_t> Bytes;
  };
  std::vector<TResult> Recover() {
    const TVoqFilesystem filesystem(Info);
    TDeletedSongs songs(Pages, filesystem);
    std::vector<TResult> results;
    for (const TFoundSong& found : songs.Songs()) {
      TResult result{found, {}, {}};
      result.Read = songs.Read(found, [&](std::span<const std::uint8_t> bytes) {
        result.Bytes.insert(result.Bytes.end(), bytes.begin(), bytes.end());
      });
      results.push_back(std::move(result));
    }
    return results;
  }

  // Whether part is a stretch of song's bytes.
  static bool PartOf(const std::vector<std::uint8_t>& part, const std::vector<std::uint8_t>& song) {
    return !part.empty() && std::search(song.begin(), song.end(), part.begin(), part.end()) != song.end();
  }

  // Every file found is a stretch of one of the songs, never a mix.
  static void ExpectNoMix(const std::vector<TResult>& results, const std::vector<std::vector<std::uint8_t>>& songs) {
    for (const TResult& result : results) {
      EXPECT_TRUE(std::ranges::any_of(songs, [&](const auto& song) { return PartOf(result.Bytes, song); }))
          << "blocks from " << result.Found.Blocks.front();
    }
  }

  TFilesystemInfo Info = sim::EmptyFilesystem(sim::MaxChips, 200);
  TMemoryPages Pages;
};

// A deleted song whose chain runs downward (26, 25, 24, ...), every block
// starting with a frame, its entry still there: the whole song, under its
// entry, whatever the free chain's order.
TEST_F(DeletedSongsTest, ADownwardChainComesBackWholeUnderItsEntry) {
  const std::vector<std::uint8_t> song = SongFile("even.mp3");
  const std::vector<std::int32_t> chain = Downward(26, song.size());
  Store(song, chain);
  DeletedEntry(3, "even.mp3", song.size(), chain.front());
  std::vector<std::int32_t> free = sim::FreeBlocks(Info);
  std::reverse(free.begin(), free.end());
  sim::SetFreeChain(Info, free);

  const std::vector<TResult> results = Recover();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Found.Slot, 3);
  EXPECT_EQ(results[0].Found.Blocks, chain);
  EXPECT_TRUE(results[0].Read.Whole);
  EXPECT_EQ(results[0].Read.Stop, TSongStop::End);
  EXPECT_TRUE(results[0].Bytes == song);
  EXPECT_TRUE(results[0].Read.Check.Damaged.empty());
  EXPECT_EQ(results[0].Read.Tags.Title, "Even Frames");
  EXPECT_EQ(results[0].Read.Tags.Artist, "Made Up");
}

// A song whose frames of 384 bytes follow a tag of 334 bytes: in every block
// after its first, a frame's header at 2,638 is cut by the end of the first
// five pages (2,640 bytes) that are looked at. Those frames still run over
// them, every block goes on the one before, and the song comes back whole.
TEST_F(DeletedSongsTest, AFrameHeaderCutByTheEndOfTheFirstPagesStillGoesOn) {
  const std::vector<std::uint8_t> even = SongFile("even.mp3");
  // ID3v2.4, no flags, 324 bytes after its header (syncsafe: 2 * 128 + 68).
  std::vector<std::uint8_t> song = {'I', 'D', '3', 4, 0, 0, 0, 0, 2, 68};
  song.resize(334, 0);
  song.insert(song.end(), even.begin() + Id3v2TagEnd(even), even.end());
  ASSERT_EQ(Id3v2TagEnd(song), 334);
  const std::vector<std::int32_t> chain = Downward(40, song.size());
  Store(song, chain);
  DeletedEntry(2, "cut.mp3", song.size(), chain.front());

  const std::vector<TResult> results = Recover();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Found.Blocks, chain);
  EXPECT_TRUE(results[0].Read.Whole) << SongStopText(results[0].Read);
  EXPECT_TRUE(results[0].Bytes == song);
}

// Two songs of one kind whose every block starts at its first byte with a
// frame, their blocks interleaved, no entry left, the free chain in another
// order: each comes back whole, by its bytes alone; and songs of other kinds
// beside them (an ID3v1 tag only, MPEG-2 without tags) too.
TEST_F(DeletedSongsTest, SongsWhoseBlocksAllStartWithAFrameStayApart) {
  const std::vector<std::vector<std::uint8_t>> songs = {SongFile("even.mp3"), SongFile("even_too.mp3"),
                                                        SongFile("variable.mp3"), SongFile("half_rate.mp3")};
  std::vector<std::vector<std::int32_t>> chains(songs.size());
  for (std::size_t block = 0; block < songs[0].size() / BlockSize + 1; ++block) {
    chains[0].push_back(10 + 2 * static_cast<std::int32_t>(block));
    chains[1].push_back(11 + 2 * static_cast<std::int32_t>(block));
  }
  chains[2] = Downward(120, songs[2].size());
  chains[3] = Upward(150, songs[3].size());
  for (std::size_t i = 0; i < songs.size(); ++i) Store(songs[i], chains[i]);
  std::vector<std::int32_t> free = sim::FreeBlocks(Info);
  std::rotate(free.begin(), free.begin() + 17, free.end());
  sim::SetFreeChain(Info, free);

  const std::vector<TResult> results = Recover();
  ASSERT_EQ(results.size(), songs.size());
  for (std::size_t i = 0; i < songs.size(); ++i) {
    const auto found =
        std::ranges::find_if(results, [&](const TResult& r) { return r.Found.Blocks.front() == chains[i].front(); });
    ASSERT_NE(found, results.end()) << i;
    EXPECT_EQ(found->Found.Blocks, chains[i]);
    EXPECT_TRUE(found->Read.Whole) << i << ": " << SongStopText(found->Read);
    EXPECT_TRUE(found->Bytes == songs[i]) << i;
    EXPECT_TRUE(found->Read.Check.Damaged.empty()) << i;
  }
  const auto variable = std::ranges::find_if(results, [&](const TResult& r) { return r.Found.Blocks.front() == 120; });
  EXPECT_EQ(variable->Read.Tags.Title, "Variable");  // from its ID3v1 tag, at its end
  const auto half = std::ranges::find_if(results, [&](const TResult& r) { return r.Found.Blocks.front() == 150; });
  EXPECT_TRUE(half->Read.Tags.Empty());
}

// A block copied whole into another free block: where the song reaches it,
// two blocks go on, and the song ends there, saying so; the block after
// both goes on each of them, so neither takes it. Every file is one song's.
TEST_F(DeletedSongsTest, TwoBlocksThatBothGoOnEndTheSongThere) {
  const std::vector<std::uint8_t> song = SongFile("even.mp3");
  const std::vector<std::int32_t> chain = Upward(50, song.size());
  Store(song, chain);
  Store(std::vector<std::uint8_t>(song.begin() + 4 * BlockSize, song.begin() + 5 * BlockSize), {90});
  DeletedEntry(0, "even.mp3", song.size(), 50);

  const std::vector<TResult> results = Recover();
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0].Found.Slot, 0);
  EXPECT_EQ(results[0].Found.Blocks, (std::vector<std::int32_t>{50, 51, 52, 53}));
  EXPECT_FALSE(results[0].Read.Whole);
  EXPECT_EQ(SongStopText(results[0].Read), "2 blocks fit after block 53");
  EXPECT_TRUE(std::equal(results[0].Bytes.begin(), results[0].Bytes.end(), song.begin()));
  EXPECT_GT(results[0].Bytes.size(), 4u * BlockSize - 400);  // to its last whole frame
  ExpectNoMix(results, {song});
  for (const TResult& result : results) EXPECT_FALSE(result.Read.Whole);
}

// Where two blocks go on, the one way of several is singled out: by the
// song's size (the entry's, else the byte count of its Info header) where
// the other way goes through a song that begins as the fifth block does and
// ends after 80 of its frames (of 384 bytes, 88 to a block), blocks too
// early; by the CRC of the frames that the encoder's tag in its Info frame
// holds where it goes through a copy of the fifth block with one byte
// changed past the pages that are looked at.
TEST_F(DeletedSongsTest, TheOneWayOfSeveralIsSingledOut) {
  const std::vector<std::uint8_t> song = SongFile("even.mp3");
  const std::vector<std::int32_t> chain = Upward(50, song.size());
  Store(song, chain);
  // Its frames follow its tag; 4 blocks are 352 frames.
  const std::int64_t firstFrame = Id3v2TagEnd(song) % 384;
  const auto fifth = song.begin() + 4 * BlockSize;
  std::vector<std::uint8_t> copy(fifth, fifth + BlockSize);
  copy[BlockSize / 2] ^= 0x10;
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> others = {
      {"a shorter song", std::vector<std::uint8_t>(fifth, fifth + firstFrame + 80 * 384)}, {"a changed copy", copy}};
  for (const auto& [what, other] : others) {
    Store(other, {150});
    for (const bool entry : {true, false}) {
      SCOPED_TRACE(what + (entry ? ", named by its entry" : ", no entry"));
      if (entry) DeletedEntry(0, "even.mp3", song.size(), 50);
      if (!entry) Info.Entries[0].FileName.fill('\0');

      const std::vector<TResult> results = Recover();
      ASSERT_FALSE(results.empty());
      EXPECT_EQ(results[0].Found.Blocks, chain);
      EXPECT_TRUE(results[0].Read.Whole) << SongStopText(results[0].Read);
      EXPECT_TRUE(results[0].Bytes == song);
      if (what == "a shorter song") ExpectNoMix(results, {song});
    }
  }
}

// The free chain's order counts only with the bytes: a chain that puts
// another song's block, or old data, after a block changes nothing.
TEST_F(DeletedSongsTest, TheFreeChainsOrderNeverJoinsAgainstTheBytes) {
  const std::vector<std::uint8_t> first = SongFile("even.mp3");
  const std::vector<std::uint8_t> second = SongFile("even_too.mp3");
  const std::vector<std::int32_t> one = Upward(20, first.size());
  const std::vector<std::int32_t> two = Upward(60, second.size());
  Store(first, one);
  Store(second, two);
  // The free chain as a deleted song leaves it, but with the songs' blocks
  // crossed: 61 before 20, 21 before 60, ...
  std::vector<std::int32_t> free;
  for (std::size_t i = 0; i < one.size() && i < two.size(); ++i) {
    free.push_back(two[i] + 1);
    free.push_back(one[i]);
  }
  for (const std::int32_t block : sim::FreeBlocks(Info)) {
    if (std::ranges::find(free, block) == free.end()) free.push_back(block);
  }
  sim::SetFreeChain(Info, free);

  const std::vector<TResult> results = Recover();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].Bytes == first);
  EXPECT_TRUE(results[1].Bytes == second);
  EXPECT_TRUE(results[0].Read.Whole && results[1].Read.Whole);
}

// A song whose middle block was overwritten (erased, then written by a song
// since deleted) comes back as its first blocks, a part to its last whole
// frame, and a piece from its first frame after the gap to its end: both
// stretches of the song, neither called whole.
TEST_F(DeletedSongsTest, ASongMissingItsMiddleComesBackAsAPartAndAPiece) {
  const std::vector<std::uint8_t> song = SongFile("half_rate.mp3");
  const std::vector<std::int32_t> chain = Downward(80, song.size());
  Store(song, chain);
  for (std::int32_t page = 0; page < PagesPerBlock; ++page) {
    const TFlashPageAddress where = LocateBlockPage(chain[3], page);
    Pages.Stored.erase({where.Chip, where.Page});
  }
  DeletedEntry(7, "half.mp3", song.size(), chain.front());

  const std::vector<TResult> results = Recover();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Found.Blocks, std::vector<std::int32_t>(chain.begin(), chain.begin() + 3));
  EXPECT_FALSE(results[0].Read.Whole);
  EXPECT_EQ(SongStopText(results[0].Read), "no block fits after block 78");
  EXPECT_TRUE(std::equal(results[0].Bytes.begin(), results[0].Bytes.end(), song.begin()));
  EXPECT_FALSE(results[1].Found.Slot);
  EXPECT_EQ(results[1].Found.Blocks, std::vector<std::int32_t>(chain.begin() + 4, chain.end()));
  EXPECT_FALSE(results[1].Read.Whole);
  EXPECT_TRUE(std::equal(results[1].Bytes.rbegin(), results[1].Bytes.rend(), song.rbegin()));
  EXPECT_EQ(results[1].Bytes[0], 0xFF);  // from a frame's header
}

// A page in the middle of a song's third block that the image lacks: the
// song is a part up to its last whole frame before the page.
TEST_F(DeletedSongsTest, APageNotInTheImageEndsTheSongAtItsLastWholeFrame) {
  const std::vector<std::uint8_t> song = SongFile("variable.mp3");
  const std::vector<std::int32_t> chain = Upward(100, song.size());
  Store(song, chain);
  const TFlashPageAddress where = LocateBlockPage(102, 30);
  Pages.Missing.insert({where.Chip, where.Page});
  DeletedEntry(1, "variable.mp3", song.size(), 100);

  const std::vector<TResult> results = Recover();
  ASSERT_GE(results.size(), 1u);
  EXPECT_FALSE(results[0].Read.Whole);
  EXPECT_EQ(SongStopText(results[0].Read), "page 30 of block 102 is not in the image");
  const std::size_t pageStart = 2 * BlockSize + 30 * FlashPageSize;
  EXPECT_LE(results[0].Bytes.size(), pageStart);
  EXPECT_GT(results[0].Bytes.size(), pageStart - 1500);
  EXPECT_TRUE(std::equal(results[0].Bytes.begin(), results[0].Bytes.end(), song.begin()));
  EXPECT_TRUE(results[0].Read.Check.Damaged.empty());  // it ends at a whole frame
}

// Where more than one block is proven after block 10, a look a block further
// leaves one only when exactly one goes on: the others run over their end
// and go on nowhere (block 10 or themselves aside), or are the one block
// proven after another.
TEST(LookFurther, OnlyTheOneBlockLeftGoesOn) {
  struct TCase {
    const char* Name;
    std::vector<TFurther> Proven;
    std::optional<std::int32_t> Left;
  };
  const std::vector<TCase> cases = {
      {"one goes nowhere", {{20, false, {21}, {}}, {30, false, {}, {}}}, 20},
      {"one goes on only back or into itself", {{20, false, {10, 20}, {}}, {30, false, {31}, {}}}, 30},
      {"both go on", {{20, false, {21}, {}}, {30, false, {31}, {}}}, std::nullopt},
      {"both go nowhere", {{20, false, {}, {}}, {30, false, {}, {}}}, std::nullopt},
      {"one ends the song in it", {{20, true, {}, {}}, {30, false, {31}, {}}}, std::nullopt},
      {"one is another block's one next", {{20, false, {21}, {}}, {30, false, {31}, {29}}}, 20},
      {"one is this block's own one next", {{20, false, {21}, {10}}, {30, false, {31}, {}}}, std::nullopt},
      {"two of three left out", {{20, false, {}, {}}, {30, false, {31}, {}}, {40, false, {41}, {39}}}, 30},
  };
  for (const TCase& each : cases) {
    EXPECT_EQ(OneLeftFurther(10, each.Proven), each.Left) << each.Name;
  }
}

}  // namespace
}  // namespace voq
