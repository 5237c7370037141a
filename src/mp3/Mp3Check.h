#pragma once
// The check of a song as MP3, fed its bytes in order as they are written:
// it walks the song frame by frame (libmpg123's frame-by-frame reading, no
// decoding) and finds the stretches where the frames break. An ID3v2 tag at
// the start, ID3v1 and APE tags at the end and a Xing/Info header are part
// of a whole song. Its memory does not grow with the song: the library
// keeps only the bytes of the frame it stands on.
//
// What it sees: a frame that is not where the one before it ends (a wrong
// byte in a frame header, missing or foreign bytes between frames), a frame
// of another version, layer or sample rate, bytes after the last frame
// that are no tags. What it cannot see: a wrong byte in a frame's audio
// data, whose header still leads to the next frame.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace voq {

// Frames in a row, each where the one before it ends and of one kind, that
// make an MP3 stream: fewer could be bytes of another file that look like a
// frame header by chance.
inline constexpr std::size_t FramesThatMakeAStream = 3;

// A stretch of a song's time, in seconds from its start.
struct TMp3Stretch {
  double Start = 0;
  double End = 0;
  bool operator==(const TMp3Stretch&) const = default;
};

// The kind of stream the frames are: what must stay the same from frame to
// frame of one song.
struct TMp3Format {
  int Version = 0;           // 1 (MPEG-1), 2 (MPEG-2), 3 (MPEG-2.5)
  int Layer = 0;             // 1 to 3
  std::int32_t Rate = 0;     // samples a second
  std::int32_t Samples = 0;  // samples a frame
  bool operator==(const TMp3Format&) const = default;
};

// One frame the library found.
struct TMp3Frame {
  std::int64_t Position = 0;  // of its header, in the bytes fed
  std::int32_t Length = 0;    // header included
  TMp3Format Format;
};

// What the check found.
struct TMp3Report {
  bool IsMp3 = false;                 // an MP3 stream was found at all
  std::vector<TMp3Stretch> Damaged;   // where the frames break, in order; empty for a whole song
  TMp3Format Format;                  // the stream's, when IsMp3
  std::int64_t Frames = 0;            // whole frames found
  std::int64_t AudioEnd = 0;          // the byte after the last whole frame
  std::int64_t TagsEnd = 0;           // the byte after the tags that follow the last frame, or AudioEnd
};

class TMp3Check {
 public:
  // Throws std::runtime_error when the library cannot be started.
  TMp3Check();
  ~TMp3Check();
  TMp3Check(const TMp3Check&) = delete;
  TMp3Check& operator=(const TMp3Check&) = delete;

  // The next bytes of the song.
  void Feed(std::span<const std::uint8_t> bytes);
  // Bytes begin to end of the song are not known to be the stored ones (a
  // page that was not read, or whose reads did not agree): the frames they
  // touch count as damaged. Called before those bytes are fed.
  void MarkDoubtful(std::int64_t begin, std::int64_t end);
  // Ends the song; what was found.
  TMp3Report Finish();
  // Tells observe of every frame the library finds from now on, in order,
  // whether or not it belongs to the song's stream.
  void ObserveFrames(std::function<void(const TMp3Frame&)> observe);

 private:
  class TState;
  std::unique_ptr<TState> State;
};

// The frames the library finds in bytes, in order (those of a stream and any
// that bytes of other data make up by chance).
std::vector<TMp3Frame> FindFrames(std::span<const std::uint8_t> bytes);

// Where an ID3v2 tag at the start of bytes (10 bytes at least) ends, its
// footer included; 0 without one.
std::int64_t Id3v2TagEnd(std::span<const std::uint8_t> bytes);

// Where the tags that may follow a song's last frame (at from in bytes) end:
// an APE tag that starts with its header, then an ID3v1 tag; from when
// there are none.
std::int64_t Mp3TagsAfter(std::span<const std::uint8_t> bytes, std::int64_t from);

// The frame whose header starts header (4 bytes at least): its length and
// kind, read from the header alone, as for a frame that runs on past the
// bytes at hand. None when they are no frame header (or a free-format one).
std::optional<TMp3Frame> FrameAt(std::span<const std::uint8_t> header);

}  // namespace voq
