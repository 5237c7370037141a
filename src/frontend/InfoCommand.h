#pragma once
// The info command: a first look at a player. The port used and the way to
// it; whether a player answers there and its status byte; what each chip
// place answers to the read-ID command, decoded; what the song table says
// (memory, songs, the chips its blocks lie on), and where the chips that
// answer and the chips the table uses differ. It reads the filesystem
// information once and no song page. When no player answers on the run's own
// port and the run names no port, it looks at every other port the kernel
// lists.

#include "frontend/CommandLine.h"
#include "frontend/Console.h"
#include "frontend/JsonReport.h"

namespace voq {

class TPortSurvey;

// Returns the exit status: 0 when a ready player answered and its song table
// was read, 1 when no player answered (after the line of a player that does
// not answer). A port that cannot be reached ends it with that failure, after
// the other ports have been looked at. A damaged song table ends it with a
// TFilesystemError once everything is shown. Without a survey, the port is
// not named and no other port looked at.
// With json, what info found goes there too, however it ends.
int RunInfoCommand(TConsole& console, TConsole& errors, const TLinkOpener& openLink, TPortSurvey* survey,
                   TJson* json = nullptr);

}  // namespace voq
