#pragma once
// Whether two pieces of bytes are one MP3 stream going on: the frames that
// run over the end of the first, and those at the start of the second, as
// their headers, their side information and their decoding tell it. Made for
// the pieces of a song that flash blocks hold, each a few kilobytes from the
// end of one block and the start of another.
//
// A layer III frame's audio (its main data) need not lie in the frame: its
// side information says where it begins, main_data_begin bytes back in the
// frames before (the bit reservoir), and how many bits each granule and
// channel takes (part2_3_length). Across a true join the main data of each
// frame begins where that of the frame before it ends (or after a few
// stuffing bytes, never before), and every frame decodes whole. Across a
// join of two pieces of other places, the frames on either side describe
// bytes they were not written with: their main data overlaps or runs short,
// and the decoder meets Huffman codes that overrun their granule. The stuffing
// bits between frames' main data go on through a stream too, and seldom
// across a wrong join: an encoder that stuffs with alternating bits keeps
// one phase through the whole stream, one that stuffs with zeros writes
// only zeros.
//
// Layers I and II keep no reservoir: nothing but their headers goes across a
// join, which proves nothing where a frame's length divides the block. Such
// a join is never proven here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "mp3/Mp3Check.h"

namespace voq {

// Frames of one kind in a row in a piece of bytes, each where the one
// before it ends.
struct TFrameRun {
  std::int64_t First = 0;      // the first frame's header
  std::int64_t Frames = 0;     // frames whose headers lie in the bytes
  std::int64_t Next = 0;       // where the frame after the last one starts: past the bytes when it runs over their end
  std::int64_t WholeEnd = 0;   // the end of the last frame that lies whole in the bytes, or First
  TMp3Format Format;
};

// The frames in a row from the header at from, as far as headers of the same
// kind follow each other in bytes; none when no frame header is at from.
std::optional<TFrameRun> WalkFrames(std::span<const std::uint8_t> bytes, std::int64_t from);

// Whether the run's frames go on past the end of bytes: its next frame
// starts there or beyond, or its header is cut by their end.
bool RunsOver(const TFrameRun& run, std::span<const std::uint8_t> bytes);

// The first run of frames that starts in the first reach bytes and either
// runs to the end of bytes (its last frame at or over their end) or holds
// FramesThatMakeAStream frames at least and ends where the bytes after it are
// tags or erased flash (0xFF): a stream's end. None when no such run starts
// there.
std::optional<TFrameRun> FindFrameRun(std::span<const std::uint8_t> bytes, std::int64_t reach);

// Whether bytes from `from` on are only tags that may follow a song's last
// frame (APE, ID3v1) and erased flash (0xFF): the end of a song.
bool OnlyTagsAndErased(std::span<const std::uint8_t> bytes, std::int64_t from);

// What the side information of one layer III frame says.
struct TLayer3Side {
  std::int32_t MainDataBegin = 0;  // bytes back, in the main data of the frames before
  std::int32_t MainDataBits = 0;   // the part2_3_length of every granule and channel
  std::int32_t SlotBytes = 0;      // the frame's bytes after its header, checksum and side information
  // The block type of each channel's window (0 long, 1 start, 2 short, 3
  // stop) in the frame's first granule and in its last.
  std::array<std::uint8_t, 2> FirstBlockTypes{};
  std::array<std::uint8_t, 2> LastBlockTypes{};
};

// The bytes of a frame up to the end of its side information, from its
// header; 0 when header (4 bytes) is no layer III frame header.
std::size_t Layer3SideEnd(std::span<const std::uint8_t> header);

// The side information of the layer III frame whose header starts frame
// (Layer3SideEnd bytes at least); none when it is no layer III frame, or its
// side information breaks its own limits (big_values above 288, a switched
// window of block type 0, part2_3_length shorter than its scale factors, main
// data longer than the bytes it can reach).
std::optional<TLayer3Side> ReadLayer3Side(std::span<const std::uint8_t> frame);

// Whether the frame at the start of bytes begins a stream: a layer III frame
// whose main data begins in itself (main_data_begin 0: no frame came before
// it), or a Xing/Info header; a frame of layer I or II.
bool BeginsStream(std::span<const std::uint8_t> bytes);

// Whether the frame at the start of bytes holds a Xing/Info header (the
// first frame of a stream, which plays nothing).
bool IsInfoFrame(std::span<const std::uint8_t> bytes);

// The bytes of the stream whose first frame starts bytes, from that frame
// to the end of its last, as the frame's Xing/Info header counts them; none
// without such a header or its byte count.
std::optional<std::int64_t> InfoStreamBytes(std::span<const std::uint8_t> bytes);

// What the encoder's tag in a Xing/Info frame says of the frames after it,
// in the bytes from the Info frame's header on.
struct TMusicCheck {
  std::int64_t From = 0;   // the first frame after the Info frame
  std::int64_t End = 0;    // the end of the last frame
  std::uint16_t Crc = 0;   // MusicCrc of the bytes from From to End
};

// The check of the frames after the Xing/Info frame at the start of bytes,
// when the encoder's tag in it holds one whose own CRC agrees; none else.
std::optional<TMusicCheck> InfoMusicCheck(std::span<const std::uint8_t> bytes);

// The CRC-16 (polynomial 0x8005, bits in reverse, from 0) of a song's
// frames, going on from crc over bytes.
std::uint16_t MusicCrc(std::uint16_t crc, std::span<const std::uint8_t> bytes);

enum class TJoinEvidence : std::uint8_t {
  Proven,      // layer III, and every frame across lines up and decodes whole
  Refuted,     // the frames do not go on: their headers, side information, reservoir or decoding disagree
  Unprovable,  // frames without a reservoir (layer I or II, free format): headers alone, no proof
};

// Proves joins with one decoder (libmpg123) kept between them.
class TJoinProver {
 public:
  // Throws std::runtime_error when the library cannot be started.
  TJoinProver();
  ~TJoinProver();
  TJoinProver(const TJoinProver&) = delete;
  TJoinProver& operator=(const TJoinProver&) = delete;

  // Whether after goes on the stream whose frames run to the end of before:
  // before holds the last bytes of one piece (a few kilobytes: the reservoir
  // of its last frames), after the first bytes of the next.
  TJoinEvidence Prove(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after);

 private:
  class TState;
  std::unique_ptr<TState> State;
};

}  // namespace voq
