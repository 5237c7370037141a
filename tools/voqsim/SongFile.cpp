/*
 * Reads an MP3 file into memory and gathers its name, local modification time, first MPEG audio
 * frame, length and tags. ReadSongFile loads the bytes first, so the frame search and TagLib work
 * on the same content even if the file changes meanwhile. FindFirstMpegFrame leaves out tags at
 * both ends and checks a header found further in against what follows it, since the same bits turn
 * up by chance in other data. FitText stands apart and shortens text to a byte limit without
 * splitting a UTF-8 character.
 */
#include "SongFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <taglib/id3v2framefactory.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>
#include <taglib/tbytevector.h>
#include <taglib/tbytevectorstream.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace voq::sim {

namespace {

constexpr std::size_t FrameHeaderBytes = 4;

// The fields of a frame header that decide its frame's length.
struct TFrameKind {
  int Version = 0;  // 1: MPEG-1, 2: MPEG-2, 25: MPEG-2.5
  int Layer = 0;    // 1 to 3
  std::uint32_t SampleRate = 0;
  std::uint32_t BitRate = 0;  // bit/s; 0: free format
  bool Padded = false;

  // Bit rate and padding are left out because they may change from frame to frame within one
  // stream.
  bool SameStream(const TFrameKind& other) const noexcept {
    return Version == other.Version && Layer == other.Layer && SampleRate == other.SampleRate;
  }

  // The whole frame's length in bytes, header included; 0 for free format.
  std::size_t Length() const noexcept {
    if (BitRate == 0) return 0;
    const std::uint32_t padding = Padded ? 1 : 0;
    if (Layer == 1) return (12 * BitRate / SampleRate + padding) * 4;
    // The factor is the samples in a frame divided by 8: 576 for layer III of MPEG-2 and 2.5, else
    // 1152. MPEG-1 layer III with 128000 bit/s at 44100 Hz gives 417 bytes, 418 when padded.
    const std::uint32_t factor = Layer == 3 && Version != 1 ? 72 : 144;
    return factor * BitRate / SampleRate + padding;
  }
};

std::optional<TFrameKind> DecodeFrameHeader(std::span<const std::uint8_t> at) noexcept {
  // A frame starts with 11 set bits: the whole first byte and the top three of the second.
  if (at.size() < FrameHeaderBytes || at[0] != 0xFF || (at[1] & 0xE0) != 0xE0) return std::nullopt;
  const unsigned versionBits = (at[1] >> 3) & 0x03;
  const unsigned layerBits = (at[1] >> 1) & 0x03;
  const unsigned bitRateIndex = at[2] >> 4;
  const unsigned sampleRateIndex = (at[2] >> 2) & 0x03;
  const unsigned emphasis = at[3] & 0x03;
  // Reserved or invalid values. Refusing them here also keeps the indexes within the 15 columns
  // and 3 sample rates of the tables below.
  if (versionBits == 1 || layerBits == 0 || bitRateIndex == 15 || sampleRateIndex == 3 || emphasis == 2)
    return std::nullopt;

  static constexpr std::uint16_t BitRates[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer II
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 layer III
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2/2.5 layer I
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2/2.5 layers II, III
  };
  static constexpr std::uint32_t SampleRates[3] = {44100, 48000, 32000};

  TFrameKind kind;
  kind.Version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 25;
  kind.Layer = static_cast<int>(4 - layerBits);
  const int table = kind.Version == 1 ? kind.Layer - 1 : kind.Layer == 1 ? 3 : 4;
  kind.BitRate = std::uint32_t{BitRates[table][bitRateIndex]} * 1000;
  // MPEG-2 halves the MPEG-1 rates and MPEG-2.5 quarters them: 44100 becomes 22050 or 11025.
  kind.SampleRate = SampleRates[sampleRateIndex] / (kind.Version == 1 ? 1 : kind.Version == 2 ? 2 : 4);
  kind.Padded = (at[2] & 0x02) != 0;
  return kind;
}

// Where the audio starts: after every ID3v2 tag at the start.
std::size_t SkipId3v2Tags(std::span<const std::uint8_t> bytes) noexcept {
  constexpr std::size_t TagHeaderBytes = 10;
  std::size_t at = 0;
  // at never passes the end, because a tag that would reach beyond it returns below; the
  // subtraction cannot wrap.
  while (bytes.size() - at >= TagHeaderBytes) {
    const auto tag = bytes.subspan(at, TagHeaderBytes);
    if (tag[0] != 'I' || tag[1] != 'D' || tag[2] != '3' || tag[3] == 0xFF || tag[4] == 0xFF) break;
    if ((tag[6] | tag[7] | tag[8] | tag[9]) & 0x80) break;  // sizes are 7 bits a byte
    // Seven bits from each byte: 00 00 02 01 is 2 * 128 + 1 = 257.
    const std::size_t size = std::size_t{tag[6]} << 21 | std::size_t{tag[7]} << 14 | std::size_t{tag[8]} << 7 | tag[9];
    // The tag's size counts neither its header nor the optional footer, so both are added.
    const std::size_t footer = (tag[5] & 0x10) != 0 ? TagHeaderBytes : 0;
    // A tag that claims more than the file holds leaves no audio, and the frame search then finds
    // nothing.
    if (size + footer > bytes.size() - at - TagHeaderBytes) return bytes.size();
    at += TagHeaderBytes + size + footer;
  }
  return at;
}

// Where the audio ends: before an ID3v1 tag at the end.
std::size_t AudioEnd(std::span<const std::uint8_t> bytes) noexcept {
  constexpr std::size_t TagBytes = 128;
  if (bytes.size() >= TagBytes) {
    const auto tag = bytes.last(TagBytes);
    if (tag[0] == 'T' && tag[1] == 'A' && tag[2] == 'G') return bytes.size() - TagBytes;
  }
  return bytes.size();
}

// Backs up over the continuation bytes of a UTF-8 character that cut would split.
std::size_t CharacterStart(std::string_view text, std::size_t cut) noexcept {
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // The cut already falls between two characters.
  if (cut >= text.size() || !continuation(cut)) return cut;
  std::size_t lead = cut;
  while (lead > 0 && cut - lead < 3 && continuation(lead - 1)) --lead;
  if (lead == 0) return cut;
  --lead;
  const auto first = static_cast<unsigned char>(text[lead]);
  const std::size_t length = first >= 0xF0 && first < 0xF8 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  // Goes back to the lead byte when its character reaches past the cut. For "aé" (61 C3 A9) cut at
  // 2, the lead is at 1 and its length 2 exceeds the 1 byte kept, so the result is 1. Bytes that
  // form no such character keep the cut as it is.
  return length > cut - lead && first >= 0xC0 && first < 0xF8 ? lead : cut;
}

std::string TagText(const TagLib::String& text) { return text.to8Bit(true); }

// Reads errno, so it must be called right after the call that failed.
[[noreturn]] void ThrowReadError(const std::string& path) {
  throw TSongFileError(std::system_error(errno, std::generic_category(), "cannot read '" + path + "'").what());
}

}  // namespace

std::optional<TMpegFrame> FindFirstMpegFrame(std::span<const std::uint8_t> bytes) {
  const std::size_t start = SkipId3v2Tags(bytes);
  const std::size_t end = AudioEnd(bytes);
  // Also ends at once when the tags at the start reach past end.
  for (std::size_t at = start; at + FrameHeaderBytes <= end; ++at) {
    const auto kind = DecodeFrameHeader(bytes.subspan(at, end - at));
    if (!kind) continue;
    // A header right where the audio starts is trusted by its place. Elsewhere it needs a
    // neighbour, so a free-format header, whose length is unknown, is not accepted there.
    bool confirmed = at == start;
    if (!confirmed && kind->Length() != 0) {
      const std::size_t next = at + kind->Length();
      // The last frame has no follower; ending exactly where the audio ends confirms it.
      if (next == end) {
        confirmed = true;
      } else if (next < end) {
        const auto following = DecodeFrameHeader(bytes.subspan(next, end - next));
        confirmed = following && following->SameStream(*kind);
      }
    }
    if (confirmed) {
      TMpegFrame frame;
      frame.Offset = at;
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), FrameHeaderBytes, frame.Header.begin());
      return frame;
    }
  }
  return std::nullopt;
}

std::string_view FitText(std::string_view text, std::size_t maxBytes) noexcept {
  if (text.size() <= maxBytes) return text;
  return text.substr(0, CharacterStart(text, maxBytes));
}

TSongFile ReadSongFile(const std::string& path) {
  TSongFile song;
  song.Name = std::filesystem::path(path).filename().string();

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowReadError(path);
  // Closes the descriptor on every way out, including the exceptions below.
  struct TClose {
    int Fd;
    ~TClose() { ::close(Fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) ThrowReadError(path);
  if (!S_ISREG(status.st_mode)) throw TSongFileError("'" + path + "' is not a regular file");
  std::vector<std::uint8_t>& bytes = song.Bytes;
  bytes.resize(static_cast<std::size_t>(status.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    // read may return fewer bytes than asked for, so the loop goes on until the size is reached.
    const ssize_t done = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) ThrowReadError(path);
    // The file has become shorter since fstat; the resize below drops the unread rest.
    if (done == 0) break;
    got += static_cast<std::size_t>(done);
  }
  bytes.resize(got);

  std::tm local{};
  const std::time_t modified = status.st_mtim.tv_sec;
  // tm_year counts from 1900 and tm_mon from 0, hence the additions here and below. A leap second,
  // 60, is stored as 59.
  if (::localtime_r(&modified, &local) == nullptr || local.tm_year + 1900 < 1 || local.tm_year + 1900 > 9999)
    throw TSongFileError("'" + path + "' has a modification time the player cannot hold");
  song.Modified = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                   local.tm_hour,        local.tm_min,     std::min(local.tm_sec, 59), 0};

  const auto frame = FindFirstMpegFrame(bytes);
  if (!frame) throw TSongFileError("'" + path + "' is not an MP3 file: it has no MPEG audio frame");
  song.FirstFrame = *frame;

  // TagLib reads the bytes already in memory: the song is what was read.
  TagLib::ByteVector data(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
  // Declared before file, which reads through it, so that it is destroyed after file.
  TagLib::ByteVectorStream stream(data);
  TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance());
  if (!file.isValid() || file.audioProperties() == nullptr)
    throw TSongFileError("'" + path + "' is not an MP3 file: its audio cannot be read");
  // A negative length would turn into a huge number in the unsigned field, so it becomes 0.
  song.Seconds = static_cast<std::uint32_t>(std::max(file.audioProperties()->lengthInSeconds(), 0));
  if (const TagLib::Tag* tag = file.tag()) {
    song.Title = TagText(tag->title());
    song.Artist = TagText(tag->artist());
  }
  return song;
}

}  // namespace voq::sim
