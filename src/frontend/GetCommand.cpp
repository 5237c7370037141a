#include "frontend/GetCommand.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/CommandLine.h"
#include "frontend/LocalFile.h"
#include "frontend/NoPlayerReport.h"
#include "player/Filesystem.h"
#include "player/FilesystemLayout.h"
#include "player/PlayerConnection.h"
#include "player/SongStream.h"

namespace voq {

namespace {

// The song in memory, before anything is created: refused as damaged when its
// size is 2 GiB or more (no player holds that much; erased flash reads
// 0xFFFFFFFF) or when its chain cannot hold it. Damage beyond the blocks the
// song needs does not stop the copy.
void CheckSongInMemory(const TVoqStream& stream, std::int32_t songNumber, std::string_view fileName) {
  const std::uint32_t size = stream.Entry().FileSize;
  std::string damage;
  if (size >= 0x80000000U) {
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
  if (!damage.empty()) {
    throw TFilesystemError("Song " + std::to_string(songNumber) + " cannot be copied: " +
                           std::string(DamagePrefix) + damage + "; '" + std::string(fileName) +
                           "' was not touched");
  }
}

// What a copy that stopped left behind, for its error line.
std::string AbandonedCopyText(const TLocalFile& file, const std::string& name, std::int32_t size) {
  const std::string copied = "copying stopped after " + std::to_string(file.Written()) + " of " +
                             std::to_string(size) + " bytes";
  if (file.WritesDirectly()) return copied + ", which stay in '" + name + "'";
  if (file.TargetExisted()) return copied + "; '" + name + "' was left as it was";
  return copied + "; '" + name + "' was not created";
}

}  // namespace

int RunGetCommand(TConsole& console, TConsole& errors, TVoqLink& link, std::int32_t songNumber,
                  std::string_view fileName) {
  if (!ConnectToPlayer(link)) return ReportNoPlayer(errors);
  console.WriteLine("Downloading filesystem information ...");
  auto filesystem = std::make_unique<TVoqFilesystem>(link);
  if (filesystem->GetFileEntry(songNumber).FileId == EmptySlotId) {
    console.WriteLine("No such song on player");
    console.WriteLine("");
    return StatusFailure;
  }
  auto stream = std::make_unique<TVoqStream>(link, *filesystem, songNumber);
  CheckSongInMemory(*stream, songNumber, fileName);
  const std::string name(fileName);
  std::optional<TLocalFile> file = TLocalFile::Create(name);
  if (!file) {
    stream.reset();
    filesystem.reset();
    console.WriteLine("Could not create file '" + name + "'");
    return StatusFailure;
  }
  std::vector<std::uint8_t> buffer(CopyPieceSize);
  // Below 2 GiB, as checked above.
  const auto size = static_cast<std::int32_t>(stream->Size());
  std::int32_t remaining = size;

  console.Write("Downloading file: ");
  console.Write("|" + std::string(ProgressBarWidth, ' ') + "|");
  console.Write(std::string(ProgressBarWidth + 1, '\b'));
  int cells = 0;

  // A failed transfer, a damaged chain or a failed write to the file ends the
  // copy: the bar's line is ended and the failure is reported with how far
  // the copy came and what became of the file.
  const auto copyStep = [&](auto&& step) {
    try {
      step();
    } catch (const std::runtime_error& failure) {
      console.WriteLine("");
      throw std::runtime_error("Song " + std::to_string(songNumber) + " was not copied completely: " +
                               failure.what() + "; " + AbandonedCopyText(*file, name, size));
    }
  };
  while (remaining > 0) {
    const std::int32_t piece = std::min(remaining, CopyPieceSize);
    copyStep([&] {
      const auto bytes = std::span(buffer).first(static_cast<std::size_t>(piece));
      const std::int32_t got = stream->Read(bytes);
      if (got <= 0) throw TStreamError("the song ended before its size was reached");
      file->Write(bytes.first(static_cast<std::size_t>(got)));
      remaining -= got;
    });
    const auto target =
        static_cast<int>((1.0 - static_cast<double>(remaining) / static_cast<double>(size)) * ProgressBarWidth);
    for (; cells < target; ++cells) console.Write("=");
  }
  // Pages read since the last keep-alive poll count only once the player
  // is known to have been there for them.
  copyStep([&] { stream->ConfirmPlayerPresent(); });
  copyStep([&] { file->Commit(); });
  console.Write("|");
  const std::string back(ProgressBarWidth + 2, '\b');
  console.WriteLine(back + std::string(ProgressBarWidth + 2, ' ') + back + "Completed");
  return StatusSuccess;
}

}  // namespace voq
