#pragma once
// The list command: the memory figures and every song on the player.

#include "frontend/Console.h"

namespace voq {

class TPageSource;

// Returns the exit status. A damaged filesystem information ends list with a
// TFilesystemError once every slot is listed.
int RunListCommand(TConsole& console, TConsole& errors, TPageSource& pages);

}  // namespace voq
