// mkimage: its arguments, the song table entries, the player laid out in the
// flash chips (entries, chains, song bytes, free chain, absent blocks,
// scattered chains) read back the way the player keeps them, the refusals of
// songs that do not fit, which leave an existing image alone, the player's
// life by the filesystem's rules (songs deleted and added, old data, the
// free chain shuffled) and the page states of the image's map.

#include "MakeImage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ImageFile.h"
#include "PlayerLife.h"
#include "RunCommand.h"
#include "player/BitRate.h"
#include "sim/PlayerImage.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

namespace voq::sim {
namespace {

namespace fs = std::filesystem;

// The arguments are views, so the strings behind them must stay alive until the call returns.
TMakeImageOptions Parse(std::vector<std::string_view> args) { return ParseMakeImageArguments(args); }

// The first argument that is no option names the image and the rest are songs, wherever the
// options stand between them.
TEST(ParseMakeImageArguments, TakesTheOptionsTheImageAndTheSongs) {
  const TMakeImageOptions plain = Parse({"p.img", "a.mp3", "b.mp3"});
  EXPECT_EQ(plain.Image, "p.img");
  EXPECT_EQ(plain.Chips, 8);
  EXPECT_FALSE(plain.Shape.Scatter);
  EXPECT_FALSE(plain.Shape.Blocks);
  EXPECT_EQ(plain.Shape.FillerSongs, 0u);
  EXPECT_EQ(plain.Songs, (std::vector<std::string>{"a.mp3", "b.mp3"}));

  // After "--" nothing is an option any more, so "--b.mp3" is taken as a song although it begins
  // with dashes.
  const TMakeImageOptions full = Parse({"--chips", "3", "p.img", "--scatter", "a.mp3", "--", "--b.mp3"});
  EXPECT_EQ(full.Chips, 3);
  EXPECT_TRUE(full.Shape.Scatter);
  EXPECT_EQ(full.Songs, (std::vector<std::string>{"a.mp3", "--b.mp3"}));

  EXPECT_EQ(Parse({"--chips=1", "p.img"}).Chips, 1);
  const TMakeImageOptions shaped = Parse({"--blocks", "40", "p.img", "--fill=3", "a.mp3", "--", "--fill"});
  EXPECT_EQ(shaped.Shape.Blocks, 40);
  EXPECT_EQ(shaped.Shape.FillerSongs, 3u);
  EXPECT_EQ(shaped.Songs, (std::vector<std::string>{"a.mp3", "--fill"}));
  // A chip has 512 blocks, but block 0 is not available to songs, so 511 is the highest number one
  // chip allows.
  EXPECT_EQ(Parse({"--chips", "1", "--blocks=511", "p.img"}).Shape.Blocks, 511);
  EXPECT_TRUE(Parse({"p.img"}).Songs.empty());
}

// The steps of a player's life are kept in the order given; the page states
// name their pages by block and page.
TEST(ParseMakeImageArguments, TakesTheLifeOfThePlayerInOrder) {
  // Options that are steps may be repeated and mixed, and they keep their order among each other.
  // Page states are gathered in a list of their own, apart from the steps.
  const TMakeImageOptions life = Parse({"p.img", "a.mp3", "--delete", "0", "--add=b.mp3", "--old-data", "3",
                                        "--shuffle-free=7", "--delete=59", "--page-state", "2:1=unsettled",
                                        "--page-state=0:63=failed", "--page-state", "9:0=not-read"});
  EXPECT_EQ(life.Songs, (std::vector<std::string>{"a.mp3"}));
  ASSERT_EQ(life.Life.size(), 5u);
  // std::get throws when the step is of another kind, so each of these lines checks the kind of
  // step at that place as well as its value.
  EXPECT_EQ(std::get<TDeleteSong>(life.Life[0]).Slot, 0);
  EXPECT_EQ(std::get<TAddSong>(life.Life[1]).Path, "b.mp3");
  EXPECT_EQ(std::get<TOldData>(life.Life[2]).Blocks, 3);
  EXPECT_EQ(std::get<TShuffleFree>(life.Life[3]).Seed, 7u);
  EXPECT_EQ(std::get<TDeleteSong>(life.Life[4]).Slot, 59);
  // A page is numbered across the whole player as block * 64 + page: 2:1 becomes 129, 0:63 becomes
  // 63 and 9:0 becomes 576.
  EXPECT_EQ(life.PageStates, (std::vector<TPageMark>{{129, TPageState::Unsettled},
                                                     {63, TPageState::Failed},
                                                     {576, TPageState::NotRead}}));
}

TEST(ParseMakeImageArguments, RefusesWhatItCannotUnderstand) {
  struct TCase {
    std::vector<std::string_view> Args;
    std::string Message;
  };
  // Most refusals concern one argument, but two depend on the number of chips: 512 blocks are one
  // too many for a single chip, and block 1024 lies on the third chip place (1024 / 512 = 2,
  // counted from 0) of a player that has two.
  const std::vector<TCase> cases = {
      {{}, "no image given"},
      {{"--scatter"}, "no image given"},
      {{"p.img", "--scater"}, "unknown option '--scater'"},
      {{"p.img", "--chips"}, "--chips needs a number of chips"},
      {{"p.img", "--chips", "0"}, "--chips needs a number of chips from 1 to 8, not '0'"},
      {{"p.img", "--chips", "9"}, "--chips needs a number of chips from 1 to 8, not '9'"},
      {{"p.img", "--chips=x"}, "--chips needs a number of chips from 1 to 8, not 'x'"},
      {{"p.img", "--chips=2", "--chips=3"}, "--chips is given twice"},
      {{"p.img", "--blocks"}, "--blocks needs a number of blocks"},
      {{"p.img", "--blocks", "0"}, "--blocks needs a number of blocks from 1 to 4095, not '0'"},
      {{"p.img", "--blocks=4096"}, "--blocks needs a number of blocks from 1 to 4095, not '4096'"},
      {{"p.img", "--chips", "1", "--blocks", "512"}, "--blocks 512 is more than the 511 blocks that 1 chips hold"},
      {{"p.img", "--fill"}, "--fill needs a number of songs"},
      {{"p.img", "--fill", "61"}, "--fill needs a number of songs from 1 to 60, not '61'"},
      {{"p.img", "--fill=many"}, "--fill needs a number of songs from 1 to 60, not 'many'"},
      {{"p.img", "--delete"}, "--delete needs a slot"},
      {{"p.img", "--delete", "60"}, "--delete needs a slot from 0 to 59, not '60'"},
      {{"p.img", "--delete=-1"}, "--delete needs a slot from 0 to 59, not '-1'"},
      {{"p.img", "--add"}, "--add needs an MP3 file"},
      {{"p.img", "--old-data", "0"}, "--old-data needs a number of blocks from 1 to 4095, not '0'"},
      {{"p.img", "--shuffle-free", "x"}, "--shuffle-free needs a whole number as its seed, not 'x'"},
      {{"p.img", "--page-state", "1:2"},
       "--page-state needs BLOCK:PAGE=STATE (block 0 to 4095, page 0 to 63; failed, unsettled, "
       "not-read or read-once), not '1:2'"},
      {{"p.img", "--page-state", "1:2=bad"},
       "--page-state needs BLOCK:PAGE=STATE (block 0 to 4095, page 0 to 63; failed, unsettled, "
       "not-read or read-once), not '1:2=bad'"},
      {{"p.img", "--page-state", "1:64=failed"},
       "--page-state needs BLOCK:PAGE=STATE (block 0 to 4095, page 0 to 63; failed, unsettled, "
       "not-read or read-once), not '1:64=failed'"},
      {{"--chips", "2", "p.img", "--page-state", "1024:0=failed"},
       "--page-state names block 1024, which lies on a chip place the player does not have"},
  };
  for (const TCase& c : cases) EXPECT_EQ(test::ThrownMessage<TUsageError>([&] { Parse(c.Args); }), c.Message);
}

// Makes a song without a real MP3 file, so the frame header, which would otherwise come from the
// bytes, is set by hand. The bytes repeat every 251, a prime number, so neighbouring pages start
// at different points of the pattern and a page stored in the wrong place is noticed. Different
// fill values tell the songs apart.
TSongFile Song(std::string name, std::size_t size, std::uint8_t fill) {
  TSongFile song;
  song.Name = std::move(name);
  song.Title = "Title of " + song.Name;
  song.Artist = "Artist of " + song.Name;
  song.Modified = {2003, 2, 1, 4, 5, 6, 0};
  song.FirstFrame.Header = {0xFF, 0xFB, 0x92, 0x44};
  song.Seconds = 42;
  song.Bytes.resize(size);
  for (std::size_t i = 0; i < size; ++i) song.Bytes[i] = static_cast<std::uint8_t>(fill + i % 251);
  return song;
}

TEST(SongEntry, HoldsTheSongsFiguresAndFitsItsTexts) {
  TSongFile song = Song("exactly16bytes.x", 70000, 0);
  // The text is cut at a whole character: the two-byte letter is dropped entirely, instead of
  // leaving its first byte at the end of the field.
  song.Title = std::string(45, 't') + "\xC3\xA9";  // 47 bytes: é does not fit
  song.Artist = "";
  song.Seconds = 70000;
  const TFileEntry entry = SongEntry(song, 7, 300);
  EXPECT_EQ(entry.FileId, 7);
  // A name of 16 bytes fills its field with no room for a closing zero, so it is read with an
  // explicit length.
  EXPECT_EQ(std::string_view(entry.FileName.data(), 16), "exactly16bytes.x");
  EXPECT_EQ(FieldText(entry.Title), std::string(45, 't'));
  EXPECT_EQ(FieldText(entry.Artist), "");
  // The song's time has 6 seconds, which the entry does not keep: it goes down to the minute.
  EXPECT_EQ(EntryTimestampToText(entry), "2003-02-01 04:05:00");
  EXPECT_EQ(entry.FileSize, 70000u);
  // The header's third and fourth bytes: the bit-rate index is the high
  // nibble of the first (9: 128 kbit/s).
  EXPECT_EQ(entry.MpegHeader, (std::array<std::uint8_t, 2>{0x92, 0x44}));
  // The rate counts a kbit as 1024 bits, so 128 kbit/s reads as 131072.
  EXPECT_EQ(EntryBitRate(entry), 128 << 10);
  // 70000 seconds do not fit into 16 bits and are held at the highest value 65535; wrapping round
  // would have given 4464.
  EXPECT_EQ(entry.Duration, 0xFFFF) << "longer than the field holds";
  EXPECT_EQ(entry.FirstBlock, 300);
  EXPECT_EQ(entry.Reserved, 0xFFFF);

  song.Name = "a name of twenty bytes.mp3";
  // Longer names are simply cut after 16 bytes, here just behind "twenty".
  EXPECT_EQ(std::string_view(SongEntry(song, 1, -1).FileName.data(), 16), "a name of twenty");
  // A first block of -1 is how a caller says that the song has no chain.
  EXPECT_EQ(SongEntry(song, 1, -1).FirstBlock, NoBlock);
}

// The blocks of a chain, checked link by link in both directions.
std::vector<std::int32_t> Chain(const TFilesystemInfo& info, std::uint16_t first) {
  std::vector<std::int32_t> blocks;
  std::uint16_t previous = NoBlock;
  // Blocks are numbered from 1 while the table is indexed from 0, hence the minus one. A link to
  // block 0 would wrap to a huge index, and at() then throws instead of reading outside the table.
  for (std::uint16_t block = first; block != NoBlock; block = info.Blocks.at(block - 1u).Successor) {
    EXPECT_EQ(info.Blocks.at(block - 1u).Predecessor, previous) << "block " << block;
    // A chain that loops would never reach NoBlock. No sound chain can be longer than the number
    // of blocks, so the walk gives up beyond that.
    if (blocks.size() > BlockCount) break;
    blocks.push_back(block);
    previous = block;
  }
  return blocks;
}

// The song's bytes read back from the pages of its chain.
std::vector<std::uint8_t> ReadSong(const TFlashChips& chips, std::span<const std::int32_t> chain, std::size_t size) {
  std::vector<std::uint8_t> bytes;
  // The page number is split into a place in the chain and a page within that block: with 64 pages
  // to a block, page 65 is page 1 of the chain's second block. The chain must be long enough for
  // the size asked for, as it is indexed without a check.
  for (std::size_t page = 0; bytes.size() < size; ++page) {
    const auto where = LocateBlockPage(chain[page / PagesPerBlock], static_cast<std::int32_t>(page % PagesPerBlock));
    const TPage& content = chips.Page(where.Chip, where.Page);
    // The last page gives only the bytes still wanted; for a song of 3 bytes that is 3 bytes of
    // its first page.
    bytes.insert(bytes.end(), content.begin(), content.begin() + std::min<std::ptrdiff_t>(PageBytes, static_cast<std::ptrdiff_t>(size - bytes.size())));
  }
  return bytes;
}

// Both ends are included, so Range(6, 4095) holds 4090 blocks.
std::vector<std::int32_t> Range(std::int32_t first, std::int32_t last) {
  std::vector<std::int32_t> blocks(static_cast<std::size_t>(last - first + 1));
  std::iota(blocks.begin(), blocks.end(), first);
  return blocks;
}

class LayOutPlayerTest : public ::testing::Test {
 protected:
  // Songs of 3 bytes, one block exactly, one block and a byte, two pages.
  const std::vector<TSongFile> Songs = {Song("tiny.mp3", 3, 1), Song("full.mp3", BlockSize, 2),
                                        Song("over.mp3", BlockSize + 1, 3), Song("pages.mp3", 2 * PageBytes, 4)};

  // Lays out the songs and reads the player back: every entry as expected,
  // every song's bytes in its chain. Returns the chains.
  std::vector<std::vector<std::int32_t>> LayOutAndCheck(TFlashChips& chips, bool scatter) {
    TPlayerShape shape;
    shape.Scatter = scatter;
    LayOutPlayer(chips, Songs, shape);
    // The table is read back from the chips, so the checks see what was stored. It stays in Info
    // for the tests to examine further after this call.
    Info = LoadFilesystemInfo(chips);
    std::vector<std::vector<std::int32_t>> chains;
    for (std::size_t slot = 0; slot < Songs.size(); ++slot) {
      const TFileEntry& entry = Info.Entries[slot];
      // Where a chain starts depends on scatter, so the first block is taken over from the entry
      // itself and left to the chain checks below. File numbers follow the slots, counted from 1.
      const TFileEntry expected = SongEntry(Songs[slot], static_cast<std::uint16_t>(slot + 1), entry.FirstBlock);
      // Comparing raw bytes also covers the unused ends of the text fields and the reserved bytes.
      EXPECT_EQ(std::memcmp(&entry, &expected, sizeof entry), 0) << "slot " << slot;
      chains.push_back(Chain(Info, entry.FirstBlock));
      // The block count is rounded up: 3 bytes take one block, exactly BlockSize bytes also one,
      // and a single byte more takes two.
      EXPECT_EQ(chains.back().size(), (Songs[slot].Bytes.size() + BlockSize - 1) / BlockSize) << "slot " << slot;
      // Compared inside EXPECT_TRUE, so that a failure names the slot and does not print every
      // byte of the song.
      EXPECT_TRUE(ReadSong(chips, chains.back(), Songs[slot].Bytes.size()) == Songs[slot].Bytes) << "slot " << slot;
    }
    for (std::size_t slot = Songs.size(); slot < SlotCount; ++slot) EXPECT_EQ(Info.Entries[slot].FileId, EmptySlotId);
    return chains;
  }

  TFilesystemInfo Info{};
};

TEST_F(LayOutPlayerTest, SongsTakeTheFirstFreeBlocksInOrderAndTheRestStaysFree) {
  TFlashChips chips(8);
  const auto chains = LayOutAndCheck(chips, false);
  // Only the third song, one byte longer than a block, needs a second block; the others get one
  // each, which leaves block 6 as the first free one.
  EXPECT_EQ(chains, (std::vector<std::vector<std::int32_t>>{{1}, {2}, {3, 4}, {5}}));
  EXPECT_EQ(FreeBlocks(Info), Range(6, 4095));
  // The free chain is linked both ways like a song's, and its first block has nothing before it.
  EXPECT_EQ(Info.Blocks[6 - 1].Predecessor, NoBlock);
  EXPECT_EQ(Info.Blocks[4096 - 1].Successor, AbsentBlock) << "block 4096 would lie past chip 7";
}

TEST_F(LayOutPlayerTest, BlocksOfChipsNotFittedAreAbsent) {
  TFlashChips chips(3);
  LayOutAndCheck(chips, false);
  // Three chips hold blocks 0 to 1535, so the free chain ends at 1535, and the loop below expects
  // all blocks from 1536 on to be marked absent.
  EXPECT_EQ(FreeBlocks(Info), Range(6, 3 * 512 - 1));
  for (std::int32_t block = 3 * 512; block <= BlockCount; ++block)
    ASSERT_EQ(Info.Blocks[static_cast<std::size_t>(block - 1)].Successor, AbsentBlock) << block;
}

TEST_F(LayOutPlayerTest, ScatteredChainsCrossChipsAgainstNumberOrder) {
  // With one chip no chain can cross to another, but its blocks must still run against number
  // order.
  for (const std::uint8_t chipCount : {std::uint8_t{8}, std::uint8_t{2}, std::uint8_t{1}}) {
    TFlashChips chips(chipCount);
    const auto chains = LayOutAndCheck(chips, true);
    // Each chip holds 512 blocks: 511 is the last on chip 0 and 512 the first on chip 1.
    const auto chipOf = [](std::int32_t block) { return block / 512; };
    const std::vector<std::int32_t>& twoBlocks = chains[2];
    ASSERT_EQ(twoBlocks.size(), 2u);
    EXPECT_GT(twoBlocks[0], twoBlocks[1]) << int{chipCount} << " chips";
    if (chipCount > 1) {
      EXPECT_NE(chipOf(twoBlocks[0]), chipOf(twoBlocks[1])) << int{chipCount} << " chips";
    }
    EXPECT_EQ(chipOf(chains[0][0]), chipCount - 1) << "the first block comes from the highest chip";

    // Every present block is in exactly one chain.
    std::vector<std::int32_t> all = FreeBlocks(Info);
    // The free chain is scattered as well, so songs added later get their blocks out of order too.
    EXPECT_FALSE(std::is_sorted(all.begin(), all.end()));
    for (const auto& chain : chains) all.insert(all.end(), chain.begin(), chain.end());
    std::sort(all.begin(), all.end());
    // After sorting, equality with the full range shows two things at once: a block missing from
    // every chain would leave a gap, and one in two chains would appear twice.
    EXPECT_EQ(all, Range(1, chipCount * 512 - 1))
        << int{chipCount} << " chips";
  }
}

TEST(LayOutPlayer, RefusesSongsThatDoNotFit) {
  {
    TFlashChips chips(8);
    const std::vector<TSongFile> songs(61, Song("s.mp3", 10, 0));
    EXPECT_EQ(test::ThrownMessage<TPlayerFullError>([&] { LayOutPlayer(chips, songs, {}); }),
              "a player holds at most 60 songs, and 61 were given");
    // Sixty songs are exactly as many as there are slots, so the refusal must begin with the next
    // one.
    const std::vector<TSongFile> sixty(60, Song("s.mp3", 10, 0));
    EXPECT_NO_THROW(LayOutPlayer(chips, sixty, {}));
  }
  {
    // One chip: blocks 1 to 511.
    TFlashChips chips(1);
    // The first song leaves 511 - 500 = 11 blocks, one too few for the second. The message has to
    // name the song that no longer fits, not the first one given.
    const std::vector<TSongFile> songs = {Song("first.mp3", 500 * BlockSize, 0), Song("second.mp3", 12 * BlockSize, 0)};
    EXPECT_EQ(test::ThrownMessage<TPlayerFullError>([&] { LayOutPlayer(chips, songs, {}); }),
              "'second.mp3' (" + std::to_string(12 * BlockSize) +
                  " bytes) needs 12 blocks, but only 11 are left free on a player with 1 chips");
    TFlashChips exact(1);
    // One block less for the second song, and the two fill the chip to its last block. The free
    // chain is then empty and its head is NoBlock.
    const std::vector<TSongFile> fitting = {Song("first.mp3", 500 * BlockSize, 0), Song("second.mp3", 11 * BlockSize, 0)};
    LayOutPlayer(exact, fitting, {});
    EXPECT_TRUE(FreeBlocks(LoadFilesystemInfo(exact)).empty());
    EXPECT_EQ(LoadFilesystemInfo(exact).FreeListHead, NoBlock);
  }
  {
    // Songs made up to fill the player need a block each.
    TFlashChips chips(1);
    // Of the 7 blocks allowed, the song takes 5, which leaves 2 for three made-up songs.
    const std::vector<TSongFile> songs = {Song("first.mp3", 5 * BlockSize, 0)};
    EXPECT_EQ(test::ThrownMessage<TPlayerFullError>(
                  [&] { LayOutPlayer(chips, songs, {.Scatter = false, .Blocks = 7, .FillerSongs = 3}); }),
              "3 songs to fill the player need a block each, but only 2 are left free");
    // Made-up songs need slots like any other, so one given song and sixty of them make 61.
    EXPECT_EQ(test::ThrownMessage<TPlayerFullError>(
                  [&] { LayOutPlayer(chips, songs, {.Scatter = false, .Blocks = {}, .FillerSongs = 60}); }),
              "a player holds at most 60 songs, and 61 were given");
  }
}

// Songs made up to fill the player take every block left, up to the last,
// each a run of valid frames; only the blocks asked for are present.
TEST_F(LayOutPlayerTest, MadeUpSongsFillThePlayerToItsLastBlock) {
  struct TCase {
    std::uint8_t Chips;
    std::optional<std::int32_t> Blocks;
    std::uint32_t Filler;
    std::int32_t Present;  // blocks 1 to Present are there
  };
  // The fixture's four songs take five blocks in each case. With 56 more, the first case also uses
  // all sixty slots and, with no limit given, all 511 blocks of the chip. The other two stop at
  // the number asked for, well below what their chips hold.
  for (const TCase& c : {TCase{1, {}, 56, 511}, TCase{8, 40, 3, 40}, TCase{2, 9, 3, 9}}) {
    SCOPED_TRACE(std::to_string(c.Chips) + " chips, filler " + std::to_string(c.Filler));
    TFlashChips chips(c.Chips);
    LayOutPlayer(chips, Songs, {.Scatter = false, .Blocks = c.Blocks, .FillerSongs = c.Filler});
    Info = LoadFilesystemInfo(chips);
    EXPECT_TRUE(FreeBlocks(Info).empty()) << "every block is taken";
    std::set<std::int32_t> used;
    for (std::uint32_t n = 1; n <= c.Filler; ++n) {
      // Made-up songs are numbered from 1 and follow the given songs in the table, so number 1 is
      // in slot 4 here.
      const TFileEntry& entry = Info.Entries[Songs.size() + n - 1];
      const std::vector<std::int32_t> chain = Chain(Info, entry.FirstBlock);
      used.insert(chain.begin(), chain.end());
      // The song depends only on its number and size, so it can be made again from the entry and
      // compared with what the flash holds.
      const TSongFile song = FillerSong(n, entry.FileSize);
      EXPECT_EQ(FieldText(entry.FileName), song.Name);
      EXPECT_EQ(chain.size(), (entry.FileSize + BlockSize - 1) / BlockSize);
      EXPECT_NE(entry.FileSize % BlockSize, 0u) << "the last page of the song is not full";
      ASSERT_TRUE(ReadSong(chips, chain, entry.FileSize) == song.Bytes) << song.Name;
      EXPECT_EQ(EntryBitRate(entry), 128 << 10);
    }
    // The set is kept in order, so its last element is the highest block used by any made-up song.
    EXPECT_EQ(*used.rbegin(), c.Present) << "the last block is a song's";
    for (std::int32_t block = c.Present + 1; block <= BlockCount; ++block)
      ASSERT_EQ(Info.Blocks[static_cast<std::size_t>(block - 1)].Successor, AbsentBlock) << block;
  }
}

TEST(FillerSong, IsFramesWithValidHeadersAndBytesOfItsOwn) {
  const TSongFile one = FillerSong(1, 2000);
  const TSongFile two = FillerSong(2, 2000);
  ASSERT_EQ(one.Bytes.size(), 2000u);
  // A frame of 128 kbit/s at 44100 Hz is 417 bytes long without padding, so a header is due at 0,
  // 417, 834, 1251 and 1668. The last frame is cut short at 2000 bytes, but its header is still
  // whole.
  for (std::size_t frame = 0; frame < 2000; frame += 417) {
    EXPECT_TRUE(std::equal(one.FirstFrame.Header.begin(), one.FirstFrame.Header.end(), one.Bytes.begin() + static_cast<std::ptrdiff_t>(frame)));
  }
  EXPECT_EQ(FindFirstMpegFrame(one.Bytes)->Offset, 0u);
  EXPECT_NE(one.Bytes, two.Bytes);
  EXPECT_EQ(FillerSong(1, 2000).Bytes, one.Bytes);
  // The size is worked out in whole numbers: 44100 / 1152 is 38, and with the extra 417 bytes that
  // makes 39 frames. At 1152 samples each they play for about 1.02 seconds, while 38 frames would
  // fall just short of one.
  EXPECT_EQ(FillerSong(1, 44100 / 1152 * 417 + 417).Seconds, 1u);
  // Seven blocks among three songs go 3, 2 and 2, the first song getting the one left over. Each
  // size stays a little below its whole blocks, by 1, 98 and 195 bytes, so the number of blocks is
  // unchanged while no last page is full.
  EXPECT_EQ(FillerSizes(3, 7), (std::vector<std::size_t>{3 * BlockSize - 1, 2 * BlockSize - 98, 2 * BlockSize - 195}));
  EXPECT_TRUE(FillerSizes(0, 7).empty());
}

TEST(BlockOrder, ScatteredIsTheSameBlocksInAnotherOrder) {
  for (std::uint8_t chips = 1; chips <= MaxChips; ++chips) {
    const std::vector<std::int32_t> plain = BlockOrder(chips, false);
    std::vector<std::int32_t> scattered = BlockOrder(chips, true);
    EXPECT_TRUE(std::is_sorted(plain.begin(), plain.end()));
    // Checked before sorting, which is done in place and would make the two orders equal. It must
    // hold for a single chip as well.
    EXPECT_NE(scattered, plain);
    std::sort(scattered.begin(), scattered.end());
    EXPECT_EQ(scattered, plain) << int{chips} << " chips";
  }
}

// A player of eight chips with three songs laid out in number order: slot 0
// in blocks 1 to 3, slot 1 in 4 and 5, slot 2 in 6; blocks 7 on free.
class PlayerLifeTest : public ::testing::Test {
 protected:
  // The default shape does not scatter, and the block numbers written out in the tests below
  // depend on that.
  void SetUp() override { LayOutPlayer(Chips, Songs, {}); }

  // The pages of a block as the flash holds them.
  std::vector<TPage> BlockPages(std::int32_t block) const {
    std::vector<TPage> pages;
    for (std::int32_t page = 0; page < PagesPerBlock; ++page) {
      const auto where = LocateBlockPage(block, page);
      pages.push_back(Chips.Page(where.Chip, where.Page));
    }
    return pages;
  }

  // The sizes are chosen for their blocks: 100 bytes over two blocks make three, two full blocks
  // stay two, and 600 bytes take one.
  const std::vector<TSongFile> Songs = {Song("three.mp3", 2 * BlockSize + 100, 1),
                                        Song("two.mp3", 2 * BlockSize, 2), Song("one.mp3", 600, 3)};
  TFlashChips Chips{8};
};

// A deleted song's blocks come back to the free chain's head in reverse
// order, unerased; its slot is marked empty with the rest of its entry kept.
TEST_F(PlayerLifeTest, ADeletedSongsBlocksHeadTheFreeChainInReverseOrder) {
  // Taken before anything is deleted, to show afterwards which bytes of the table were allowed to
  // change.
  const TFilesystemInfo before = LoadFilesystemInfo(Chips);
  TPlayerLife life(Chips);
  life.DeleteSong(0);
  life.DeleteSong(1);
  // The table is loaded from the chips next, so the changes must have been written there first.
  life.Store();
  const TFilesystemInfo info = LoadFilesystemInfo(Chips);
  const std::vector<std::int32_t> free = FreeBlocks(info);
  ASSERT_GE(free.size(), 6u);
  // Deleting slot 0 puts 3, 2, 1 in front of block 7; deleting slot 1 then puts 5, 4 in front of
  // those. The song deleted last therefore comes first.
  EXPECT_EQ(std::vector(free.begin(), free.begin() + 6), (std::vector<std::int32_t>{5, 4, 3, 2, 1, 7}));
  EXPECT_EQ(free.size(), FreeBlocks(before).size() + 5);
  for (const std::size_t slot : {0u, 1u}) {
    // The expected entry is the old one with nothing but its file number changed, so title, size
    // and first block must all survive the deletion.
    TFileEntry expected = before.Entries[slot];
    expected.FileId = EmptySlotId;
    EXPECT_EQ(std::memcmp(&info.Entries[slot], &expected, sizeof expected), 0) << "slot " << slot;
  }
  EXPECT_EQ(std::memcmp(&info.Entries[2], &before.Entries[2], sizeof info.Entries[2]), 0);
  EXPECT_TRUE(ReadSong(Chips, std::vector<std::int32_t>{1, 2, 3}, Songs[0].Bytes.size()) == Songs[0].Bytes)
      << "the deleted song's bytes stay where they were";
  // A slot that is already empty cannot be deleted again. The new object starts from the stored
  // table and so knows of the earlier deletion.
  EXPECT_THROW(TPlayerLife(Chips).DeleteSong(1), TLifeError);
  // The table still walks: every chain and the free chain are whole.
  TVoqFilesystem filesystem(info);
  // Free memory is counted in bytes of whole blocks, so walking the free chain must find as many
  // blocks as the list above.
  EXPECT_EQ(filesystem.GetFreeMemory(), static_cast<std::int32_t>(free.size()) * BlockSize);
}

// An added song takes the first empty slot, cleared whole, and the blocks at
// the free chain's head: the most recently deleted song's, from its end.
TEST_F(PlayerLifeTest, AnAddedSongOverwritesTheLastDeletedSongFromItsEnd) {
  TPlayerLife life(Chips);
  life.DeleteSong(0);
  life.DeleteSong(1);
  // A copy from between the deletions and the addition: slot 1's entry must still match it at the
  // end, although its blocks have been given away.
  const TFilesystemInfo deleted = life.Info();
  // One byte more than a block, so the song needs two, which are exactly the two blocks freed
  // last, 5 and then 4.
  const TSongFile added = Song("new.mp3", BlockSize + 1, 9);
  EXPECT_EQ(life.AddSong(added), 0);
  life.Store();
  const TFilesystemInfo info = LoadFilesystemInfo(Chips);
  // The one song left has file number 3, which makes the new number 4. The first block is 5, the
  // head of the free chain.
  const TFileEntry expected = SongEntry(added, 4, 5);  // one more than the highest file number
  EXPECT_EQ(std::memcmp(&info.Entries[0], &expected, sizeof expected), 0) << "slot 0 cleared whole";
  EXPECT_EQ(std::memcmp(&info.Entries[1], &deleted.Entries[1], sizeof expected), 0) << "slot 1's entry kept";
  EXPECT_EQ(Chain(info, info.Entries[0].FirstBlock), (std::vector<std::int32_t>{5, 4}));
  EXPECT_TRUE(ReadSong(Chips, std::vector<std::int32_t>{5, 4}, added.Bytes.size()) == added.Bytes);
  // Block 4 is erased past the song's end; the first deleted song is whole.
  const std::vector<TPage> last = BlockPages(4);
  // The song's last byte lies in page 0 of block 4, so the check starts with page 1. Those pages
  // held the deleted song's bytes before, and finding them at 0xFF shows that the block was erased
  // and not just written over at its start.
  EXPECT_TRUE(std::all_of(last.begin() + 1, last.end(), [](const TPage& page) {
    return std::ranges::all_of(page, [](std::uint8_t byte) { return byte == 0xFF; });
  }));
  EXPECT_TRUE(ReadSong(Chips, std::vector<std::int32_t>{1, 2, 3}, Songs[0].Bytes.size()) == Songs[0].Bytes);
  const std::vector<std::int32_t> free = FreeBlocks(info);
  EXPECT_EQ(std::vector(free.begin(), free.begin() + 4), (std::vector<std::int32_t>{3, 2, 1, 7}));

  TPlayerLife full(Chips);
  // The song needs 4096 blocks, more than the 4095 that even an empty player of eight chips has.
  EXPECT_THROW(full.AddSong(Song("huge.mp3", std::size_t{4096} * BlockSize, 1)), TPlayerFullError);
  // The table in memory is compared with the one stored, so a refused song must not have taken a
  // slot or a single block first.
  EXPECT_EQ(std::memcmp(&full.Info(), &info, sizeof info), 0) << "nothing changes";
}

// Old data fills the last free blocks with bytes of no MP3 stream, the same
// on every run; the other free blocks stay erased.
TEST_F(PlayerLifeTest, OldDataFillsTheLastFreeBlocksWithBytesThatAreNoMp3) {
  TPlayerLife life(Chips);
  life.LeaveOldData(2);
  const std::vector<std::int32_t> free = FreeBlocks(life.Info());
  // The free chain is still in number order here, so its last two blocks are 4095 and 4094.
  for (const std::int32_t block : {free.end()[-1], free.end()[-2]}) {
    for (const TPage& page : BlockPages(block)) {
      // An MPEG frame begins with a byte of 0xFF, so in data without that byte no decoder can find
      // a start. It also sets these pages clearly apart from erased ones.
      EXPECT_EQ(std::ranges::count(page, 0xFF), 0) << "block " << block;
      // More than 200 different values in one page rule out a simple filling with a few repeated
      // bytes.
      EXPECT_GT(std::set<std::uint8_t>(page.begin(), page.end()).size(), 200u) << "block " << block;
    }
  }
  // The third block from the end must be untouched; its first page is compared with that of the
  // chain's first block, which nothing has written to.
  EXPECT_EQ(BlockPages(free.end()[-3])[0], BlockPages(free.front())[0]) << "erased";
  TFlashChips again(8);
  LayOutPlayer(again, Songs, {});
  // A second player laid out in the same way must get the same bytes. They go to the chips at
  // once, without a call of Store.
  TPlayerLife(again).LeaveOldData(2);
  const auto where = LocateBlockPage(free.back(), 5);
  EXPECT_EQ(again.Page(where.Chip, where.Page), Chips.Page(where.Chip, where.Page));
  // One block more than the chain holds is refused.
  EXPECT_THROW(life.LeaveOldData(static_cast<std::int32_t>(free.size()) + 1), TLifeError);
}

// A shuffled free chain holds the same blocks in an order that follows from
// the seed alone; the songs' chains are untouched, and a song added then
// takes the new head.
TEST_F(PlayerLifeTest, AShuffledFreeChainFollowsFromTheSeed) {
  // Every call makes a new object from the chips and never stores it, so each shuffle starts from
  // the same ordered chain and the seed alone makes the difference.
  const auto shuffled = [&](std::uint64_t seed) {
    TPlayerLife life(Chips);
    life.ShuffleFreeChain(seed);
    return FreeBlocks(life.Info());
  };
  const std::vector<std::int32_t> order = shuffled(1);
  EXPECT_EQ(order, shuffled(1));
  EXPECT_NE(order, shuffled(2));
  EXPECT_NE(order, Range(7, 4095));
  std::vector<std::int32_t> sorted = order;
  std::ranges::sort(sorted);
  // Sorted, the chain must again be 7 to 4095, so the shuffle has neither lost a block nor taken
  // one twice.
  EXPECT_EQ(sorted, Range(7, 4095));

  TPlayerLife life(Chips);
  life.ShuffleFreeChain(1);
  life.AddSong(Song("new.mp3", 10, 1));
  // The three songs hold slots 0 to 2, so the new one goes to slot 3. Its single block is the
  // first of the order that the same seed gave above.
  EXPECT_EQ(life.Info().Entries[3].FirstBlock, order.front());
  EXPECT_EQ(Chain(life.Info(), life.Info().Entries[0].FirstBlock), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(TVoqFilesystem(life.Info()).GetFreeMemory(), static_cast<std::int32_t>(order.size() - 1) * BlockSize);
}

class MakeImageTest : public ::testing::Test {
 protected:
  test::TTempDir Dir;
};

TEST_F(MakeImageTest, WritesAnImageThatLoadsBackWithTheSongs) {
  const std::string song = fs::path(VOQ_TEST_SONGS) / "concert.mp3";
  const std::string image = Dir / "player.img";
  // An empty player of eight chips is written first; finding two chips and two songs afterwards
  // shows that nothing of it is left.
  MakeImage({.Image = image, .Chips = 8, .Shape = {}, .Songs = {}, .Life = {}, .PageStates = {}});
  // An existing image is replaced.
  MakeImage({.Image = image, .Chips = 2, .Shape = {}, .Songs = {song, song}, .Life = {}, .PageStates = {}});

  TImageFile file(image);
  EXPECT_EQ(file.ChipsPresent(), 2);
  const TImageView view = file.PageArea();
  const TFlashChips chips(2, view.Pages, view.States);
  const TFilesystemInfo info = LoadFilesystemInfo(chips);
  EXPECT_EQ(FieldText(info.Entries[0].Title), "Concert Pitch");
  // The same file given twice becomes two songs with entries and blocks of their own, the second
  // with file number 2 in block 2.
  EXPECT_EQ(FieldText(info.Entries[1].FileName), "concert.mp3");
  EXPECT_EQ(info.Entries[1].FileId, 2);
  EXPECT_EQ(info.Entries[1].FirstBlock, 2);
  EXPECT_EQ(info.Entries[2].FileId, EmptySlotId);
  // Each song fits into one block, and two chips end at block 1023, so 3 to 1023 remain free.
  EXPECT_EQ(FreeBlocks(info), Range(3, 1023));
}

TEST_F(MakeImageTest, ASongTooLargeForThePlayerLeavesTheExistingImageAlone) {
  // A 17 MB song: its audio frames repeated, more than the 511 blocks of a
  // player with one chip.
  std::ifstream in(fs::path(VOQ_TEST_SONGS) / "concert.mp3", std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto frame = FindFirstMpegFrame(bytes);
  ASSERT_TRUE(frame);
  const std::string big = Dir / "big.mp3";
  {
    std::ofstream out(big, std::ios::binary);
    // Each turn adds another copy, without what comes before the first frame and without the last
    // 128 bytes of the file. The loop goes on while the size is at most 511 blocks, as a song of
    // exactly that size would still fit.
    while (out.tellp() <= 511 * BlockSize)
      out.write(reinterpret_cast<const char*>(bytes.data() + frame->Offset),
                static_cast<std::streamsize>(bytes.size() - frame->Offset - 128));
  }
  const std::string image = Dir / "player.img";
  MakeImage({.Image = image, .Chips = 1, .Shape = {}, .Songs = {}, .Life = {}, .PageStates = {}});
  struct stat before {};
  ASSERT_EQ(stat(image.c_str(), &before), 0);
  // The image is made with the same options as before apart from the song, so the refusal can come
  // only from its size.
  const std::string message = test::ThrownMessage<TPlayerFullError>(
      [&] { MakeImage({.Image = image, .Chips = 1, .Shape = {}, .Songs = {big}, .Life = {}, .PageStates = {}}); });
  EXPECT_TRUE(message.starts_with("'big.mp3' (")) << message;
  EXPECT_TRUE(message.ends_with("but only 511 are left free on a player with 1 chips")) << message;
  struct stat after {};
  ASSERT_EQ(stat(image.c_str(), &after), 0);
  // A replaced image would be a new file with another inode number, so an equal number shows that
  // the old file is still in place.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the image was replaced";
  // The song and the image are the only files allowed: the refused attempt must leave no partly
  // written one behind.
  EXPECT_EQ(Dir.FileCount(), 2u);
}

// The steps act in the order given on the songs laid out, and the image's
// map holds the page states asked for: an unsettled page its bytes with one
// changed, a failed or not-read page none.
TEST_F(MakeImageTest, ThePlayersLifeAndThePageStatesReachTheImage) {
  const std::string song = fs::path(VOQ_TEST_SONGS) / "concert.mp3";
  const std::string image = Dir / "player.img";
  // The two songs start in blocks 1 and 2. Deleting slot 0 frees block 1, which the added song
  // takes together with the slot, and then slot 1 is emptied. The states are thus set on pages of
  // the added song.
  MakeImage(Parse({"--chips", "1", image, song, song, "--delete", "0", "--add", song, "--delete", "1",
                   "--page-state", "1:0=unsettled", "--page-state", "1:1=failed", "--page-state", "1:2=not-read",
                   "--page-state", "1:3=read-once"}));
  TFlashImage file = TFlashImage::Open(image, TFlashImage::TAccess::Read);
  // Block 1 begins at page 64, so 1:0 to 1:3 are pages 64 to 67. Page 68 was not named and must
  // have stayed good.
  EXPECT_EQ(file.State(64), TPageState::Unsettled);
  EXPECT_EQ(file.State(65), TPageState::Failed);
  EXPECT_EQ(file.State(66), TPageState::NotRead);
  EXPECT_EQ(file.State(67), TPageState::ReadOnce);
  EXPECT_EQ(file.State(68), TPageState::Verified);
  // With one chip fitted, the pages of the other seven chip places are all marked as not on the
  // player, and no page of the fitted chip is.
  EXPECT_EQ(file.Count(TPageState::NotOnPlayer), ImagePageCount - ImagePagesPerChip);

  // The same player with every page good.
  const std::string good = Dir / "good.img";
  // Made by the same steps but without page states, this image shows what the marked pages would
  // have held.
  MakeImage(Parse({"--chips", "1", good, song, song, "--delete", "0", "--add", song, "--delete", "1"}));
  std::array<std::uint8_t, ImagePageBytes> bytes{};
  std::array<std::uint8_t, ImagePageBytes> expected{};
  EXPECT_TRUE(file.ReadPage(64, bytes));
  EXPECT_TRUE(TFlashImage::Open(good, TFlashImage::TAccess::Read).ReadPage(64, expected));
  // An unsettled page differs in its first byte alone, which has every bit turned over; the rest
  // must match the good image.
  expected[0] = static_cast<std::uint8_t>(~expected[0]);
  EXPECT_EQ(bytes, expected);
  EXPECT_TRUE(file.ReadPage(67, bytes));
  EXPECT_TRUE(TFlashImage::Open(good, TFlashImage::TAccess::Read).ReadPage(67, expected));
  EXPECT_EQ(bytes, expected) << "a page read once holds its bytes";
  TImageFile mapped(image);
  const TImageView view = mapped.PageArea();
  const TFilesystemInfo table = LoadFilesystemInfo(TFlashChips(1, view.Pages, view.States));
  // The songs laid out had file numbers 1 and 2. Number 2 was still there when the song was added,
  // so the new one became 3.
  EXPECT_EQ(table.Entries[0].FileId, 3) << "the song added in slot 0";
  EXPECT_EQ(table.Entries[1].FileId, EmptySlotId);
  EXPECT_EQ(FieldText(table.Entries[1].FileName), "concert.mp3") << "the deleted song's entry kept";

  // No songs are given, so slot 0 is empty and deleting it fails. That has to happen before the
  // image at this path is replaced, and the page state set earlier shows that it was not.
  EXPECT_THROW(MakeImage(Parse({"--chips", "1", image, "--delete", "0"})), TLifeError);
  EXPECT_EQ(TFlashImage::Open(image, TFlashImage::TAccess::Read).State(64), TPageState::Unsettled)
      << "the image is left as it was";
}

}  // namespace
}  // namespace voq::sim
