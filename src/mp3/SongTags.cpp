/*
 * Tries an ID3v2 tag first, through a libmpg123 handle that lives for that one call, and turns to
 * the fixed fields of an ID3v1 tag only when neither artist nor title came out. The two tags are
 * never mixed: an ID3v2 tag with just a title leaves the artist empty. Texts from both get the
 * same trimming.
 */
#include "mp3/SongTags.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "mp3/Mpg123Handle.h"

namespace voq {

namespace {

constexpr std::size_t Id3v1Size = 128;
constexpr std::size_t Id3v1FieldSize = 30;

// The text of a tag, trimmed of the blanks and NULs that pad it.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  const std::size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first);
}

std::string TextOf(const mpg123_string* text) {
  if (text == nullptr || text->p == nullptr || text->fill == 0) return {};
  return Trimmed(std::string(text->p, std::strlen(text->p)));
}

// A field of an ID3v1 tag, Latin-1, as UTF-8.
std::string Latin1Field(std::span<const std::uint8_t> field) {
  std::string text;
  for (const std::uint8_t byte : field) {
    // A NUL ends the field early; whatever follows it in the 30 bytes is ignored.
    if (byte == 0) break;
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {
      // The two UTF-8 bytes carry the upper two and the lower six bits: 0xE9 becomes 0xC3 0xA9.
      text.push_back(static_cast<char>(0xC0 | byte >> 6));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return Trimmed(text);
}

TSongTags Id3v2Tags(std::span<const std::uint8_t> start) {
  TSongTags tags;
  if (start.size() < 10 || std::memcmp(start.data(), "ID3", 3) != 0) return tags;
  const TMpg123Handle handle = NewMpg123Handle("the reading of a song's tags");
  if (mpg123_param(handle.get(), MPG123_FLAGS, MPG123_QUIET | MPG123_IGNORE_INFOFRAME, 0) != MPG123_OK ||
      mpg123_open_feed(handle.get()) != MPG123_OK ||
      mpg123_feed(handle.get(), start.data(), start.size()) != MPG123_OK) {
    // A failure here gives empty tags, so the caller still tries ID3v1; a missing handle throws
    // instead.
    return tags;
  }
  // The library reads the tag on its way to the first frame.
  mpg123_framebyframe_next(handle.get());
  mpg123_id3v1* v1 = nullptr;
  mpg123_id3v2* v2 = nullptr;
  if ((mpg123_meta_check(handle.get()) & MPG123_ID3) != 0 && mpg123_id3(handle.get(), &v1, &v2) == MPG123_OK &&
      v2 != nullptr) {
    // The handle owns v2 and its strings, so the texts are copied out before it is deleted on
    // return.
    tags.Artist = TextOf(v2->artist);
    tags.Title = TextOf(v2->title);
  }
  return tags;
}

}  // namespace

TSongTags ReadSongTags(std::span<const std::uint8_t> start, std::span<const std::uint8_t> end) {
  TSongTags tags = Id3v2Tags(start);
  if (!tags.Empty() || end.size() < Id3v1Size) return tags;
  const std::span<const std::uint8_t> v1 = end.last(Id3v1Size);
  if (std::memcmp(v1.data(), "TAG", 3) != 0) return tags;
  // The title fills bytes 3 to 32 of the tag, the artist 33 to 62.
  tags.Title = Latin1Field(v1.subspan(3, Id3v1FieldSize));
  tags.Artist = Latin1Field(v1.subspan(3 + Id3v1FieldSize, Id3v1FieldSize));
  return tags;
}

}  // namespace voq
