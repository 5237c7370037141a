#pragma once
// The artist and the title a song's tags give: its ID3v2 tag at the start
// (read by libmpg123, every version and text encoding), else its ID3v1 tag
// at the end (Latin-1).

#include <cstdint>
#include <span>
#include <string>

namespace voq {

struct TSongTags {
  std::string Artist;  // UTF-8; empty when no tag gives it
  std::string Title;
  bool Empty() const noexcept { return Artist.empty() && Title.empty(); }
};

// The tags of a song whose first bytes are start (an ID3v2 tag there is
// read when start holds it whole) and whose last bytes are end (128 at
// least for its ID3v1 tag). Throws std::runtime_error when the library
// cannot be started.
TSongTags ReadSongTags(std::span<const std::uint8_t> start, std::span<const std::uint8_t> end);

}  // namespace voq
