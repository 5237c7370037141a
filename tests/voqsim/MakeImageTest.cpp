// mkimage: its arguments, the song table entries, the player laid out in the
// flash chips (entries, chains, song bytes, free chain, absent blocks,
// scattered chains) read back the way the player keeps them, and the
// refusals of songs that do not fit, which leave an existing image alone.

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
#include "RunCommand.h"
#include "player/BitRate.h"
#include "sim/PlayerImage.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

namespace voq::sim {
namespace {

namespace fs = std::filesystem;

TMakeImageOptions Parse(std::vector<std::string_view> args) { return ParseMakeImageArguments(args); }

TEST(ParseMakeImageArguments, TakesTheOptionsTheImageAndTheSongs) {
  const TMakeImageOptions plain = Parse({"p.img", "a.mp3", "b.mp3"});
  EXPECT_EQ(plain.Image, "p.img");
  EXPECT_EQ(plain.Chips, 8);
  EXPECT_FALSE(plain.Shape.Scatter);
  EXPECT_FALSE(plain.Shape.Blocks);
  EXPECT_EQ(plain.Shape.FillerSongs, 0u);
  EXPECT_EQ(plain.Songs, (std::vector<std::string>{"a.mp3", "b.mp3"}));

  const TMakeImageOptions full = Parse({"--chips", "3", "p.img", "--scatter", "a.mp3", "--", "--b.mp3"});
  EXPECT_EQ(full.Chips, 3);
  EXPECT_TRUE(full.Shape.Scatter);
  EXPECT_EQ(full.Songs, (std::vector<std::string>{"a.mp3", "--b.mp3"}));

  EXPECT_EQ(Parse({"--chips=1", "p.img"}).Chips, 1);
  const TMakeImageOptions shaped = Parse({"--blocks", "40", "p.img", "--fill=3", "a.mp3", "--", "--fill"});
  EXPECT_EQ(shaped.Shape.Blocks, 40);
  EXPECT_EQ(shaped.Shape.FillerSongs, 3u);
  EXPECT_EQ(shaped.Songs, (std::vector<std::string>{"a.mp3", "--fill"}));
  EXPECT_EQ(Parse({"--chips", "1", "--blocks=511", "p.img"}).Shape.Blocks, 511);
  EXPECT_TRUE(Parse({"p.img"}).Songs.empty());
}

TEST(ParseMakeImageArguments, RefusesWhatItCannotUnderstand) {
  struct TCase {
    std::vector<std::string_view> Args;
    std::string Message;
  };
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
  };
  for (const TCase& c : cases) EXPECT_EQ(test::ThrownMessage<TUsageError>([&] { Parse(c.Args); }), c.Message);
}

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
  song.Title = std::string(45, 't') + "\xC3\xA9";  // 47 bytes: é does not fit
  song.Artist = "";
  song.Seconds = 70000;
  const TFileEntry entry = SongEntry(song, 7, 300);
  EXPECT_EQ(entry.FileId, 7);
  EXPECT_EQ(std::string_view(entry.FileName.data(), 16), "exactly16bytes.x");
  EXPECT_EQ(FieldText(entry.Title), std::string(45, 't'));
  EXPECT_EQ(FieldText(entry.Artist), "");
  EXPECT_EQ(EntryTimestampToText(entry), "2003-02-01 04:05:00");
  EXPECT_EQ(entry.FileSize, 70000u);
  // The header's third and fourth bytes: the bit-rate index is the high
  // nibble of the first (9: 128 kbit/s).
  EXPECT_EQ(entry.MpegHeader, (std::array<std::uint8_t, 2>{0x92, 0x44}));
  EXPECT_EQ(EntryBitRate(entry), 128 << 10);
  EXPECT_EQ(entry.Duration, 0xFFFF) << "longer than the field holds";
  EXPECT_EQ(entry.FirstBlock, 300);
  EXPECT_EQ(entry.Reserved, 0xFFFF);

  song.Name = "a name of twenty bytes.mp3";
  EXPECT_EQ(std::string_view(SongEntry(song, 1, -1).FileName.data(), 16), "a name of twenty");
  EXPECT_EQ(SongEntry(song, 1, -1).FirstBlock, NoBlock);
}

// The blocks of a chain, checked link by link in both directions.
std::vector<std::int32_t> Chain(const TFilesystemInfo& info, std::uint16_t first) {
  std::vector<std::int32_t> blocks;
  std::uint16_t previous = NoBlock;
  for (std::uint16_t block = first; block != NoBlock; block = info.Blocks.at(block - 1u).Successor) {
    EXPECT_EQ(info.Blocks.at(block - 1u).Predecessor, previous) << "block " << block;
    if (blocks.size() > BlockCount) break;
    blocks.push_back(block);
    previous = block;
  }
  return blocks;
}

// The song's bytes read back from the pages of its chain.
std::vector<std::uint8_t> ReadSong(const TFlashChips& chips, std::span<const std::int32_t> chain, std::size_t size) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t page = 0; bytes.size() < size; ++page) {
    const auto where = LocateBlockPage(chain[page / PagesPerBlock], static_cast<std::int32_t>(page % PagesPerBlock));
    const TPage& content = chips.Page(where.Chip, where.Page);
    bytes.insert(bytes.end(), content.begin(), content.begin() + std::min<std::ptrdiff_t>(PageBytes, static_cast<std::ptrdiff_t>(size - bytes.size())));
  }
  return bytes;
}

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
    Info = LoadFilesystemInfo(chips);
    std::vector<std::vector<std::int32_t>> chains;
    for (std::size_t slot = 0; slot < Songs.size(); ++slot) {
      const TFileEntry& entry = Info.Entries[slot];
      const TFileEntry expected = SongEntry(Songs[slot], static_cast<std::uint16_t>(slot + 1), entry.FirstBlock);
      EXPECT_EQ(std::memcmp(&entry, &expected, sizeof entry), 0) << "slot " << slot;
      chains.push_back(Chain(Info, entry.FirstBlock));
      EXPECT_EQ(chains.back().size(), (Songs[slot].Bytes.size() + BlockSize - 1) / BlockSize) << "slot " << slot;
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
  EXPECT_EQ(chains, (std::vector<std::vector<std::int32_t>>{{1}, {2}, {3, 4}, {5}}));
  EXPECT_EQ(FreeBlocks(Info), Range(6, 4095));
  EXPECT_EQ(Info.Blocks[6 - 1].Predecessor, NoBlock);
  EXPECT_EQ(Info.Blocks[4096 - 1].Successor, AbsentBlock) << "block 4096 would lie past chip 7";
}

TEST_F(LayOutPlayerTest, BlocksOfChipsNotFittedAreAbsent) {
  TFlashChips chips(3);
  LayOutAndCheck(chips, false);
  EXPECT_EQ(FreeBlocks(Info), Range(6, 3 * 512 - 1));
  for (std::int32_t block = 3 * 512; block <= BlockCount; ++block)
    ASSERT_EQ(Info.Blocks[static_cast<std::size_t>(block - 1)].Successor, AbsentBlock) << block;
}

TEST_F(LayOutPlayerTest, ScatteredChainsCrossChipsAgainstNumberOrder) {
  for (const std::uint8_t chipCount : {std::uint8_t{8}, std::uint8_t{2}, std::uint8_t{1}}) {
    TFlashChips chips(chipCount);
    const auto chains = LayOutAndCheck(chips, true);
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
    EXPECT_FALSE(std::is_sorted(all.begin(), all.end()));
    for (const auto& chain : chains) all.insert(all.end(), chain.begin(), chain.end());
    std::sort(all.begin(), all.end());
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
    const std::vector<TSongFile> sixty(60, Song("s.mp3", 10, 0));
    EXPECT_NO_THROW(LayOutPlayer(chips, sixty, {}));
  }
  {
    // One chip: blocks 1 to 511.
    TFlashChips chips(1);
    const std::vector<TSongFile> songs = {Song("first.mp3", 500 * BlockSize, 0), Song("second.mp3", 12 * BlockSize, 0)};
    EXPECT_EQ(test::ThrownMessage<TPlayerFullError>([&] { LayOutPlayer(chips, songs, {}); }),
              "'second.mp3' (" + std::to_string(12 * BlockSize) +
                  " bytes) needs 12 blocks, but only 11 are left free on a player with 1 chips");
    TFlashChips exact(1);
    const std::vector<TSongFile> fitting = {Song("first.mp3", 500 * BlockSize, 0), Song("second.mp3", 11 * BlockSize, 0)};
    LayOutPlayer(exact, fitting, {});
    EXPECT_TRUE(FreeBlocks(LoadFilesystemInfo(exact)).empty());
    EXPECT_EQ(LoadFilesystemInfo(exact).FreeListHead, NoBlock);
  }
  {
    // Songs made up to fill the player need a block each.
    TFlashChips chips(1);
    const std::vector<TSongFile> songs = {Song("first.mp3", 5 * BlockSize, 0)};
    EXPECT_EQ(test::ThrownMessage<TPlayerFullError>(
                  [&] { LayOutPlayer(chips, songs, {.Scatter = false, .Blocks = 7, .FillerSongs = 3}); }),
              "3 songs to fill the player need a block each, but only 2 are left free");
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
  for (const TCase& c : {TCase{1, {}, 56, 511}, TCase{8, 40, 3, 40}, TCase{2, 9, 3, 9}}) {
    SCOPED_TRACE(std::to_string(c.Chips) + " chips, filler " + std::to_string(c.Filler));
    TFlashChips chips(c.Chips);
    LayOutPlayer(chips, Songs, {.Scatter = false, .Blocks = c.Blocks, .FillerSongs = c.Filler});
    Info = LoadFilesystemInfo(chips);
    EXPECT_TRUE(FreeBlocks(Info).empty()) << "every block is taken";
    std::set<std::int32_t> used;
    for (std::uint32_t n = 1; n <= c.Filler; ++n) {
      const TFileEntry& entry = Info.Entries[Songs.size() + n - 1];
      const std::vector<std::int32_t> chain = Chain(Info, entry.FirstBlock);
      used.insert(chain.begin(), chain.end());
      const TSongFile song = FillerSong(n, entry.FileSize);
      EXPECT_EQ(FieldText(entry.FileName), song.Name);
      EXPECT_EQ(chain.size(), (entry.FileSize + BlockSize - 1) / BlockSize);
      EXPECT_NE(entry.FileSize % BlockSize, 0u) << "the last page of the song is not full";
      ASSERT_TRUE(ReadSong(chips, chain, entry.FileSize) == song.Bytes) << song.Name;
      EXPECT_EQ(EntryBitRate(entry), 128 << 10);
    }
    EXPECT_EQ(*used.rbegin(), c.Present) << "the last block is a song's";
    for (std::int32_t block = c.Present + 1; block <= BlockCount; ++block)
      ASSERT_EQ(Info.Blocks[static_cast<std::size_t>(block - 1)].Successor, AbsentBlock) << block;
  }
}

TEST(FillerSong, IsFramesWithValidHeadersAndBytesOfItsOwn) {
  const TSongFile one = FillerSong(1, 2000);
  const TSongFile two = FillerSong(2, 2000);
  ASSERT_EQ(one.Bytes.size(), 2000u);
  for (std::size_t frame = 0; frame < 2000; frame += 417) {
    EXPECT_TRUE(std::equal(one.FirstFrame.Header.begin(), one.FirstFrame.Header.end(), one.Bytes.begin() + static_cast<std::ptrdiff_t>(frame)));
  }
  EXPECT_EQ(FindFirstMpegFrame(one.Bytes)->Offset, 0u);
  EXPECT_NE(one.Bytes, two.Bytes);
  EXPECT_EQ(FillerSong(1, 2000).Bytes, one.Bytes);
  EXPECT_EQ(FillerSong(1, 44100 / 1152 * 417 + 417).Seconds, 1u);
  EXPECT_EQ(FillerSizes(3, 7), (std::vector<std::size_t>{3 * BlockSize - 1, 2 * BlockSize - 98, 2 * BlockSize - 195}));
  EXPECT_TRUE(FillerSizes(0, 7).empty());
}

TEST(BlockOrder, ScatteredIsTheSameBlocksInAnotherOrder) {
  for (std::uint8_t chips = 1; chips <= MaxChips; ++chips) {
    const std::vector<std::int32_t> plain = BlockOrder(chips, false);
    std::vector<std::int32_t> scattered = BlockOrder(chips, true);
    EXPECT_TRUE(std::is_sorted(plain.begin(), plain.end()));
    EXPECT_NE(scattered, plain);
    std::sort(scattered.begin(), scattered.end());
    EXPECT_EQ(scattered, plain) << int{chips} << " chips";
  }
}

class MakeImageTest : public ::testing::Test {
 protected:
  test::TTempDir Dir;
};

TEST_F(MakeImageTest, WritesAnImageThatLoadsBackWithTheSongs) {
  const std::string song = fs::path(VOQ_TEST_SONGS) / "concert.mp3";
  const std::string image = Dir / "player.img";
  MakeImage({.Image = image, .Chips = 8, .Shape = {}, .Songs = {}});
  // An existing image is replaced.
  MakeImage({.Image = image, .Chips = 2, .Shape = {}, .Songs = {song, song}});

  TImageFile file(image);
  EXPECT_EQ(file.ChipsPresent(), 2);
  const TImageView view = file.PageArea();
  const TFlashChips chips(2, view.Pages, view.States);
  const TFilesystemInfo info = LoadFilesystemInfo(chips);
  EXPECT_EQ(FieldText(info.Entries[0].Title), "Concert Pitch");
  EXPECT_EQ(FieldText(info.Entries[1].FileName), "concert.mp3");
  EXPECT_EQ(info.Entries[1].FileId, 2);
  EXPECT_EQ(info.Entries[1].FirstBlock, 2);
  EXPECT_EQ(info.Entries[2].FileId, EmptySlotId);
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
    while (out.tellp() <= 511 * BlockSize)
      out.write(reinterpret_cast<const char*>(bytes.data() + frame->Offset),
                static_cast<std::streamsize>(bytes.size() - frame->Offset - 128));
  }
  const std::string image = Dir / "player.img";
  MakeImage({.Image = image, .Chips = 1, .Shape = {}, .Songs = {}});
  struct stat before {};
  ASSERT_EQ(stat(image.c_str(), &before), 0);
  const std::string message = test::ThrownMessage<TPlayerFullError>(
      [&] { MakeImage({.Image = image, .Chips = 1, .Shape = {}, .Songs = {big}}); });
  EXPECT_TRUE(message.starts_with("'big.mp3' (")) << message;
  EXPECT_TRUE(message.ends_with("but only 511 are left free on a player with 1 chips")) << message;
  struct stat after {};
  ASSERT_EQ(stat(image.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the image was replaced";
  EXPECT_EQ(Dir.FileCount(), 2u);
}

}  // namespace
}  // namespace voq::sim
