// The proof of a join between two blocks of MP3 bytes: every true join of
// the test songs is proven, a join of two blocks of other places refuted
// (the figure over many songs is the recovery benchmark's), stuffing whose
// phase turns over at the join refuted, frames without a reservoir never
// proven; the side information's limits, a stream's start, the music check
// of its Info frame, and the names a song's tags give.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mp3/Mp3Check.h"
#include "mp3/SongTags.h"
#include "mp3/StreamJoin.h"
#include "player/FilesystemLayout.h"

namespace voq {
namespace {

std::vector<std::uint8_t> FileOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A song cut into blocks, its last one filled with erased bytes.
std::vector<std::vector<std::uint8_t>> Blocks(const std::vector<std::uint8_t>& song) {
  std::vector<std::vector<std::uint8_t>> blocks;
  for (std::size_t at = 0; at < song.size(); at += BlockSize) {
    std::vector<std::uint8_t> block(BlockSize, 0xFF);
    std::copy(song.begin() + static_cast<std::ptrdiff_t>(at),
              song.begin() + static_cast<std::ptrdiff_t>(std::min(song.size(), at + BlockSize)), block.begin());
    blocks.push_back(std::move(block));
  }
  return blocks;
}

constexpr std::size_t Kept = 5 * FlashPageSize;

TJoinEvidence ProveOf(TJoinProver& prover, const std::vector<std::uint8_t>& before,
                      const std::vector<std::uint8_t>& after) {
  return prover.Prove(std::span(before).last(Kept), std::span(after).first(Kept));
}

TEST(StreamJoin, EveryTrueJoinIsProvenAndEveryJoinOfOtherPlacesRefuted) {
  std::vector<std::vector<std::vector<std::uint8_t>>> songs;
  for (const char* name : {"even.mp3", "even_too.mp3", "variable.mp3", "half_rate.mp3"}) {
    songs.push_back(Blocks(FileOf(std::string(VOQ_RESCUE_SONGS) + "/" + name)));
  }
  TJoinProver prover;
  int wrong = 0;
  int passed = 0;
  for (std::size_t a = 0; a < songs.size(); ++a) {
    for (std::size_t i = 0; i < songs[a].size(); ++i) {
      for (std::size_t b = 0; b < songs.size(); ++b) {
        for (std::size_t j = 0; j < songs[b].size(); ++j) {
          const TJoinEvidence evidence = ProveOf(prover, songs[a][i], songs[b][j]);
          if (a == b && j == i + 1) {
            EXPECT_EQ(evidence, TJoinEvidence::Proven) << "song " << a << ", block " << i;
          } else {
            ++wrong;
            if (evidence == TJoinEvidence::Proven) ++passed;
          }
        }
      }
    }
  }
  EXPECT_GT(wrong, 1000);
  EXPECT_EQ(passed, 0);
}

// The stuffing bits of a layer III stream, as places in its bytes (bits from
// its start): those between one frame's main data and the next's, but for
// the whole bytes of the encoder's mark among them.
std::vector<std::int64_t> StuffingBits(const std::vector<std::uint8_t>& song) {
  const std::span<const std::uint8_t> bytes(song);
  std::vector<std::int64_t> places;  // of each byte of main data, in order
  std::vector<std::int64_t> stuffing;
  std::int64_t dataEnd = 0;
  for (std::int64_t at = FindFrameRun(bytes, 2881)->First; at + 4 <= static_cast<std::int64_t>(song.size());) {
    const std::optional<TMp3Frame> frame = FrameAt(bytes.subspan(static_cast<std::size_t>(at)));
    const std::optional<TLayer3Side> side = ReadLayer3Side(bytes.subspan(static_cast<std::size_t>(at)));
    if (!frame || !side || at + frame->Length > static_cast<std::int64_t>(song.size())) break;
    const std::int64_t dataStart = (static_cast<std::int64_t>(places.size()) - side->MainDataBegin) * 8;
    for (std::int64_t bit = dataEnd; bit < dataStart; ++bit) {
      const std::uint8_t byte = song[static_cast<std::size_t>(places[static_cast<std::size_t>(bit / 8)])];
      // The bits to the end of the byte the main data ended in, then whole
      // bytes of alternating bits.
      if (bit < (dataEnd + 7) / 8 * 8 || byte == 0xAA || byte == 0x55) {
        stuffing.push_back(places[static_cast<std::size_t>(bit / 8)] * 8 + bit % 8);
      }
    }
    dataEnd = std::max(dataEnd, dataStart + side->MainDataBits);
    for (std::int64_t k = at + frame->Length - side->SlotBytes; k < at + frame->Length; ++k) places.push_back(k);
    at += frame->Length;
  }
  return stuffing;
}

// A stream that stuffs with alternating bits keeps one phase through the
// whole stream. The song with every stuffing bit from its second block on
// turned over still holds together from there, every block going on the one
// before; but its second block no longer goes on its first.
TEST(StreamJoin, StuffingWhosePhaseTurnsOverAtTheJoinIsRefuted) {
  const std::vector<std::uint8_t> song = FileOf(std::string(VOQ_RESCUE_SONGS) + "/half_rate.mp3");
  std::vector<std::uint8_t> turned = song;
  std::size_t bits = 0;
  for (const std::int64_t bit : StuffingBits(song)) {
    if (bit < static_cast<std::int64_t>(BlockSize) * 8) continue;
    turned[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    ++bits;
  }
  ASSERT_GT(bits, 100u);
  const std::vector<std::vector<std::uint8_t>> blocks = Blocks(song);
  const std::vector<std::vector<std::uint8_t>> turnedBlocks = Blocks(turned);
  TJoinProver prover;
  EXPECT_EQ(ProveOf(prover, blocks[0], blocks[1]), TJoinEvidence::Proven);
  EXPECT_EQ(ProveOf(prover, blocks[0], turnedBlocks[1]), TJoinEvidence::Refuted);
  for (std::size_t i = 1; i + 1 < turnedBlocks.size(); ++i) {
    EXPECT_EQ(ProveOf(prover, turnedBlocks[i], turnedBlocks[i + 1]), TJoinEvidence::Proven) << "block " << i;
  }
}

// Frames of layer II (MPEG-1, 128 kbit/s at 48 kHz: 384 bytes, 88 to a
// block): their headers go on across any two blocks, and prove nothing.
TEST(StreamJoin, FramesWithoutAReservoirAreNeverProven) {
  std::vector<std::uint8_t> block(BlockSize);
  for (std::size_t at = 0; at < block.size(); at += 384) {
    const std::uint8_t header[4] = {0xFF, 0xFD, 0x84, 0x00};
    std::copy(std::begin(header), std::end(header), block.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t k = 4; k < 384; ++k) block[at + k] = static_cast<std::uint8_t>(at * 7 + k);
  }
  TJoinProver prover;
  EXPECT_EQ(ProveOf(prover, block, block), TJoinEvidence::Unprovable);
  EXPECT_TRUE(BeginsStream(block));
}

// The side information's limits, on a real frame made to break them; and
// what begins a stream.
TEST(StreamJoin, SideInformationBreakingItsLimitsIsNoFrame) {
  const std::vector<std::uint8_t> song = FileOf(std::string(VOQ_RESCUE_SONGS) + "/half_rate.mp3");
  // MPEG-2, mono: 9 bytes of side information after the header, the first
  // frame (the Info frame) first.
  const std::optional<TFrameRun> run = FindFrameRun(song, 2000);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->First, 0);
  EXPECT_TRUE(IsInfoFrame(song));
  EXPECT_TRUE(BeginsStream(song));
  EXPECT_EQ(InfoStreamBytes(song), static_cast<std::int64_t>(song.size()));  // no tags
  const std::size_t second = 192;  // 64 kbit/s at 24 kHz
  std::vector<std::uint8_t> frame(song.begin() + second, song.begin() + second + 192);
  ASSERT_TRUE(ReadLayer3Side(frame));
  // main_data_begin (8 bits), one private bit, then part2_3_length (12)
  // and big_values (9): big_values all ones is 511, past 288.
  frame[6] |= 0x7F;
  frame[7] |= 0xC0;
  EXPECT_FALSE(ReadLayer3Side(frame));
}

// The music check in the encoder's tag of a song's Info frame: the CRC of
// the frames after it, to the end of the last; none where a byte of the tag
// is changed (its own CRC disagrees) or the frame holds no Info header.
TEST(StreamJoin, TheInfoFrameHoldsTheCrcOfTheFramesAfterIt) {
  const std::vector<std::uint8_t> song = FileOf(std::string(VOQ_RESCUE_SONGS) + "/half_rate.mp3");
  const std::optional<TMusicCheck> music = InfoMusicCheck(song);
  ASSERT_TRUE(music);
  EXPECT_EQ(music->From, 192);  // the Info frame: 64 kbit/s at 24 kHz
  EXPECT_EQ(music->End, static_cast<std::int64_t>(song.size()));  // no tags
  const std::span<const std::uint8_t> frames(song.data() + music->From, song.size() - 192);
  EXPECT_EQ(MusicCrc(0, frames), music->Crc);
  EXPECT_EQ(MusicCrc(MusicCrc(0, frames.first(1000)), frames.subspan(1000)), music->Crc);
  std::vector<std::uint8_t> changed = song;
  changed[100] ^= 1;
  EXPECT_FALSE(InfoMusicCheck(changed));
  EXPECT_FALSE(InfoMusicCheck(std::span(song).subspan(192)));
}

// A song's names from its tags: ID3v2 at its start, else ID3v1 at its end.
TEST(SongTags, TheArtistAndTitleComeFromID3v2ElseID3v1) {
  const std::vector<std::uint8_t> both = FileOf(std::string(VOQ_MP3_SONGS) + "/cbr_mpeg2_id3v2.mp3");
  const TSongTags v2 = ReadSongTags(both, both);
  EXPECT_EQ(v2.Title, "Half Rate");
  EXPECT_EQ(v2.Artist, "Sine");
  const std::vector<std::uint8_t> v1only = FileOf(std::string(VOQ_MP3_SONGS) + "/vbr_id3v1.mp3");
  const TSongTags v1 = ReadSongTags(v1only, v1only);
  EXPECT_EQ(v1.Title, "Variable");
  EXPECT_EQ(v1.Artist, "Sine");
  const std::vector<std::uint8_t> none(v1only.begin(), v1only.end() - 128);
  EXPECT_TRUE(ReadSongTags(none, none).Empty());
}

}  // namespace
}  // namespace voq
