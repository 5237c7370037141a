#pragma once
// What `voqsim mkimage` takes from an MP3 file for the player's song table:
// the file's bytes, its name and modification time, title and artist from
// its ID3 tags, its first MPEG audio frame header and its duration.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "player/Timestamp.h"

namespace voq::sim {

// A file that cannot be a song: unreadable, not a regular file, not MP3.
class TSongFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TMpegFrame {
  std::size_t Offset = 0;                  // of the header in the file
  std::array<std::uint8_t, 4> Header{};    // the four header bytes as stored
};

// The first MPEG audio frame of an MP3 file: after the ID3v2 tags at the
// start, the first four bytes that form a valid frame header (frame sync;
// version, layer, bit rate, sample rate and emphasis each an allowed value).
// A header right where the audio starts is taken as it is; one found further
// on only when a header of the same kind follows where its frame length says,
// or the audio ends exactly there, so that stray 0xFF bytes are not taken for
// a frame. None: the bytes are no MP3 file.
std::optional<TMpegFrame> FindFirstMpegFrame(std::span<const std::uint8_t> bytes);

// The longest start of text of at most maxBytes bytes that does not cut a
// UTF-8 character in two (bytes that are no UTF-8 are cut anywhere).
std::string_view FitText(std::string_view text, std::size_t maxBytes) noexcept;

struct TSongFile {
  std::string Name;    // the path's last component
  std::string Title;   // UTF-8; empty when the file has no title tag
  std::string Artist;  // UTF-8; empty when the file has no artist tag
  TDateTime Modified;  // the file's modification time, local time
  TMpegFrame FirstFrame;
  std::uint32_t Seconds = 0;
  std::vector<std::uint8_t> Bytes;
};

// Reads an MP3 file whole. Tags and duration are read with TagLib. Throws
// TSongFileError.
TSongFile ReadSongFile(const std::string& path);

}  // namespace voq::sim
