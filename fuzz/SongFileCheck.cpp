#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "CheckSupport.h"
#include "FuzzChecks.h"
#include "MakeImage.h"
#include "SongFile.h"
#include "player/FilesystemLayout.h"

namespace voq::fuzz {

namespace {

// The length of the well-formed UTF-8 character at the start of text, or 0.
std::size_t CharacterLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

bool IsUtf8(std::string_view text) { return IsCharacterBoundary(text, 0).has_value(); }

// The longest start of text of at most maxBytes bytes that ends between two
// characters; text must be UTF-8.
std::size_t LongestFit(std::string_view text, std::size_t maxBytes) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t next = at + CharacterLength(text.substr(at));
    if (next > maxBytes) break;
    at = next;
  }
  return at;
}

// A text cut to maxBytes: a start of text at a character boundary, as long
// as it can be. Texts that are no UTF-8 only have to be a start of at most
// maxBytes bytes.
TFinding CheckCut(std::string_view text, std::size_t maxBytes, std::string_view cut, const std::string& what) {
  if (cut.size() > maxBytes || text.substr(0, cut.size()) != cut)
    return what + " is no start of the text of at most " + std::to_string(maxBytes) + " bytes";
  if (IsUtf8(text) && cut.size() != LongestFit(text, maxBytes))
    return what + " is cut at byte " + std::to_string(cut.size()) + ", not at byte " +
           std::to_string(LongestFit(text, maxBytes));
  return std::nullopt;
}

// A text field of the song table: the text cut to the field as CheckCut
// wants it, then NUL bytes to the field's end. Only texts that are UTF-8 (as
// the tags give them) are checked.
template <std::size_t N>
TFinding CheckField(const std::array<char, N>& field, std::string_view text, const std::string& what) {
  if (!IsUtf8(text)) return std::nullopt;
  std::string expected(text.substr(0, LongestFit(text, N)));
  expected.resize(N, '\0');
  if (std::string_view(field.data(), N) != expected) return what + " is not its tag's text cut to " + std::to_string(N) + " bytes";
  return std::nullopt;
}

}  // namespace

std::optional<bool> IsCharacterBoundary(std::string_view text, std::size_t at) {
  bool boundary = at == 0;
  for (std::size_t position = 0; position < text.size();) {
    const std::size_t length = CharacterLength(text.substr(position));
    if (length == 0) return std::nullopt;
    position += length;
    if (position == at) boundary = true;
  }
  return boundary;
}

TFinding CheckSongFile(std::span<const std::uint8_t> input, const std::filesystem::path& directory) {
  if (const auto frame = sim::FindFirstMpegFrame(input)) {
    if (frame->Offset > input.size() || input.size() - frame->Offset < frame->Header.size())
      return "the first frame lies outside the bytes";
    if (!std::equal(frame->Header.begin(), frame->Header.end(), input.begin() + static_cast<std::ptrdiff_t>(frame->Offset)))
      return "the first frame's header is not the bytes at its offset";
    if (frame->Header[0] != 0xFF || (frame->Header[1] & 0xE0) != 0xE0) return "the first frame has no frame sync";
  }

  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  const std::size_t maxBytes = input.empty() ? 0 : input[0] % 64;
  if (TFinding finding = CheckCut(text, maxBytes, sim::FitText(text, maxBytes), "the text")) return finding;

  const std::filesystem::path path = directory / "song.mp3";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  sim::TSongFile song;
  try {
    song = sim::ReadSongFile(path.string());
  } catch (const sim::TSongFileError&) {
    return std::nullopt;  // no MP3 file, and said so
  } catch (...) {
    return "reading the song: " + DescribeCurrentException();
  }
  if (song.Bytes.size() != input.size()) return "the song's bytes are not the file's";
  if (song.FirstFrame.Offset + song.FirstFrame.Header.size() > song.Bytes.size())
    return "the song's first frame lies outside its bytes";
  const TFileEntry entry = sim::SongEntry(song, 1, 1);
  if (TFinding finding = CheckField(entry.Title, song.Title, "the title")) return finding;
  if (TFinding finding = CheckField(entry.Artist, song.Artist, "the artist")) return finding;
  if (entry.FileSize != input.size()) return "the entry's size is not the file's";
  return std::nullopt;
}

}  // namespace voq::fuzz
