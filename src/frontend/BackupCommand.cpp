/*
 * Copies the songs slot by slot and turns the outcome into an exit status. The steps build on each
 * other: connect, read the filesystem, prepare the folder, then copy. One song that fails does not
 * end the loop; the summary afterwards decides the status.
 */
#include "frontend/BackupCommand.h"

#include <memory>
#include <optional>
#include <string>

#include "frontend/CommandLine.h"
#include "frontend/NoPlayerReport.h"
#include "frontend/SongBackup.h"
#include "frontend/SongFolder.h"
#include "player/Filesystem.h"
#include "player/PageSource.h"

namespace voq {

int RunBackupCommand(TConsole& console, TConsole& errors, TPageSource& pages, std::string_view folder,
                     bool salvage, TJson* json) {
  if (!pages.Connect()) return ReportNoPlayer(errors);
  console.WriteLine("Downloading filesystem information ...");
  const auto filesystem = std::make_unique<TVoqFilesystem>(pages);
  // Comes after the filesystem was read, so a player that cannot be read ends the command before
  // the folder is prepared.
  if (const std::optional<std::string> problem = PrepareFolder(std::string(folder))) {
    console.WriteLine(*problem);
    return StatusFailure;
  }
  TSongBackup backup(console, errors, pages, *filesystem, folder, salvage);
  // Each song goes into the document as it is done, so that a backup that
  // stops part-way still tells the songs before.
  if (json) (*json)["songs"] = TJson::array();
  for (const std::int32_t slot : backup.Slots()) {
    const TBackupSong song = backup.BackUp(slot);
    if (json) (*json)["songs"].push_back(BackupSongJson(song));
  }
  const TBackupSummary summary = backup.Summary();
  console.WriteLine(BackupSummaryLine(summary));
  if (json) (*json)["summary"] = BackupSummaryJson(summary);
  return summary.AnyFailed() ? StatusFailure : StatusSuccess;
}

}  // namespace voq
