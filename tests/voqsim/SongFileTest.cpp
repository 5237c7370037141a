// What mkimage takes from an MP3 file: the first frame header (past ID3v2
// tags, not fooled by stray sync bytes), texts cut without splitting a UTF-8
// character, and, from real files made by lame, the tags, the duration and
// the modification time; files that are no MP3 are refused.

#include "SongFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/Thrown.h"

namespace voq::sim {
namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<std::uint8_t>;

// The left side is taken by value, so in a chain such as junk + frame + tag each temporary result
// is moved on and extended, and named operands like junk stay unchanged.
TBytes operator+(TBytes a, const TBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The parentheses matter: in braces the two arguments would be read as a list of two bytes.
TBytes Zeros(std::size_t count) { return TBytes(count, 0); }

// A frame: its header, then zeros up to its length.
TBytes Frame(std::array<std::uint8_t, 4> header, std::size_t length) {
  // The length counts the four header bytes, as MPEG frame lengths do: 417 gives 4 + 413. It must
  // be at least 4, or the unsigned subtraction wraps round.
  return TBytes(header.begin(), header.end()) + Zeros(length - 4);
}

// An ID3v2.3 tag holding size bytes of frames (here: sync-like bytes that
// must not be taken for audio).
TBytes Id3v2Tag(std::size_t size, bool footer = false) {
  // The size is stored in four bytes of seven bits each, so that no size byte has its top bit set:
  // 300 is 2 * 128 + 44 and becomes 0, 0, 2, 44. It counts neither the ten bytes of the header nor
  // the ten of a footer, whose presence is told by flag 0x10.
  TBytes tag{'I', 'D', '3', 4, 0, static_cast<std::uint8_t>(footer ? 0x10 : 0x00),
             static_cast<std::uint8_t>(size >> 21 & 0x7F), static_cast<std::uint8_t>(size >> 14 & 0x7F),
             static_cast<std::uint8_t>(size >> 7 & 0x7F), static_cast<std::uint8_t>(size & 0x7F)};
  for (std::size_t i = 0; i < size; ++i) tag.push_back(i % 2 == 0 ? 0xFF : 0xFB);
  // The size in this footer is left at 0, so the length of the tag has to be taken from its
  // header.
  if (footer) tag = tag + TBytes{'3', 'D', 'I', 4, 0, 0x10, 0, 0, 0, 0};
  return tag;
}

// An ID3v1 tag is always 128 bytes at the end of a file. Here all bytes after 'TAG' are 0xFF.
TBytes Id3v1Tag() {
  TBytes tag{'T', 'A', 'G'};
  tag.resize(128, 0xFF);
  return tag;
}

// MPEG-1 layer III, 128 kbit/s, 44100 Hz: 417 bytes; padded 418.
constexpr std::array<std::uint8_t, 4> Mpeg1Layer3{0xFF, 0xFB, 0x90, 0x64};
// Differs from the header above only in bit 0x02 of the third byte, the padding bit, which makes
// the frame one byte longer.
constexpr std::array<std::uint8_t, 4> Mpeg1Layer3Padded{0xFF, 0xFB, 0x92, 0x64};
// MPEG-2 layer III, 32 kbit/s, 22050 Hz: 72 * 32000 / 22050 = 104 bytes.
constexpr std::array<std::uint8_t, 4> Mpeg2Layer3{0xFF, 0xF3, 0x40, 0xC4};
// MPEG-1 layer I, 288 kbit/s, 44100 Hz: (12 * 288000 / 44100) * 4 = 312 bytes.
constexpr std::array<std::uint8_t, 4> Mpeg1Layer1{0xFF, 0xFF, 0x90, 0x00};

TEST(FindFirstMpegFrame, FindsTheFirstRealFrame) {
  struct TCase {
    std::string Name;
    TBytes Bytes;
    // Where the frame must be found, or empty if there is none to find.
    std::optional<std::size_t> Offset;
  };
  // Puts a frame at offset 3 instead of at the start, so that it has to be searched for and
  // confirmed by what follows it.
  const TBytes junk{'x', 'y', 'z'};
  // The offsets are sums of what comes before: 10 + 300 = 310, 10 + 40 + 10 = 60, 14 + 16 = 30.
  // The stray header at 3 claims 417 bytes, but offset 420 lies among the zeros, so the frame at 3
  // + 4 + 500 = 507 is the answer. In the case with a frame of another kind, the seven zeros at
  // the end keep that second frame from counting as the last one of the audio.
  const std::vector<TCase> cases = {
      {"a frame at the start", Frame(Mpeg1Layer3, 417), 0},
      {"after an ID3v2 tag full of sync bytes", Id3v2Tag(300) + Frame(Mpeg1Layer3, 417), 310},
      {"after an ID3v2 tag with a footer", Id3v2Tag(40, true) + Frame(Mpeg1Layer3, 417), 60},
      {"after two ID3v2 tags", Id3v2Tag(4) + Id3v2Tag(6) + Frame(Mpeg1Layer3, 417), 30},
      {"after junk, the next frame where the length says",
       junk + Frame(Mpeg1Layer3, 417) + Frame(Mpeg1Layer3, 417), 3},
      {"after junk, padded", junk + Frame(Mpeg1Layer3Padded, 418) + Frame(Mpeg1Layer3, 417), 3},
      {"after junk, MPEG-2 layer III", junk + Frame(Mpeg2Layer3, 104) + Frame(Mpeg2Layer3, 104), 3},
      {"after junk, MPEG-1 layer I", junk + Frame(Mpeg1Layer1, 312) + Frame(Mpeg1Layer1, 312), 3},
      {"after junk, the last frame ends the audio", junk + Frame(Mpeg1Layer3, 417), 3},
      {"after junk, the last frame ends before an ID3v1 tag", junk + Frame(Mpeg1Layer3, 417) + Id3v1Tag(), 3},
      {"a stray sync in junk is passed over",
       junk + TBytes{0xFF, 0xFB, 0x90, 0x64} + Zeros(500) + Frame(Mpeg1Layer3, 417) + Frame(Mpeg1Layer3, 417), 507},
      {"a following frame of another kind does not confirm",
       junk + Frame(Mpeg1Layer3, 417) + Frame(Mpeg2Layer3, 104) + Zeros(7), std::nullopt},
      {"a frame cut short by the end", junk + Frame(Mpeg1Layer3, 417 - 1), std::nullopt},
      {"reserved version", Frame({0xFF, 0xEB, 0x90, 0x64}, 417), std::nullopt},
      {"reserved layer", Frame({0xFF, 0xF9, 0x90, 0x64}, 417), std::nullopt},
      {"bit-rate index 15", Frame({0xFF, 0xFB, 0xF0, 0x64}, 417), std::nullopt},
      {"sample-rate index 3", Frame({0xFF, 0xFB, 0x9C, 0x64}, 417), std::nullopt},
      {"reserved emphasis", Frame({0xFF, 0xFB, 0x90, 0x66}, 417), std::nullopt},
      {"text", TBytes{'h', 'e', 'l', 'l', 'o'}, std::nullopt},
      {"a tag and nothing else", Id3v2Tag(100), std::nullopt},
      {"nothing", TBytes{}, std::nullopt},
  };
  for (const TCase& c : cases) {
    const auto frame = FindFirstMpegFrame(c.Bytes);
    // Both sides must agree before either is dereferenced. After that, an empty frame means that
    // none was expected and the case is done.
    ASSERT_EQ(frame.has_value(), c.Offset.has_value()) << c.Name;
    if (!frame) continue;
    EXPECT_EQ(frame->Offset, *c.Offset) << c.Name;
    // The header returned must be the four bytes that stand at that offset in the input.
    EXPECT_TRUE(std::equal(frame->Header.begin(), frame->Header.end(), c.Bytes.begin() + static_cast<std::ptrdiff_t>(*c.Offset)))
        << c.Name;
  }
}

TEST(FitText, CutsAtTheLimitButNeverInsideAUtf8Character) {
  struct TCase {
    std::string Text;
    std::size_t Max;
    std::string Expected;
  };
  // The limit counts bytes, not characters. In abc\xC3\xA9 a cut at 4 would part the two bytes of
  // one character, so the result goes back to 3 bytes. In caf\xE9 noir the byte after the cut is a
  // space, which continues no character, so the cut at 4 stands. Where there are only continuation
  // bytes, no start can be found to go back to, and the plain limit holds.
  const std::vector<TCase> cases = {
      {"short", 16, "short"},
      {"exactly sixteen!", 16, "exactly sixteen!"},
      {"seventeen letters", 16, "seventeen letter"},
      {"abc\xC3\xA9", 4, "abc"},                   // é would be split
      {"abc\xC3\xA9", 5, "abc\xC3\xA9"},           // fits exactly
      {"ab\xE2\x82\xAC", 4, "ab"},                 // € split after its second byte
      {"ab\xE2\x82\xAC", 3, "ab"},                 // € split after its first byte
      {"a\xF0\x9F\x8E\xB5z", 4, "a"},              // a four-byte character split
      {"a\xF0\x9F\x8E\xB5z", 5, "a\xF0\x9F\x8E\xB5"},
      {"caf\xE9 noir", 4, "caf\xE9"},              // Latin-1: bytes, cut anywhere
      {"\x80\x80\x80\x80\x80", 2, "\x80\x80"},     // no character to keep whole
  };
  for (const TCase& c : cases) EXPECT_EQ(FitText(c.Text, c.Max), c.Expected) << c.Text << " / " << c.Max;
}

class SongFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected modification time is written in UTC, so the test must not depend on the time
    // zone of the machine. tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // Reads in binary, so that no byte is changed. A file that cannot be opened gives an empty
  // vector, not an error.
  static TBytes ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path Write(const std::string& name, const TBytes& bytes) const {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete when its path is returned.
    std::ofstream(Dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                        static_cast<std::streamsize>(bytes.size()));
    return Dir / name;
  }
  // Returns void because ASSERT_EQ can be used only in such functions. A failure ends this helper
  // but not the test that called it.
  static void SetModified(const fs::path& path, std::time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  test::TTempDir Dir;
};

TEST_F(SongFileTest, ReadsTagsDurationTimeAndBytesOfAnMp3File) {
  // Works on a copy, as the next step changes the file's time and the song supplied with the tests
  // should keep its own.
  const fs::path path = Write("concert.mp3", ReadBytes(fs::path(VOQ_TEST_SONGS) / "concert.mp3"));
  // Has to come after the writing, which sets the modification time itself.
  SetModified(path, 1083827289);  // 2004-05-06 07:08:09 UTC

  const TSongFile song = ReadSongFile(path);
  EXPECT_EQ(song.Name, "concert.mp3");
  EXPECT_EQ(song.Title, "Concert Pitch");
  EXPECT_EQ(song.Artist, "Tuning Fork");
  EXPECT_EQ(song.Seconds, 2u);
  EXPECT_EQ(song.Modified, (TDateTime{2004, 5, 6, 7, 8, 9, 0}));
  EXPECT_EQ(song.Bytes, ReadBytes(path));
  // MPEG-1 layer III (0xFB: no CRC), 32 kbit/s (index 1), 32000 Hz (index 2).
  EXPECT_EQ(song.FirstFrame.Header[0], 0xFF);
  EXPECT_EQ(song.FirstFrame.Header[1], 0xFB);
  // The mask 0xFC drops the padding and private bits, which may differ from frame to frame. 0x18
  // is 0001 10 00 in binary: bit-rate index 1, then sample-rate index 2.
  EXPECT_EQ(song.FirstFrame.Header[2] & 0xFC, 0x18);
  // The header of an ID3v2 tag alone takes ten bytes, so audio after a tag that holds anything
  // starts later than that.
  EXPECT_GT(song.FirstFrame.Offset, 10u) << "lame writes an ID3v2 tag first";
}

TEST_F(SongFileTest, AFileWithoutTagsHasEmptyTitleAndArtist) {
  const TBytes tagged = ReadBytes(fs::path(VOQ_TEST_SONGS) / "concert.mp3");
  const auto frame = FindFirstMpegFrame(tagged);
  ASSERT_TRUE(frame);
  // The audio alone: without the ID3v2 tag before it and the ID3v1 tag after.
  const TBytes audio(tagged.begin() + static_cast<std::ptrdiff_t>(frame->Offset), tagged.end() - 128);
  // With both tags gone, the length of two seconds can only come from the audio, and the first
  // frame moves to offset 0.
  const TSongFile song = ReadSongFile(Write("bare.mp3", audio));
  EXPECT_EQ(song.Title, "");
  EXPECT_EQ(song.Artist, "");
  EXPECT_EQ(song.Seconds, 2u);
  EXPECT_EQ(song.FirstFrame.Offset, 0u);
  EXPECT_EQ(song.Bytes, audio);
}

TEST_F(SongFileTest, RefusesWhatIsNoMp3File) {
  struct TCase {
    fs::path Path;
    std::string Message;
  };
  // Zeros hold no sync bits, so the search goes through the whole file without finding a frame.
  const fs::path wave = Write("tone.wav", TBytes{'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E'} + Zeros(4000));
  // The name ends in .mp3, yet the file is refused: the content decides, not the name.
  const fs::path text = Write("notes.mp3", TBytes{'n', 'o', 't', 'e', 's', '\n'});
  // The messages are put together here because they quote the path, which lies in the temporary
  // directory. A directory and a missing file have messages of their own, apart from the one for
  // files without a frame.
  const std::vector<TCase> cases = {
      {wave, "'" + wave.string() + "' is not an MP3 file: it has no MPEG audio frame"},
      {text, "'" + text.string() + "' is not an MP3 file: it has no MPEG audio frame"},
      {Dir.Get(), "'" + Dir.Get().string() + "' is not a regular file"},
      {Dir / "missing.mp3", "cannot read '" + (Dir / "missing.mp3").string() + "': No such file or directory"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(test::ThrownMessage<TSongFileError>([&] { ReadSongFile(c.Path); }), c.Message);
  }
}

}  // namespace
}  // namespace voq::sim
