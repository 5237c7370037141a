#include "frontend/SongCopy.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "mp3/DamageText.h"
#include "player/Filesystem.h"

namespace voq {

namespace {

// A copy under way. A failed transfer, a damaged chain or a failed write to
// the file ends it: the bar's line is ended and the failure is reported with
// how far the copy came and what became of the file.
class TSongCopy {
 public:
  TSongCopy(TVoqStream& stream, TLocalFile& file, TProgressBar& bar, std::int32_t songNumber,
            std::string_view fileName, std::int32_t size) noexcept
      : Stream(stream), File(file), Bar(bar), SongNumber(songNumber), FileName(fileName), Size(size) {}

  // Reads the next piece of the song into bytes and writes it to the file;
  // returns the count of bytes copied, above 0.
  std::int32_t CopyPiece(std::span<std::uint8_t> bytes) {
    try {
      const std::int32_t got = Stream.Read(bytes);
      if (got <= 0) throw TStreamError("the song ended before its size was reached");
      File.Write(bytes.first(static_cast<std::size_t>(got)));
      return got;
    } catch (const std::runtime_error& failure) {
      Stop(failure);
    }
  }

  // Puts the copy in place once the player is known to have been there for
  // the pages read since the last keep-alive poll.
  void Complete(const TCommitCopy& commit, const TSongResult& result) {
    try {
      Stream.ConfirmPlayerPresent();
      commit(File, result);
    } catch (const std::runtime_error& failure) {
      Stop(failure);
    }
  }

 private:
  [[noreturn]] void Stop(const std::runtime_error& failure) const {
    Bar.Abandon();
    const std::string hint = SalvageWouldGoOn(failure) ? "; " + std::string(SalvageHint) : "";
    throw std::runtime_error("Song " + std::to_string(SongNumber) + " was not copied completely: " +
                             failure.what() + "; " + AbandonedCopyText() + hint);
  }

  // What the copy left behind.
  std::string AbandonedCopyText() const {
    const std::string name(FileName);
    const std::string copied = "copying stopped after " + std::to_string(File.Written()) + " of " +
                               std::to_string(Size) + " bytes";
    if (File.WritesDirectly()) return copied + ", which stay in '" + name + "'";
    if (File.TargetExisted()) return copied + "; '" + name + "' was left as it was";
    return copied + "; '" + name + "' was not created";
  }

  TVoqStream& Stream;
  TLocalFile& File;
  TProgressBar& Bar;
  std::int32_t SongNumber;
  std::string_view FileName;
  std::int32_t Size;
};

}  // namespace

std::optional<std::string> SongDamage(const TVoqStream& stream, std::int32_t songNumber) {
  const std::uint32_t size = stream.Entry().FileSize;
  std::string damage;
  if (size >= SongSizeLimit) {
    damage = "song " + std::to_string(songNumber) + " claims " + std::to_string(size) +
             " bytes, more than any player holds";
  } else {
    try {
      const auto needed = static_cast<std::int32_t>((size + BlockSize - 1) / BlockSize);
      const std::int32_t blocks = stream.CountBlocks(needed);
      if (blocks < needed) {
        damage = "the song's chain of blocks ends after " + std::to_string(blocks) + " blocks, too short for its " +
                 std::to_string(size) + " bytes";
      }
    } catch (const TFilesystemError& error) {
      damage = WithoutDamagePrefix(error.what());
    }
  }
  if (damage.empty()) return std::nullopt;
  return std::string(DamagePrefix) + damage;
}

bool SalvageWouldGoOn(const std::exception& failure) noexcept {
  const auto* stream = dynamic_cast<const TStreamError*>(&failure);
  return stream != nullptr && SalvageGoesPast(stream->Fault());
}

std::string TSongResult::DamageWords() const {
  if (Whole) return {};
  // A song that is no MP3 has no frames to time its damage by.
  return Damaged.empty() ? std::string("damaged") : DamageText(Damaged);
}

TJson DamagedJson(const TSongResult& result) {
  const auto milliseconds = [](double seconds) { return std::round(seconds * 1000.0) / 1000.0; };
  TJson damaged = TJson::array();
  for (const TMp3Stretch& stretch : result.Damaged) {
    damaged.push_back({{"start_seconds", milliseconds(stretch.Start)}, {"end_seconds", milliseconds(stretch.End)}});
  }
  return damaged;
}

TJson DamageTextJson(const TSongResult& result) {
  return result.Whole ? TJson(nullptr) : TJson(result.DamageWords());
}

TSongResult CopySong(TVoqStream& stream, TLocalFile& file, TProgressBar& bar, std::span<std::uint8_t> buffer,
                     std::int32_t songNumber, std::string_view fileName, bool salvage, const TCommitCopy& commit) {
  // Below 2 GiB, as SongDamage checked.
  const auto size = static_cast<std::int32_t>(stream.Size());
  TSongCopy copy(stream, file, bar, songNumber, fileName, size);
  TMp3Check check;
  bool salvaged = false;
  if (salvage) {
    stream.Salvage([&](std::int64_t begin, std::int64_t end) {
      check.MarkDoubtful(begin, end);
      salvaged = true;
    });
  }
  bar.Start();
  for (std::int32_t remaining = size; remaining > 0;) {
    const std::int32_t piece = std::min(remaining, CopyPieceSize);
    const std::int32_t got = copy.CopyPiece(buffer.first(static_cast<std::size_t>(piece)));
    check.Feed(buffer.first(static_cast<std::size_t>(got)));
    remaining -= got;
    bar.Advance(remaining, size);
  }
  TMp3Report report = check.Finish();
  TSongResult result;
  result.Song = songNumber;
  result.Bytes = size;
  result.Salvaged = salvaged;
  result.Whole = !salvaged && report.Damaged.empty();
  result.Damaged = std::move(report.Damaged);
  copy.Complete(commit, result);
  return result;
}

}  // namespace voq
