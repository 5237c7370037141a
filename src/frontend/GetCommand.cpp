/*
 * Copies one song to a local file in a fixed order: connect, read the filesystem, check the slot
 * and the song, and only then create the file. CopySong fills the file and Commit puts it in
 * place. The result goes into the JSON document and decides the exit status.
 */
#include "frontend/GetCommand.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frontend/CommandLine.h"
#include "frontend/LocalFile.h"
#include "frontend/NoPlayerReport.h"
#include "frontend/ProgressBar.h"
#include "frontend/SongCopy.h"
#include "player/Filesystem.h"
#include "player/FilesystemLayout.h"
#include "player/PageSource.h"
#include "player/SongStream.h"

namespace voq {

int RunGetCommand(TConsole& console, TConsole& errors, TPageSource& pages, std::int32_t songNumber,
                  std::string_view fileName, bool salvage, TJson* json) {
  if (!pages.Connect()) return ReportNoPlayer(errors);
  console.WriteLine("Downloading filesystem information ...");
  auto filesystem = std::make_unique<TVoqFilesystem>(pages);
  if (filesystem->GetFileEntry(songNumber).FileId == EmptySlotId) {
    console.WriteLine("No such song on player");
    console.WriteLine("");
    return StatusFailure;
  }
  auto stream = std::make_unique<TVoqStream>(pages, *filesystem, songNumber);
  const std::string name(fileName);
  // A song that cannot be copied is refused before anything is created.
  if (const std::optional<std::string> damage = SongDamage(*stream, songNumber)) {
    throw TFilesystemError("Song " + std::to_string(songNumber) + " cannot be copied: " + *damage + "; '" + name +
                           "' was not touched");
  }
  std::optional<TLocalFile> file = TLocalFile::Create(name);
  if (!file) {
    // The stream was built on the filesystem, so it is released first.
    stream.reset();
    filesystem.reset();
    console.WriteLine("Could not create file '" + name + "'");
    return StatusFailure;
  }
  std::vector<std::uint8_t> buffer(CopyPieceSize);
  TProgressBar bar(console);
  // The copy gets its final name through Commit, which CopySong calls back. A temporary file that
  // is never committed is removed by the destructor of TLocalFile.
  TSongResult result = CopySong(*stream, *file, bar, buffer, songNumber, name, salvage,
                                [](TLocalFile& copy, const TSongResult&) { copy.Commit(); });
  result.File = name;
  // Filled before the status is chosen, so a damaged copy is reported with the same keys as a
  // whole one.
  if (json) {
    (*json)["song"] = {{"slot", result.Song},      {"file", result.File},         {"bytes", result.Bytes},
                       {"whole", result.Whole},    {"salvaged", result.Salvaged}, {"damaged", DamagedJson(result)},
                       {"damage_text", DamageTextJson(result)}};
  }
  if (result.Whole) {
    bar.Finish();
    return StatusSuccess;
  }
  bar.Finish("Completed, " + result.DamageWords());
  return StatusFailure;
}

}  // namespace voq
