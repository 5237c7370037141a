#pragma once
// The recover command: the deleted songs a dump still holds (TDeletedSongs),
// written into a folder.

#include <cstdint>
#include <string_view>

#include "frontend/Console.h"
#include "frontend/JsonReport.h"

namespace voq {

class TPageSource;
class TVoqFilesystem;

// The line recover gives on the player itself: it reads a dump.
inline constexpr std::string_view RecoverNeedsImage =
    "recover reads a dump: run 'voqcmdline dump IMAGE' first, then 'voqcmdline --image IMAGE recover DIR'";

// What recover wrote.
struct TRecoverSummary {
  int Whole = 0;
  int Partial = 0;
  int Damaged = 0;  // written whole, yet with frames that break
  int AlreadyThere = 0;
  int Failed = 0;   // found, and not written
  std::int64_t BytesWritten = 0;

  bool AllWhole() const noexcept { return Partial == 0 && Failed == 0 && Damaged == 0; }
};

// The work of recover on a folder made ready (PrepareFolder) and the table
// of pages as filesystem holds it: the lines of each song found and the
// summary on console (a failure on errors too), with json the document's
// songs and summary. Returns the summary.
TRecoverSummary RecoverDeletedSongs(TConsole& console, TConsole& errors, TPageSource& pages,
                                    TVoqFilesystem& filesystem, std::string_view folder, TJson* json = nullptr);

// Finds the deleted songs in the blocks of pages (an image) that no listed
// song uses and writes each into folder, never over a file: a song found
// whole under the name its entry stored (made safe as backup makes it), else
// "ARTIST - TITLE.mp3" from its tags, else recovered-BLOCK.mp3 (its first
// block); a part of one as NAME.partial.mp3, ending at its last whole frame,
// its line saying why it stops. A file of the same name and size counts as
// the song already there. One line a song, then a summary; with json, the
// same outcome as the document's songs and summary. Returns the exit status:
// success when every song found was written whole.
int RunRecoverCommand(TConsole& console, TConsole& errors, TPageSource& pages, std::string_view folder,
                      TJson* json = nullptr);

}  // namespace voq
