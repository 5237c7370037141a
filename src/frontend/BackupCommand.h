#pragma once
// The backup command: copies every song of the player into a folder, under
// the names the player stored, with the stored times. A song whose file is
// already there is not read again, and no file in the folder is ever
// replaced.

#include <string_view>

#include "frontend/Console.h"

namespace voq {

class TPageSource;

// Returns the exit status: a failure if any song could not be copied. A
// player that stops answering or goes away ends the backup with the
// std::runtime_error of a copy that stopped part-way; the songs completed
// before stay, and the one under way leaves no file. With salvage, pages
// that do not come give what can be had of them, and the song is saved as
// NAME.damaged.mp3, never under its own name (status 1).
int RunBackupCommand(TConsole& console, TConsole& errors, TPageSource& pages, std::string_view folder,
                     bool salvage = false);

}  // namespace voq
