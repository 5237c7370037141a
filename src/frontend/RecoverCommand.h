#pragma once
// The recover command: the songs the player's table no longer lists, found
// in the blocks that no listed song uses, written into a folder.

#include <string_view>

#include "frontend/Console.h"
#include "frontend/JsonReport.h"

namespace voq {

class TPageSource;

// The line recover gives on the player itself: it reads a dump.
inline constexpr std::string_view RecoverNeedsImage =
    "recover reads a dump: run 'voqcmdline dump IMAGE' first, then 'voqcmdline --image IMAGE recover DIR'";

// Finds the deleted songs in the blocks of pages (an image) that no listed
// song uses, and writes each into folder:
// - a slot marked empty whose entry is still there (a name, a size, a first
//   block that no listed song uses) gives the song's name, size and first
//   block;
// - blocks that hold MP3 frames are joined where the frame that runs over a
//   block's end goes on at the right place of the next block, with the same
//   version, layer and sample rate; the free chain's order (a deleted
//   song's blocks come back to it reversed) only chooses among blocks that
//   fit alike.
// A song found whole is written under its stored name made safe, or
// recovered-BLOCK.mp3; one of which only a part survives as NAME.partial.mp3,
// ending at its last whole frame. One line a song, then a summary. Returns
// the exit status: success when every song found was written whole. With
// json, each song goes into it as it is written, then the summary.
int RunRecoverCommand(TConsole& console, TConsole& errors, TPageSource& pages, std::string_view folder,
                      TJson* json = nullptr);

}  // namespace voq
