#include "mp3/StreamJoin.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mp3/Mpg123Handle.h"

namespace voq {

namespace {

constexpr std::size_t HeaderBytes = 4;
constexpr std::size_t ChecksumBytes = 2;
constexpr std::int32_t MostBigValues = 288;
// The samples of one granule a channel, the most a granule decodes to.
constexpr std::size_t GranuleSamples = 576;
// Where a Xing/Info header may lie in the first frame's body: after the
// side information (up to 32 bytes, with two more for a checksum).
constexpr std::size_t InfoHeaderReach = 40;
// The first bytes of a frame's main data that must not read as stuffing.
constexpr std::size_t StuffingCheckBytes = 4;
// The first or last bits of a frame's main data, by a join, that must not go
// on alternating as the stuffing next to them does.
constexpr std::int64_t StuffingRunBits = 32;
// Frames of one bit rate on either side of a join, each side with another:
// two streams of constant bit rate, not one.
constexpr std::size_t ConstantRateFrames = 4;

// The fields of a frame header that the side information depends on.
struct THeaderFields {
  int Version = 0;  // 1, 2 or 3 (MPEG-2.5)
  int Layer = 0;
  bool Checksum = false;
  int Channels = 0;
};

std::optional<THeaderFields> HeaderFields(std::span<const std::uint8_t> bytes) {
  const std::optional<TMp3Frame> frame = FrameAt(bytes);
  if (!frame) return std::nullopt;
  return THeaderFields{.Version = frame->Format.Version,
                       .Layer = frame->Format.Layer,
                       .Checksum = (bytes[1] & 1) == 0,
                       .Channels = (bytes[3] >> 6) == 3 ? 1 : 2};
}

std::size_t SideInfoBytes(const THeaderFields& fields) {
  if (fields.Version == 1) return fields.Channels == 1 ? 17 : 32;
  return fields.Channels == 1 ? 9 : 17;
}

// Reads bits from the first one on, most significant first.
class TBitReader {
 public:
  explicit TBitReader(std::span<const std::uint8_t> bytes) : Bytes(bytes) {}
  std::uint32_t Take(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++Position) {
      value = value << 1 | ((Bytes[Position >> 3] >> (7 - (Position & 7))) & 1U);
    }
    return value;
  }

 private:
  std::span<const std::uint8_t> Bytes;
  std::size_t Position = 0;
};

// The bits of the scale factors of one granule and channel of MPEG-1
// (part2), by scalefac_compress, the block type and which groups of bands
// the second granule takes from the first (scfsi).
int Mpeg1ScaleFactorBits(std::uint32_t compress, bool shortBlocks, bool mixed, int granule, std::uint32_t scfsi) {
  static constexpr std::array<std::array<int, 2>, 16> Lengths = {{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {3, 0}, {1, 1},
                                                                  {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}, {3, 1},
                                                                  {3, 2}, {3, 3}, {4, 2}, {4, 3}}};
  const int first = Lengths[compress][0];
  const int second = Lengths[compress][1];
  if (shortBlocks) return mixed ? 17 * first + 18 * second : 18 * first + 18 * second;
  // Long blocks: bands 0-5 and 6-10 of the first length, 11-15 and 16-20 of
  // the second; a group the second granule takes over costs nothing.
  static constexpr std::array<int, 4> Bands = {6, 5, 5, 5};
  int bits = 0;
  for (int group = 0; group < 4; ++group) {
    const bool shared = granule == 1 && ((scfsi >> (3 - group)) & 1U) != 0;
    if (!shared) bits += Bands[static_cast<std::size_t>(group)] * (group < 2 ? first : second);
  }
  return bits;
}

// A frame of a walk across a join, with where its main data lies: in bytes
// of main data counted from the first frame of the walk.
// Whether a window of block type next may follow one of block type
// previous: a start window leads to short ones, short ones end with a stop
// window or go on, and only a long or a stop window is followed by a long
// or a start one.
bool WindowsFollow(std::uint8_t previous, std::uint8_t next) {
  if (previous == 1) return next == 2;
  if (previous == 2) return next == 2 || next == 3;
  return next == 0 || next == 1;
}

struct TWalkedFrame {
  std::int64_t Position = 0;
  std::int32_t Length = 0;
  TLayer3Side Side;
  std::int64_t Slots = 0;       // where its own main data bytes start
  std::int64_t DataStart = 0;   // where its main data starts (Slots - main_data_begin)
  std::int64_t DataEndBits = 0;
};

// Whether bytes are stuffing as LAME writes it: its mark (its name and
// version), then alternating bits.
bool LooksLikeMarkedStuffing(std::span<const std::uint8_t> gap) {
  static constexpr std::string_view Mark = "LAME";
  std::size_t at = 0;
  for (; at < gap.size() && at < Mark.size(); ++at) {
    if (gap[at] != static_cast<std::uint8_t>(Mark[at])) return false;
  }
  for (std::size_t version = 0; at < gap.size() && version < 8; ++at, ++version) {
    const char c = static_cast<char>(gap[at]);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.')) break;
  }
  if (at == gap.size()) return true;
  const std::uint8_t fill = gap[at];
  return (fill == 0xAA || fill == 0x55) && std::all_of(gap.begin() + static_cast<std::ptrdiff_t>(at), gap.end(),
                                                         [&](std::uint8_t byte) { return byte == fill; });
}

// Whether bytes between the main data of two frames are stuffing as
// encoders write it: zeros, or LAME's.
bool LooksLikeStuffing(std::span<const std::uint8_t> gap) {
  return std::all_of(gap.begin(), gap.end(), [](std::uint8_t byte) { return byte == 0; }) ||
         LooksLikeMarkedStuffing(gap);
}

}  // namespace

std::optional<TFrameRun> WalkFrames(std::span<const std::uint8_t> bytes, std::int64_t from) {
  const auto size = static_cast<std::int64_t>(bytes.size());
  if (from < 0 || from + static_cast<std::int64_t>(HeaderBytes) > size) return std::nullopt;
  const std::optional<TMp3Frame> first = FrameAt(bytes.subspan(static_cast<std::size_t>(from)));
  if (!first) return std::nullopt;
  TFrameRun run;
  run.First = from;
  run.WholeEnd = from;
  run.Format = first->Format;
  std::int64_t at = from;
  while (at + static_cast<std::int64_t>(HeaderBytes) <= size) {
    const std::optional<TMp3Frame> frame = FrameAt(bytes.subspan(static_cast<std::size_t>(at)));
    if (!frame || !(frame->Format == run.Format)) break;
    ++run.Frames;
    if (at + frame->Length <= size) run.WholeEnd = at + frame->Length;
    at += frame->Length;
  }
  run.Next = at;
  return run;
}

bool RunsOver(const TFrameRun& run, std::span<const std::uint8_t> bytes) {
  const auto size = static_cast<std::int64_t>(bytes.size());
  if (run.Next >= size) return true;
  return size - run.Next < static_cast<std::int64_t>(HeaderBytes) && bytes[static_cast<std::size_t>(run.Next)] == 0xFF;
}

bool OnlyTagsAndErased(std::span<const std::uint8_t> bytes, std::int64_t from) {
  if (from >= static_cast<std::int64_t>(bytes.size())) return true;
  const std::int64_t end = Mp3TagsAfter(bytes, from);
  return std::all_of(bytes.begin() + end, bytes.end(), [](std::uint8_t byte) { return byte == 0xFF; });
}

std::optional<TFrameRun> FindFrameRun(std::span<const std::uint8_t> bytes, std::int64_t reach) {
  const std::int64_t last = std::min<std::int64_t>(reach, static_cast<std::int64_t>(bytes.size()));
  for (std::int64_t at = 0; at < last; ++at) {
    if (bytes[static_cast<std::size_t>(at)] != 0xFF) continue;
    const std::optional<TFrameRun> run = WalkFrames(bytes, at);
    if (!run) continue;
    if (RunsOver(*run, bytes) && run->Frames >= 2) return run;
    if (run->Frames >= static_cast<std::int64_t>(FramesThatMakeAStream) && OnlyTagsAndErased(bytes, run->Next)) {
      return run;
    }
  }
  return std::nullopt;
}

std::size_t Layer3SideEnd(std::span<const std::uint8_t> header) {
  const std::optional<THeaderFields> fields = HeaderFields(header);
  if (!fields || fields->Layer != 3) return 0;
  return HeaderBytes + (fields->Checksum ? ChecksumBytes : 0) + SideInfoBytes(*fields);
}

std::optional<TLayer3Side> ReadLayer3Side(std::span<const std::uint8_t> frame) {
  const std::size_t sideEnd = Layer3SideEnd(frame);
  if (sideEnd == 0 || frame.size() < sideEnd) return std::nullopt;
  const THeaderFields fields = *HeaderFields(frame);
  const std::optional<TMp3Frame> header = FrameAt(frame);
  TBitReader bits(frame.subspan(sideEnd - SideInfoBytes(fields)));
  const bool mpeg1 = fields.Version == 1;
  TLayer3Side side;
  side.MainDataBegin = static_cast<std::int32_t>(bits.Take(mpeg1 ? 9 : 8));
  bits.Take(mpeg1 ? (fields.Channels == 1 ? 5 : 3) : fields.Channels);  // private bits
  std::uint32_t scfsi[2] = {0, 0};
  if (mpeg1) {
    for (int channel = 0; channel < fields.Channels; ++channel) scfsi[channel] = bits.Take(4);
  }
  const int granules = mpeg1 ? 2 : 1;
  for (int granule = 0; granule < granules; ++granule) {
    for (int channel = 0; channel < fields.Channels; ++channel) {
      const auto part23 = static_cast<std::int32_t>(bits.Take(12));
      const auto bigValues = static_cast<std::int32_t>(bits.Take(9));
      bits.Take(8);  // global_gain
      const std::uint32_t compress = bits.Take(mpeg1 ? 4 : 9);
      bool shortBlocks = false;
      bool mixed = false;
      std::uint32_t blockType = 0;
      if (bits.Take(1) != 0) {  // window switching
        blockType = bits.Take(2);
        mixed = bits.Take(1) != 0;
        bits.Take(10 + 9);  // two table selects, three subblock gains
        if (blockType == 0) return std::nullopt;
        shortBlocks = blockType == 2;
      } else {
        bits.Take(15 + 4 + 3);  // three table selects, the regions' counts
      }
      bits.Take(mpeg1 ? 3 : 2);  // preflag (MPEG-1), scalefac_scale, count1table_select
      if (granule == 0) side.FirstBlockTypes[static_cast<std::size_t>(channel)] = static_cast<std::uint8_t>(blockType);
      side.LastBlockTypes[static_cast<std::size_t>(channel)] = static_cast<std::uint8_t>(blockType);
      if (bigValues > MostBigValues) return std::nullopt;
      if (mpeg1 && part23 < Mpeg1ScaleFactorBits(compress, shortBlocks, mixed, granule, scfsi[channel])) {
        return std::nullopt;
      }
      side.MainDataBits += part23;
    }
  }
  side.SlotBytes = header->Length - static_cast<std::int32_t>(sideEnd);
  if (side.SlotBytes < 0 ||
      static_cast<std::int64_t>(side.MainDataBits) > (std::int64_t{side.SlotBytes} + side.MainDataBegin) * 8) {
    return std::nullopt;
  }
  return side;
}

bool BeginsStream(std::span<const std::uint8_t> bytes) {
  const std::optional<TMp3Frame> frame = FrameAt(bytes);
  if (!frame) return false;
  if (frame->Format.Layer != 3) return true;
  const std::optional<TLayer3Side> side = ReadLayer3Side(bytes);
  return (side && side->MainDataBegin == 0) || IsInfoFrame(bytes);
}

bool IsInfoFrame(std::span<const std::uint8_t> bytes) {
  const std::optional<TMp3Frame> frame = FrameAt(bytes);
  if (!frame) return false;
  const std::size_t body = std::min(bytes.size(), static_cast<std::size_t>(frame->Length));
  const std::string_view start(reinterpret_cast<const char*>(bytes.data()) + HeaderBytes,
                               std::min(body - HeaderBytes, InfoHeaderReach));
  return start.find("Xing") != std::string_view::npos || start.find("Info") != std::string_view::npos;
}

namespace {

std::uint32_t BigEndian32(std::span<const std::uint8_t> bytes, std::size_t from) {
  return static_cast<std::uint32_t>(bytes[from]) << 24 | static_cast<std::uint32_t>(bytes[from + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[from + 2]) << 8 | bytes[from + 3];
}

// Where the Xing/Info header of the frame at the start of bytes starts (after
// the side information); none without one.
std::optional<std::size_t> InfoHeaderAt(std::span<const std::uint8_t> bytes) {
  const std::size_t at = Layer3SideEnd(bytes);
  if (at == 0 || bytes.size() < at + 8) return std::nullopt;
  const std::string_view tag(reinterpret_cast<const char*>(bytes.data()) + at, 4);
  if (tag != "Xing" && tag != "Info") return std::nullopt;
  return at;
}

}  // namespace

std::optional<std::int64_t> InfoStreamBytes(std::span<const std::uint8_t> bytes) {
  // "Xing" or "Info", the flags (frames 1, bytes 2), the frame count when
  // flagged, then the byte count.
  const std::optional<std::size_t> at = InfoHeaderAt(bytes);
  if (!at || bytes.size() < *at + 16) return std::nullopt;
  const std::uint32_t flags = BigEndian32(bytes, *at + 4);
  if ((flags & 2U) == 0) return std::nullopt;
  return BigEndian32(bytes, *at + 8 + ((flags & 1U) != 0 ? 4 : 0));
}

std::uint16_t MusicCrc(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
  static const std::array<std::uint16_t, 256> Table = [] {
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t i = 0; i < table.size(); ++i) {
      std::uint32_t value = i;
      for (int bit = 0; bit < 8; ++bit) value = (value & 1U) != 0 ? (value >> 1) ^ 0xA001U : value >> 1;
      table[i] = static_cast<std::uint16_t>(value);
    }
    return table;
  }();
  for (const std::uint8_t byte : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ Table[(crc ^ byte) & 0xFFU]);
  return crc;
}

std::optional<TMusicCheck> InfoMusicCheck(std::span<const std::uint8_t> bytes) {
  // After the Xing/Info header's fields (the flags say which: frames 1,
  // bytes 2, table of contents 4, quality 8), the encoder's tag: its name
  // and version, ..., at 28 the bytes from the Info frame to the end of the
  // last, at 32 the CRC-16 of the frames after it, at 34 that of the Info
  // frame up to there.
  constexpr std::size_t MusicLengthAt = 28;
  constexpr std::size_t MusicCrcAt = 32;
  constexpr std::size_t TagCrcAt = 34;
  const std::optional<TMp3Frame> frame = FrameAt(bytes);
  const std::optional<std::size_t> at = InfoHeaderAt(bytes);
  if (!frame || !at) return std::nullopt;
  const std::uint32_t flags = BigEndian32(bytes, *at + 4);
  const std::size_t tag = *at + 8 + ((flags & 1U) != 0 ? 4 : 0) + ((flags & 2U) != 0 ? 4 : 0) +
                          ((flags & 4U) != 0 ? 100 : 0) + ((flags & 8U) != 0 ? 4 : 0);
  if (tag + TagCrcAt + 2 > std::min(bytes.size(), static_cast<std::size_t>(frame->Length))) return std::nullopt;
  const auto crcAt = [&](std::size_t from) { return static_cast<std::uint16_t>(bytes[from] << 8 | bytes[from + 1]); };
  if (MusicCrc(0, bytes.first(tag + TagCrcAt)) != crcAt(tag + TagCrcAt)) return std::nullopt;
  const std::uint32_t length = BigEndian32(bytes, tag + MusicLengthAt);
  if (length < static_cast<std::uint32_t>(frame->Length)) return std::nullopt;
  return TMusicCheck{.From = frame->Length, .End = length, .Crc = crcAt(tag + MusicCrcAt)};
}

class TJoinProver::TState {
 public:
  TState() {
    Handle = NewMpg123Handle("the MP3 decoder");
    // No printouts, tags and the Info frame skipped, no frames held back for
    // gapless playback, 16-bit samples at every rate.
    const long flags = MPG123_QUIET | MPG123_SKIP_ID3V2 | MPG123_IGNORE_INFOFRAME;
    if (mpg123_param(Handle.get(), MPG123_FLAGS, flags, 0) != MPG123_OK ||
        mpg123_param(Handle.get(), MPG123_RESYNC_LIMIT, -1, 0) != MPG123_OK ||
        mpg123_format_none(Handle.get()) != MPG123_OK) {
      throw std::runtime_error(std::string("the MP3 decoder could not start: ") + mpg123_strerror(Handle.get()));
    }
    const long* rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i) {
      mpg123_format(Handle.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    }
  }

  TJoinEvidence Prove(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after) {
    const std::optional<TFrameRun> run = FindFrameRun(before, static_cast<std::int64_t>(before.size()));
    if (!run || !RunsOver(*run, before)) return TJoinEvidence::Refuted;
    Joined.assign(before.begin(), before.end());
    Joined.insert(Joined.end(), after.begin(), after.end());
    const auto join = static_cast<std::int64_t>(before.size());
    const std::span<const std::uint8_t> bytes(Joined);
    // The frames on from the run, across the join, as far as they go.
    const std::optional<TFrameRun> across = WalkFrames(bytes, run->First);
    if (!across || across->Frames <= run->Frames) return TJoinEvidence::Refuted;
    // The frames after the join must hold together to the end of after, or
    // to the stream's end.
    if (!RunsOver(*across, bytes) && !OnlyTagsAndErased(bytes, across->Next)) return TJoinEvidence::Refuted;
    if (across->Format.Layer != 3) return TJoinEvidence::Unprovable;
    Walk.clear();
    std::int64_t slots = 0;
    std::size_t first = 0;  // the first frame whose header lies after the join
    for (std::int64_t at = run->First; at < across->Next;) {
      const std::span<const std::uint8_t> frame = bytes.subspan(static_cast<std::size_t>(at));
      const std::optional<TLayer3Side> side = ReadLayer3Side(frame);
      const std::int32_t length = FrameAt(frame)->Length;
      if (!side) {
        // A frame whose side information is cut by the end of after is the
        // last; any other must read.
        if (at + static_cast<std::int64_t>(Layer3SideEnd(frame)) > static_cast<std::int64_t>(bytes.size())) break;
        return TJoinEvidence::Refuted;
      }
      // One stream keeps its channels: mono throughout, or two.
      const bool mono = (frame[3] >> 6) == 3;
      if (!Walk.empty() && mono != ((Joined[static_cast<std::size_t>(Walk.front().Position) + 3] >> 6) == 3)) {
        return TJoinEvidence::Refuted;
      }
      TWalkedFrame walked{.Position = at, .Length = length, .Side = *side, .Slots = slots};
      walked.DataStart = slots - side->MainDataBegin;
      walked.DataEndBits = walked.DataStart * 8 + side->MainDataBits;
      if (!Walk.empty()) {
        const TWalkedFrame& previous = Walk.back();
        // Main data never begins before that of the frame before has ended.
        if (walked.DataStart * 8 < previous.DataEndBits) return TJoinEvidence::Refuted;
      }
      slots += side->SlotBytes;
      if (at < join) first = Walk.size() + 1;
      Walk.push_back(walked);
      at += length;
    }
    if (first == 0 || first >= Walk.size()) return TJoinEvidence::Refuted;
    // A frame with a Xing/Info header after the join starts a stream.
    if (IsInfoFrame(bytes.subspan(static_cast<std::size_t>(Walk[first].Position)))) return TJoinEvidence::Refuted;
    if (first >= ConstantRateFrames && Walk.size() - first >= ConstantRateFrames) {
      const auto rateOf = [&](std::size_t i) { return Joined[static_cast<std::size_t>(Walk[i].Position) + 2] >> 4; };
      const auto constant = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from + 1; i < to; ++i) {
          if (rateOf(i) != rateOf(from)) return false;
        }
        return true;
      };
      if (constant(0, first) && constant(first, Walk.size()) && rateOf(0) != rateOf(first)) {
        return TJoinEvidence::Refuted;
      }
    }
    // Where the join lies in the main data: the bytes of main data before it.
    const TWalkedFrame& over = Walk[first - 1];
    const std::int64_t overSideEnd = over.Position + over.Length - over.Side.SlotBytes;
    const std::int64_t joinData = over.Slots + std::max<std::int64_t>(0, join - overSideEnd);
    // The windows go on across the join as an encoder switches them.
    for (std::size_t channel = 0; channel < 2; ++channel) {
      if (!WindowsFollow(Walk[first - 1].Side.LastBlockTypes[channel], Walk[first].Side.FirstBlockTypes[channel])) {
        return TJoinEvidence::Refuted;
      }
    }
    // Between the main data of two frames, only stuffing, wherever the join
    // puts bytes of its other side there: from the last frame before the
    // join on. And stuffing runs up to the main data it makes room for: main
    // data of a frame after the join that begins, on the join's first side,
    // with more of LAME's stuffing begins inside stuffing of another frame
    // (zeros may begin main data).
    for (std::size_t i = first; i < Walk.size(); ++i) {
      const TWalkedFrame& previous = Walk[i - 1];
      const TWalkedFrame& next = Walk[i];
      const std::int64_t gapStart = (previous.DataEndBits + 7) / 8;
      if (i > first && gapStart >= joinData) break;
      if (!StuffingBetween(gapStart, next.DataStart)) return TJoinEvidence::Refuted;
      if (next.DataStart >= joinData || next.Side.MainDataBits < static_cast<std::int32_t>(8 * StuffingCheckBytes)) {
        continue;
      }
      const std::int64_t checked =
          std::min(next.DataStart + static_cast<std::int64_t>(StuffingCheckBytes), next.Slots + next.Side.SlotBytes);
      if (checked - next.DataStart == static_cast<std::int64_t>(StuffingCheckBytes) &&
          StuffingBetween(next.DataStart, checked, LooksLikeMarkedStuffing)) {
        return TJoinEvidence::Refuted;
      }
    }
    if (!StuffingFollowsOn(first, joinData)) return TJoinEvidence::Refuted;
    // The frames whose main data lies across the join, or on its other side:
    // those the decoder must take whole.
    std::size_t lastCrossing = first - 1;
    for (std::size_t i = first; i < Walk.size() && Walk[i].DataStart < joinData; ++i) lastCrossing = i;
    if (Walk[lastCrossing].Position + Walk[lastCrossing].Length > static_cast<std::int64_t>(bytes.size())) {
      return TJoinEvidence::Refuted;  // the last of them is not whole in the bytes at hand
    }
    return DecodesWhole(first - 1, lastCrossing) ? TJoinEvidence::Proven : TJoinEvidence::Refuted;
  }

 private:
  // Whether libmpg123 decodes frames from to last of the walk (its indexes)
  // without a granule it had to give up: the decoder fills a granule whose
  // Huffman codes run past its part2_3_length, or whose main data is not in
  // its reservoir, with silence. Decoding starts a few frames before from, so
  // that the reservoir of from is in the decoder.
  bool DecodesWhole(std::size_t from, std::size_t last) {
    // The frame that holds the first byte of from's main data, and the one
    // before it, whose reservoir the decoder gives up on.
    std::size_t start = from;
    while (start > 0 && Walk[start].Slots > Walk[from].DataStart) --start;
    if (Walk[start].Slots > Walk[from].DataStart) return false;  // its main data begins before the bytes at hand
    if (start > 0) --start;
    const std::int64_t origin = Walk[start].Position;
    const std::int64_t end = Walk[last].Position + Walk[last].Length;
    // The decoder gives a frame once it sees the header after it: the last
    // frame of a stream gets its own header again.
    if (mpg123_open_feed(Handle.get()) != MPG123_OK ||
        mpg123_feed(Handle.get(), Joined.data() + origin, static_cast<std::size_t>(end - origin)) != MPG123_OK ||
        mpg123_feed(Handle.get(), Joined.data() + Walk[last].Position, HeaderBytes) != MPG123_OK) {
      mpg123_close(Handle.get());
      return false;
    }
    bool whole = true;
    std::size_t decoded = 0;
    for (;;) {
      off_t number = 0;
      unsigned char* audio = nullptr;
      std::size_t bytes = 0;
      const int result = mpg123_decode_frame(Handle.get(), &number, &audio, &bytes);
      if (result == MPG123_NEW_FORMAT) continue;
      if (result != MPG123_OK) break;
      const std::int64_t position = origin + static_cast<std::int64_t>(mpg123_framepos(Handle.get()));
      if (position < Walk[from].Position) continue;
      if (position > Walk[last].Position) break;
      ++decoded;
      long rate = 0;
      int channels = 0;
      int encoding = 0;
      mpg123_getformat(Handle.get(), &rate, &channels, &encoding);
      const std::size_t granule = GranuleSamples * static_cast<std::size_t>(channels) * sizeof(std::int16_t);
      const auto silent = [](unsigned char byte) { return byte == 0; };
      if (bytes < granule || std::all_of(audio + bytes - granule, audio + bytes, silent)) {
        whole = false;
        break;
      }
    }
    mpg123_close(Handle.get());
    return whole && decoded == last - from + 1;
  }

  // Whether the stuffing bits between the main data of the frames of the
  // walk, wherever the bytes at hand hold them, are one stream's: LAME's
  // alternate, 1 and 0, from each stuffing bit to the next through the whole
  // stream (its mark, "LAME" and its version or the first bytes of it, in
  // whole bytes between them); other encoders' are zeros.
  bool StuffingFollowsOn(std::size_t first, std::int64_t joinData) const {
    const TWalkedFrame& end = Walk.back();
    const std::int64_t slotStart = end.Position + end.Length - end.Side.SlotBytes;
    const std::int64_t inBytes = static_cast<std::int64_t>(Joined.size()) - slotStart;
    const std::int64_t atHand = end.Slots + std::clamp<std::int64_t>(inBytes, 0, end.Side.SlotBytes);
    for (const bool alternating : {true, false}) {
      int last = -1;
      bool fits = true;
      for (std::size_t i = 1; i < Walk.size() && fits; ++i) {
        const std::int64_t begin = Walk[i - 1].DataEndBits;
        const std::int64_t stop = Walk[i].DataStart * 8;
        if (begin < 0 || stop > atHand * 8) continue;
        fits = alternating ? AlternatingStuffing(begin, stop, last) : ZeroStuffing(begin, stop);
        if (!fits || !alternating) continue;
        // Main data that the join puts on its other side neither begins nor
        // ends inside stuffing: its first bits going on alternating from
        // the stuffing before, its last bits alternating into that after.
        const TWalkedFrame& previous = Walk[i - 1];
        const TWalkedFrame& next = Walk[i];
        if (i >= first && next.DataStart < joinData && next.Side.MainDataBits >= StuffingRunBits &&
            stop + StuffingRunBits <= atHand * 8 && Alternates(stop, stop + StuffingRunBits, last)) {
          return false;
        }
        if (i - 1 < first && begin > joinData * 8 && previous.Side.MainDataBits >= StuffingRunBits && stop > begin &&
            begin - StuffingRunBits >= 0 && Alternates(begin - StuffingRunBits, begin + 1, -1)) {
          return false;
        }
      }
      if (fits) return true;
    }
    return false;
  }

  // Whether the bits from begin to stop of the main data are LAME's stuffing
  // going on from the stuffing bit last (-1: none yet); last becomes the last
  // of them.
  bool AlternatingStuffing(std::int64_t begin, std::int64_t stop, int& last) const {
    const auto alternate = [&](std::int64_t from, std::int64_t to) {
      for (std::int64_t bit = from; bit < to; ++bit) {
        const int value = BitAt(bit);
        if (value == last) return false;
        last = value;
      }
      return true;
    };
    // The bits to the end of the byte the main data ends in, then whole
    // bytes, which the mark may begin.
    const std::int64_t whole = std::min(stop, (begin + 7) / 8 * 8);
    if (!alternate(begin, whole)) return false;
    static constexpr std::string_view Mark = "LAME";
    std::int64_t at = whole / 8;
    const std::int64_t end = stop / 8;
    std::size_t matched = 0;
    while (at < end && matched < Mark.size() && MainDataByte(at) == static_cast<std::uint8_t>(Mark[matched])) {
      ++at;
      ++matched;
    }
    // The first bytes of the mark, cut by the main data after it.
    if (matched > 0 && matched < Mark.size()) return at == end;
    if (matched == Mark.size()) {
      for (std::size_t version = 0; at < end && version < 8; ++at, ++version) {
        const auto c = static_cast<char>(MainDataByte(at));
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.')) break;
      }
    }
    return alternate(at * 8, stop);
  }

  bool ZeroStuffing(std::int64_t begin, std::int64_t stop) const {
    for (std::int64_t bit = begin; bit < stop; ++bit) {
      if (BitAt(bit) != 0) return false;
    }
    return true;
  }

  // Whether the bits from begin to stop alternate, the first other than last.
  bool Alternates(std::int64_t begin, std::int64_t stop, int last) const {
    for (std::int64_t bit = begin; bit < stop; ++bit) {
      const int value = BitAt(bit);
      if (value == last) return false;
      last = value;
    }
    return true;
  }

  int BitAt(std::int64_t bit) const { return (MainDataByte(bit / 8) >> (7 - bit % 8)) & 1; }

  // Whether the main data from begin to end (bytes counted as in the walk)
  // looks like stuffing (to looksLike).
  bool StuffingBetween(std::int64_t begin, std::int64_t end,
                       bool (*looksLike)(std::span<const std::uint8_t>) = LooksLikeStuffing) {
    Gap.clear();
    for (std::int64_t data = begin; data < end; ++data) Gap.push_back(MainDataByte(data));
    return looksLike(Gap);
  }

  // The byte at a place in the main data of the walk.
  std::uint8_t MainDataByte(std::int64_t data) const {
    auto frame = std::upper_bound(Walk.begin(), Walk.end(), data,
                                  [](std::int64_t at, const TWalkedFrame& each) { return at < each.Slots; });
    --frame;
    const std::int64_t slotStart = frame->Position + frame->Length - frame->Side.SlotBytes;
    return Joined[static_cast<std::size_t>(slotStart + (data - frame->Slots))];
  }

  TMpg123Handle Handle;
  std::vector<std::uint8_t> Gap;
  std::vector<std::uint8_t> Joined;
  std::vector<TWalkedFrame> Walk;
};

TJoinProver::TJoinProver() : State(std::make_unique<TState>()) {}
TJoinProver::~TJoinProver() = default;

TJoinEvidence TJoinProver::Prove(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after) {
  return State->Prove(before, after);
}

}  // namespace voq
