#pragma once
// The backup command: copies every song of the player into a folder, under
// the names the player stored, with the stored times (frontend/SongBackup.h,
// a slot at a time). A song whose file is already there is not read again,
// and no file in the folder is ever replaced.

#include <string_view>

#include "frontend/Console.h"
#include "frontend/JsonReport.h"

namespace voq {

class TPageSource;

// Returns the exit status: a failure if any song could not be copied. A
// player that stops answering or goes away ends the backup with the
// std::runtime_error of a copy that stopped part-way; the songs completed
// before stay, and the one under way leaves no file. With salvage, pages
// that do not come give what can be had of them, and the song is saved as
// NAME.damaged.mp3, never under its own name (status 1). With json, each
// song's outcome goes into it as the song is done, then the summary.
int RunBackupCommand(TConsole& console, TConsole& errors, TPageSource& pages, std::string_view folder,
                     bool salvage = false, TJson* json = nullptr);

}  // namespace voq
