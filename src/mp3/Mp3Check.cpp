#include "mp3/Mp3Check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "mp3/Mpg123Handle.h"

namespace voq {

namespace {

// The tags that may follow the last frame: an APE tag (its footer last),
// then an ID3v1 tag.
constexpr std::size_t Id3v1Size = 128;
constexpr std::size_t ApeFooterSize = 32;
// The last bytes kept: the tags' ends, or the header of a last frame cut
// short (no frame a header can announce is longer: MPEG-2.5 layer II at
// 160 kbit/s and 8 kHz).
constexpr std::size_t TailSize = 2880;
constexpr std::size_t Id3v2HeaderSize = 10;

// Where a Xing/Info header may lie in the first frame's body: after the
// side information (up to 32 bytes, with two more for a checksum).
constexpr std::size_t InfoHeaderReach = 40;

std::uint32_t LittleEndian32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// A frame the library found.
struct TFrame {
  std::int64_t Position = 0;  // of its header
  std::int64_t End = 0;
  TMp3Format Format;
  std::int32_t BitRate = 0;  // kbit/s
  bool Info = false;         // it holds a Xing/Info header
};

}  // namespace

class TMp3Check::TState {
 public:
  TState() { Open(); }

  std::function<void(const TMp3Frame&)> Observe;

  void Feed(std::span<const std::uint8_t> bytes) {
    KeepHeadAndTail(bytes);
    Fed += static_cast<std::int64_t>(bytes.size());
    if (mpg123_feed(Handle.get(), bytes.data(), bytes.size()) != MPG123_OK) {
      throw std::runtime_error("the MP3 check could not take the song's bytes");
    }
    Walk();
  }

  void MarkDoubtful(std::int64_t begin, std::int64_t end) {
    if (end <= begin) return;
    if (!Doubtful.empty() && begin <= Doubtful.back().second) {
      Doubtful.back().second = std::max(Doubtful.back().second, end);
    } else {
      Doubtful.emplace_back(begin, end);
    }
  }

  TMp3Report Finish() {
    TMp3Report report;
    if (!Confirmed) return report;
    report.IsMp3 = true;
    report.Format = Format;
    report.Frames = LastIndex + 1 - InfoOffset;
    report.AudioEnd = Expected;
    const std::int64_t tagsStart = TagsStart();
    report.TagsEnd = tagsStart == Expected ? Fed : Expected;
    if (Expected < tagsStart && !LastFrameCutShort(tagsStart)) {
      // Bytes after the last whole frame that are no tags: the frames there broke.
      Damaged.push_back({TimeOf(LastIndex), TimeOf(LastIndex + 1 + FramesIn(tagsStart - Expected))});
    }
    // Doubtful bytes after the last frame (in the tags) still make the song not whole.
    if (!Doubtful.empty()) Damaged.push_back({TimeOf(LastIndex + 1), TimeOf(LastIndex + 1)});
    report.Damaged = std::move(Damaged);
    return report;
  }

 private:
  void Open() {
    Handle = NewMpg123Handle("the MP3 check");
    // No printouts, the ID3v2 tag skipped and not parsed, the Info frame
    // handed over as a frame like the others, no frames held back for
    // gapless playback, and no limit to the bytes skipped to the next frame.
    const long flags = MPG123_QUIET | MPG123_SKIP_ID3V2 | MPG123_IGNORE_INFOFRAME;
    if (mpg123_param(Handle.get(), MPG123_FLAGS, flags, 0) != MPG123_OK ||
        mpg123_param(Handle.get(), MPG123_RESYNC_LIMIT, -1, 0) != MPG123_OK ||
        mpg123_open_feed(Handle.get()) != MPG123_OK) {
      throw std::runtime_error(std::string("the MP3 check could not start: ") + mpg123_strerror(Handle.get()));
    }
  }

  void KeepHeadAndTail(std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; HeadCount < Head.size() && i < bytes.size(); ++i) Head[HeadCount++] = bytes[i];
    if (HeadCount == Head.size() && !AudioStartKnown) {
      AudioStartKnown = true;
      AudioStart = Id3v2TagEnd(Head);
    }
    if (bytes.size() >= TailSize) {
      std::copy(bytes.end() - TailSize, bytes.end(), Tail.begin());
    } else {
      std::copy(Tail.begin() + static_cast<std::ptrdiff_t>(bytes.size()), Tail.end(), Tail.begin());
      std::copy(bytes.begin(), bytes.end(), Tail.end() - static_cast<std::ptrdiff_t>(bytes.size()));
    }
  }

  // Whether the bytes from the last whole frame's end to end are the start
  // of one more frame of the stream that the song's end cuts short: what a
  // player keeps of a file that was itself cut, which plays to its last
  // whole frame.
  bool LastFrameCutShort(std::int64_t end) const {
    const std::int64_t left = end - Expected;
    if (left <= 0 || Expected < Fed - static_cast<std::int64_t>(TailSize)) return false;
    const std::uint8_t* at = Tail.data() + (Expected - (Fed - static_cast<std::int64_t>(TailSize)));
    if (left < 4) return at[0] == 0xFF;
    const std::optional<TMp3Frame> frame = FrameAt(std::span(at, 4));
    return frame && frame->Format == Format && frame->Length > left;
  }

  // Where the tags after the last frame start: the end of the song without them.
  std::int64_t TagsStart() const {
    const auto tailHeld = static_cast<std::int64_t>(std::min<std::size_t>(TailSize, static_cast<std::size_t>(Fed)));
    const std::uint8_t* tailStart = Tail.data() + TailSize - static_cast<std::size_t>(tailHeld);
    std::int64_t end = Fed;
    auto at = [&](std::int64_t position) { return tailStart + (position - (Fed - tailHeld)); };
    if (end - static_cast<std::int64_t>(Id3v1Size) >= std::max(Expected, Fed - tailHeld) &&
        std::memcmp(at(end - static_cast<std::int64_t>(Id3v1Size)), "TAG", 3) == 0) {
      end -= static_cast<std::int64_t>(Id3v1Size);
    }
    const std::int64_t footer = end - static_cast<std::int64_t>(ApeFooterSize);
    if (footer >= std::max(Expected, Fed - tailHeld) && std::memcmp(at(footer), "APETAGEX", 8) == 0) {
      const std::uint32_t size = LittleEndian32(at(footer) + 12);   // items and footer
      const std::uint32_t flags = LittleEndian32(at(footer) + 20);
      const std::int64_t start = end - size - ((flags & 0x80000000U) != 0 ? std::int64_t{ApeFooterSize} : 0);
      if (start >= Expected) end = start;
    }
    return end;
  }

  void Walk() {
    for (;;) {
      const int result = mpg123_framebyframe_next(Handle.get());
      if (result == MPG123_NEED_MORE) return;
      if (result == MPG123_OK || result == MPG123_NEW_FORMAT) {
        Take(CurrentFrame());
        continue;
      }
      // The library gave up on the stream: what it still held counts as
      // broken, and the walk starts again with the bytes that follow.
      Base = Fed;
      Open();
      return;
    }
  }

  TFrame CurrentFrame() {
    mpg123_frameinfo2 info{};
    mpg123_info2(Handle.get(), &info);
    TFrame frame;
    frame.Position = Base + static_cast<std::int64_t>(mpg123_framepos(Handle.get()));
    frame.End = frame.Position + info.framesize;
    frame.Format = {.Version = info.version + 1, .Layer = info.layer,
                    .Rate = static_cast<std::int32_t>(info.rate), .Samples = mpg123_spf(Handle.get())};
    frame.BitRate = info.bitrate;
    if (!Confirmed && Run.empty()) {
      unsigned char* body = nullptr;
      std::size_t bodyBytes = 0;
      if (mpg123_framedata(Handle.get(), nullptr, &body, &bodyBytes) == MPG123_OK && body != nullptr) {
        const std::string_view start(reinterpret_cast<const char*>(body), std::min(bodyBytes, InfoHeaderReach));
        frame.Info = start.find("Xing") != std::string_view::npos || start.find("Info") != std::string_view::npos;
      }
    }
    return frame;
  }

  void Take(const TFrame& frame) {
    if (Observe) {
      Observe({.Position = frame.Position, .Length = static_cast<std::int32_t>(frame.End - frame.Position),
               .Format = frame.Format});
    }
    if (Confirmed) {
      Accept(frame);
      return;
    }
    // Frames in a row, the same kind, make the stream.
    if (!Run.empty() && (frame.Position != Run.back().End || !(frame.Format == Run.back().Format))) Run.clear();
    Run.push_back(frame);
    if (Run.size() < FramesThatMakeAStream) return;
    Confirmed = true;
    Format = frame.Format;
    Expected = std::min(AudioStart, Run.front().Position);
    InfoOffset = Run.front().Info && Run.front().Position == Expected ? 1 : 0;
    for (const TFrame& held : Run) Accept(held);
    Run.clear();
  }

  void Accept(const TFrame& frame) {
    if (!(frame.Format == Format) || frame.Position < Expected) return;  // no frame of this stream
    std::int64_t index = LastIndex + 1;
    if (frame.Position > Expected) {
      index += FramesIn(frame.Position - Expected);
      Damaged.push_back({TimeOf(LastIndex), TimeOf(index)});
    }
    while (!Doubtful.empty() && Doubtful.front().second <= frame.Position) Doubtful.pop_front();
    if (!Doubtful.empty() && Doubtful.front().first < frame.End) Damaged.push_back({TimeOf(index), TimeOf(index + 1)});
    WatchBitRate(frame, index);
    LastIndex = index;
    Expected = frame.End;
    GoodBytes += frame.End - frame.Position;
    ++GoodFrames;
  }

  // A wrong bit in a frame header's bit rate can make the frame a whole
  // number of frames long, so that the next header still follows it: in a
  // stream of one bit rate, a single frame of another one between frames of
  // that rate is such a header.
  void WatchBitRate(const TFrame& frame, std::int64_t index) {
    // The Info frame's bit rate is its own, whatever the stream's.
    if (!ConstantRate || (InfoOffset == 1 && index == 0)) return;
    if (ConstantRate == -1 || frame.BitRate == ConstantRate) {
      if (OddFrame && frame.BitRate == ConstantRate && index == *OddFrame + 1) {
        Damaged.push_back({TimeOf(*OddFrame), TimeOf(index)});
      }
      ConstantRate = frame.BitRate;
      OddFrame.reset();
    } else if (!OddFrame) {
      OddFrame = index;
    } else {
      ConstantRate = 0;  // the rate varies: a stream of variable bit rate
      OddFrame.reset();
    }
  }

  // The frames that bytes of the stream would hold, by the frames so far.
  std::int64_t FramesIn(std::int64_t bytes) const {
    const double mean = GoodFrames > 0 ? static_cast<double>(GoodBytes) / static_cast<double>(GoodFrames) : 1.0;
    return std::llround(static_cast<double>(bytes) / mean);
  }

  // When frame index starts playing.
  double TimeOf(std::int64_t index) const {
    const std::int64_t played = std::max<std::int64_t>(index - InfoOffset, 0);
    return static_cast<double>(played) * Format.Samples / std::max(Format.Rate, 1);
  }

  TMpg123Handle Handle;
  std::int64_t Fed = 0;
  std::int64_t Base = 0;  // the bytes fed before the library's stream started
  std::array<std::uint8_t, Id3v2HeaderSize> Head{};
  std::size_t HeadCount = 0;
  bool AudioStartKnown = false;
  std::int64_t AudioStart = 0;
  std::array<std::uint8_t, TailSize> Tail{};

  std::vector<TFrame> Run;  // frames in a row before the stream is known
  bool Confirmed = false;
  TMp3Format Format;
  std::int64_t InfoOffset = 0;  // 1 when the first frame is the Info frame, which plays nothing
  std::int64_t Expected = 0;    // where the next frame must start
  std::int64_t LastIndex = -1;  // of the last whole frame
  std::int64_t GoodBytes = 0;
  std::int64_t GoodFrames = 0;
  std::int32_t ConstantRate = -1;        // the bit rate of every frame so far; -1 before the first, 0 when it varies
  std::optional<std::int64_t> OddFrame;  // the index of a single frame of another rate
  std::deque<std::pair<std::int64_t, std::int64_t>> Doubtful;
  std::vector<TMp3Stretch> Damaged;
};

TMp3Check::TMp3Check() : State(std::make_unique<TState>()) {}
TMp3Check::~TMp3Check() = default;

void TMp3Check::Feed(std::span<const std::uint8_t> bytes) { State->Feed(bytes); }
void TMp3Check::MarkDoubtful(std::int64_t begin, std::int64_t end) { State->MarkDoubtful(begin, end); }
TMp3Report TMp3Check::Finish() { return State->Finish(); }
void TMp3Check::ObserveFrames(std::function<void(const TMp3Frame&)> observe) { State->Observe = std::move(observe); }

std::vector<TMp3Frame> FindFrames(std::span<const std::uint8_t> bytes) {
  std::vector<TMp3Frame> frames;
  TMp3Check check;
  check.ObserveFrames([&](const TMp3Frame& frame) { frames.push_back(frame); });
  check.Feed(bytes);
  return frames;
}

std::int64_t Id3v2TagEnd(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < Id3v2HeaderSize || bytes[0] != 'I' || bytes[1] != 'D' || bytes[2] != '3') return 0;
  std::int64_t size = 0;
  for (std::size_t i = 6; i < Id3v2HeaderSize; ++i) {
    if ((bytes[i] & 0x80) != 0) return 0;
    size = size << 7 | bytes[i];
  }
  const bool footer = (bytes[5] & 0x10) != 0;
  return static_cast<std::int64_t>(Id3v2HeaderSize) * (footer ? 2 : 1) + size;
}

std::int64_t Mp3TagsAfter(std::span<const std::uint8_t> bytes, std::int64_t from) {
  const auto size = static_cast<std::int64_t>(bytes.size());
  auto at = [&](std::int64_t position, std::string_view text) {
    return position >= 0 && position + static_cast<std::int64_t>(text.size()) <= size &&
           std::memcmp(bytes.data() + position, text.data(), text.size()) == 0;
  };
  std::int64_t end = from;
  if (at(end, "APETAGEX") && end + 16 <= size) {
    end += static_cast<std::int64_t>(ApeFooterSize) + LittleEndian32(bytes.data() + end + 12);
  }
  if (at(end, "TAG")) end += static_cast<std::int64_t>(Id3v1Size);
  return std::min(end, size);
}

std::optional<TMp3Frame> FrameAt(std::span<const std::uint8_t> header) {
  // The bit rates (kbit/s) of bit rate indexes 1 to 14: MPEG-1 layers I,
  // II and III, then MPEG-2 and 2.5 layer I, and layers II and III.
  static constexpr std::array<std::array<std::int32_t, 14>, 5> Rates = {{
      {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
      {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
      {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
      {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
      {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
  }};
  static constexpr std::array<std::int32_t, 3> Mpeg1Rates = {44100, 48000, 32000};
  if (header.size() < 4 || header[0] != 0xFF || (header[1] & 0xE0) != 0xE0) return std::nullopt;
  const int versionBits = header[1] >> 3 & 3;
  const int layerBits = header[1] >> 1 & 3;
  const int rateIndex = header[2] >> 4;
  const int sampleIndex = header[2] >> 2 & 3;
  if (versionBits == 1 || layerBits == 0 || rateIndex == 0 || rateIndex == 15 || sampleIndex == 3) return std::nullopt;
  const int version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 3;
  const int layer = 4 - layerBits;
  const std::size_t table = version == 1 ? static_cast<std::size_t>(layer - 1) : layer == 1 ? 3 : 4;
  const std::int32_t bitRate = Rates[table][static_cast<std::size_t>(rateIndex - 1)] * 1000;
  const std::int32_t rate = Mpeg1Rates[static_cast<std::size_t>(sampleIndex)] >> (version - 1);
  const std::int32_t padding = header[2] >> 1 & 1;
  TMp3Frame frame;
  frame.Format = {.Version = version, .Layer = layer, .Rate = rate,
                  .Samples = layer == 1 ? 384 : (layer == 3 && version != 1) ? 576 : 1152};
  if (layer == 1) {
    frame.Length = (12 * bitRate / rate + padding) * 4;
  } else {
    frame.Length = frame.Format.Samples / 8 * bitRate / rate + padding;
  }
  return frame;
}

}  // namespace voq
