// The MP3 check on songs lame encoded: whole songs in every form the check
// must understand, songs broken where a worn byte or a missing page breaks
// them, and files that are no MP3 at all.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mp3/DamageText.h"
#include "mp3/Mp3Check.h"
#include "support/FileBytes.h"

namespace voq {
namespace {

using TBytes = std::vector<std::uint8_t>;

TBytes Song(const std::string& name) {
  const std::string bytes = test::ReadFile(std::string(VOQ_MP3_SONGS) + "/" + name);
  return TBytes(bytes.begin(), bytes.end());
}

// The song's ID3v1 tag, which ends it, taken off.
TBytes WithoutId3v1(TBytes bytes) {
  bytes.resize(bytes.size() - 128);
  return bytes;
}

// An APE tag (version 2, one item, header and footer) put before the ID3v1
// tag, as tagging programs write it.
TBytes WithApeTag(TBytes bytes) {
  const std::string item = std::string("\x05\0\0\0\0\0\0\0", 8) + "Album" + std::string(1, '\0') + "Tones";
  auto frame = [&](bool header) {
    std::string part = "APETAGEX";
    auto put32 = [&](std::uint32_t value) {
      for (int i = 0; i < 4; ++i) part += static_cast<char>(value >> (8 * i) & 0xFF);
    };
    put32(2000);
    put32(static_cast<std::uint32_t>(item.size() + 32));
    put32(1);
    put32(0x80000000U | (header ? 0x20000000U : 0));
    part += std::string(8, '\0');
    return part;
  };
  const std::string tag = frame(true) + item + frame(false);
  bytes.insert(bytes.end() - 128, tag.begin(), tag.end());
  return bytes;
}

// The byte where the ID3v2 tag at the start ends.
std::size_t AudioStart(const TBytes& bytes) {
  if (bytes.size() < 10 || bytes[0] != 'I' || bytes[1] != 'D' || bytes[2] != '3') return 0;
  return 10 + (std::size_t{bytes[6]} << 21 | std::size_t{bytes[7]} << 14 | std::size_t{bytes[8]} << 7 | bytes[9]);
}

TMp3Report Check(const TBytes& bytes, std::size_t piece = 16384,
                 std::vector<std::pair<std::int64_t, std::int64_t>> doubtful = {}) {
  TMp3Check check;
  for (const auto& [begin, end] : doubtful) check.MarkDoubtful(begin, end);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    check.Feed(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
  }
  return check.Finish();
}

// cbr_both_tags.mp3: MPEG-1 layer III, 32 kbit/s at 32 kHz: every frame 144
// bytes and 36 ms.
constexpr std::size_t CbrFrameBytes = 144;
constexpr double CbrFrameSeconds = 1152.0 / 32000.0;

struct TWholeCase {
  const char* Name;
  TBytes Bytes;
  TMp3Format Format;
  double Seconds;
};

TEST(Mp3CheckTest, WholeSongsInEveryFormSayNothingInAnyPieces) {
  const std::vector<TWholeCase> cases = {
      {"constant bit rate, ID3v2 and ID3v1", Song("cbr_both_tags.mp3"), {1, 3, 32000, 1152}, 12},
      {"variable bit rate, Xing header, ID3v1", Song("vbr_id3v1.mp3"), {1, 3, 44100, 1152}, 6},
      {"MPEG-2, ID3v2 only", Song("cbr_mpeg2_id3v2.mp3"), {2, 3, 16000, 576}, 4},
      {"no tags at all", WithoutId3v1(Song("vbr_id3v1.mp3")), {1, 3, 44100, 1152}, 6},
      {"an APE tag before ID3v1", WithApeTag(Song("cbr_both_tags.mp3")), {1, 3, 32000, 1152}, 12},
  };
  for (const TWholeCase& song : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{528}, std::size_t{16384}}) {
      SCOPED_TRACE(std::string(song.Name) + ", pieces of " + std::to_string(piece));
      const TMp3Report report = Check(song.Bytes, piece);
      EXPECT_TRUE(report.IsMp3);
      EXPECT_EQ(report.Damaged, std::vector<TMp3Stretch>{});
      EXPECT_EQ(report.Format, song.Format);
      const double seconds = static_cast<double>(report.Frames) * song.Format.Samples / song.Format.Rate;
      EXPECT_NEAR(seconds, song.Seconds, 0.15);
      EXPECT_EQ(report.TagsEnd, static_cast<std::int64_t>(song.Bytes.size()));
    }
  }
}

TEST(Mp3CheckTest, FilesThatAreNoMp3AreNeverCalledDamaged) {
  std::mt19937 random(7);
  TBytes noise(200000);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
  const std::string text(50000, 'x');
  const TBytes cases[] = {noise, TBytes(100000, 0), TBytes(100000, 0xFF), TBytes(text.begin(), text.end()), {}};
  for (const TBytes& bytes : cases) {
    const TMp3Report report = Check(bytes);
    EXPECT_FALSE(report.IsMp3);
    EXPECT_TRUE(report.Damaged.empty());
  }
}

// A worn cell that reads one byte wrong at every read: in a frame header it
// breaks the frames, and the check finds it at the frame's time.
TEST(Mp3CheckTest, AWrongByteInAFrameHeaderIsFoundAtItsTime) {
  const TBytes song = Song("cbr_both_tags.mp3");
  const std::size_t start = AudioStart(song);
  struct TCase {
    std::size_t Frame;
    std::size_t Byte;      // of its header
    std::uint8_t Flip;     // the bits read wrong
  };
  // The sync bits, the version bits, a bit rate that leads nowhere, and
  // bit rates whose frames are exactly two or four frames long.
  for (const TCase& worn : {TCase{100, 0, 0x01}, TCase{200, 1, 0x10}, TCase{220, 2, 0x20}, TCase{250, 2, 0x80},
                            TCase{1, 2, 0x40}}) {
    SCOPED_TRACE("frame " + std::to_string(worn.Frame) + ", header byte " + std::to_string(worn.Byte));
    TBytes bytes = song;
    bytes[start + worn.Frame * CbrFrameBytes + worn.Byte] ^= worn.Flip;
    const TMp3Report report = Check(bytes);
    ASSERT_TRUE(report.IsMp3);
    ASSERT_FALSE(report.Damaged.empty());
    const double at = static_cast<double>(worn.Frame) * CbrFrameSeconds;
    EXPECT_LE(report.Damaged.front().Start, at + 1e-9);
    EXPECT_GE(report.Damaged.back().End, at);
    EXPECT_LT(report.Damaged.back().End - report.Damaged.front().Start, 0.2);
  }
}

// A wrong byte in a frame's audio data leaves its header leading to the
// next frame: the check cannot see it.
TEST(Mp3CheckTest, AWrongByteInAudioDataIsNotSeen) {
  TBytes song = Song("cbr_both_tags.mp3");
  song[AudioStart(song) + 150 * CbrFrameBytes + 80] ^= 0x04;
  EXPECT_TRUE(Check(song).Damaged.empty());
}

TEST(Mp3CheckTest, PagesOfZerosBreakTheFramesTheyTouch) {
  const TBytes whole = Song("vbr_id3v1.mp3");
  // A page in the middle, two pages, and the last page of the song.
  struct TCase {
    std::size_t Begin;
    std::size_t Length;
  };
  const std::size_t middle = whole.size() / 2;
  for (const TCase& gap : {TCase{middle, 512}, TCase{middle, 1024}, TCase{whole.size() - 512, 512}}) {
    SCOPED_TRACE("zeros from " + std::to_string(gap.Begin) + ", " + std::to_string(gap.Length) + " bytes");
    TBytes bytes = whole;
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(gap.Begin), gap.Length, 0);
    const TMp3Report report = Check(bytes);
    ASSERT_TRUE(report.IsMp3);
    ASSERT_EQ(report.Damaged.size(), 1U);
    // Where the zeros lie in the song's time, by its bytes.
    const double seconds = 6.0 * static_cast<double>(gap.Begin) / static_cast<double>(whole.size());
    EXPECT_NEAR(report.Damaged[0].Start, seconds, 0.3);
    EXPECT_GT(report.Damaged[0].End, report.Damaged[0].Start);
  }
}

// A last frame cut short by the song's end plays to the frame before it: a
// file kept so is whole. Bytes after the frames that are no tags, and a song
// cut short within its frames' run, are damaged at its end.
TEST(Mp3CheckTest, OnlyBytesAfterTheFramesThatAreNoFrameOrTagDamageTheEnd) {
  const TBytes whole = WithoutId3v1(Song("cbr_both_tags.mp3"));
  TBytes cut(whole.begin(), whole.end() - 100);
  EXPECT_TRUE(Check(cut).Damaged.empty());
  TBytes cutInHeader(whole.begin(), whole.end() - 142);
  EXPECT_TRUE(Check(cutInHeader).Damaged.empty());
  TBytes junk = whole;
  junk.insert(junk.end(), 700, 0x55);
  TBytes zeros = whole;
  std::fill(zeros.end() - 300, zeros.end(), 0);
  for (const TBytes& bytes : {junk, zeros}) {
    const TMp3Report report = Check(bytes);
    ASSERT_EQ(report.Damaged.size(), 1U);
    EXPECT_NEAR(report.Damaged[0].Start, 12.0, 0.15);
  }
}

TEST(Mp3CheckTest, DoubtfulBytesDamageTheFramesTheyTouchThoughTheFramesAreWhole) {
  const TBytes song = Song("cbr_both_tags.mp3");
  const auto start = static_cast<std::int64_t>(AudioStart(song));
  // Bytes in frame 100 and in the ID3v1 tag.
  const std::int64_t inFrame = start + 100 * CbrFrameBytes + 20;
  const TMp3Report report = Check(song, 528, {{inFrame, inFrame + 10}});
  ASSERT_EQ(report.Damaged.size(), 1U);
  EXPECT_DOUBLE_EQ(report.Damaged[0].Start, 100 * CbrFrameSeconds);
  const auto size = static_cast<std::int64_t>(song.size());
  EXPECT_FALSE(Check(song, 528, {{size - 50, size}}).Damaged.empty());
}

// The frame a header announces, for a frame cut at the end of a block: the
// library's own frames give the same length and kind.
TEST(Mp3CheckTest, AFrameHeaderAloneTellsTheFramesLengthAndKind) {
  for (const char* name : {"cbr_both_tags.mp3", "vbr_id3v1.mp3", "cbr_mpeg2_id3v2.mp3"}) {
    SCOPED_TRACE(name);
    const TBytes song = Song(name);
    const std::vector<TMp3Frame> frames = FindFrames(song);
    ASSERT_GT(frames.size(), 50U);
    for (const TMp3Frame& frame : frames) {
      const std::optional<TMp3Frame> header =
          FrameAt(std::span(song).subspan(static_cast<std::size_t>(frame.Position), 4));
      ASSERT_TRUE(header.has_value()) << frame.Position;
      EXPECT_EQ(header->Length, frame.Length) << frame.Position;
      EXPECT_EQ(header->Format, frame.Format) << frame.Position;
    }
  }
  const std::vector<std::vector<std::uint8_t>> noHeaders = {
      {0xFF, 0xFB, 0xF0, 0x00},  // a bit rate index of 15
      {0xFF, 0xFB, 0x0C, 0x00},  // a sample rate index of 3
      {0xFF, 0xE9, 0x90, 0x00},  // a layer of 0
      {0xFE, 0xFB, 0x90, 0x00},  // no sync
      {0xFF, 0xFB, 0x90},        // too short
  };
  for (const auto& bytes : noHeaders) EXPECT_FALSE(FrameAt(bytes).has_value());
}

TEST(Mp3CheckTest, DamageTextNamesEachStretch) {
  struct TCase {
    std::vector<TMp3Stretch> Stretches;
    std::string Text;
  };
  const TCase cases[] = {
      {{}, ""},
      {{{83.2, 83.3}}, "damaged at 1:23"},
      {{{83.2, 85.9}}, "damaged at 1:23-1:25"},
      {{{3.0, 3.5}, {3.5, 4.6}}, "damaged at 0:03-0:04"},  // stretches that meet are one
      {{{3.0, 3.1}, {3.6, 3.7}}, "damaged at 0:03"},        // two in the same second
      {{{0, 0.03}, {61.0, 61.1}, {600.5, 603}}, "damaged at 0:00, 1:01, 10:00-10:03"},
  };
  for (const TCase& c : cases) EXPECT_EQ(DamageText(c.Stretches), c.Text);
}

}  // namespace
}  // namespace voq
