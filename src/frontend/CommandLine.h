#pragma once
// The command line: dispatch, the usage text, parameter errors and the exit
// statuses.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frontend/Console.h"
#include "frontend/JsonReport.h"
#include "rescue/FlashDump.h"

namespace voq {

class TPageSource;
class TImagePageSource;
class TVoqLink;
class TPortSurvey;

// Opens the link to the player the first time a command needs it. Parameter
// errors and the usage text never call it, so they never touch the port. It
// may throw (no way to reach the port), which ends the program.
using TLinkOpener = std::function<TVoqLink&()>;

// Opens the image whose pages the commands read instead of the player's
// (--image), the first time a command needs it; may throw likewise.
using TImageOpener = std::function<TImagePageSource&()>;

// Exit statuses: the command did what was asked (or the usage text was
// asked for); it failed; the command line was wrong.
inline constexpr int StatusSuccess = 0;
inline constexpr int StatusFailure = 1;
inline constexpr int StatusUsageError = 2;

// The usage text.
void WriteUsage(TConsole& console);
// A message line, a blank line, then the usage text; returns the status of a
// wrong command line.
int WriteParameterError(TConsole& console, std::string_view message);

// Runs the one command named by args (the process arguments without the
// program name) and returns the exit status. Everything goes to console but
// the line of a player that does not answer and the line of what a verified
// run found (ReportVerification, written however the command ends), which
// go to errors. survey, when given, tells info the port in use and lets it
// look at the others; dump is how dump reads (--single-pass, --force). With
// openImage, the commands that read pages read them from the image, and
// those that need the player itself are refused. With salvage, get and
// backup go on past pages that do not come; with mapfile (--mapfile), map
// writes the image's page map there.
// Failures that the front end does not handle propagate. With json
// (--json), the command's lines are not written: the report, with the exit
// status and the failure if any, is written to console instead, also when
// a failure propagates; the lines to errors are written as always.
int RunCommandLine(std::span<const std::string_view> args, TConsole& console, TConsole& errors,
                   const TLinkOpener& openLink, TPortSurvey* survey = nullptr, const TImageOpener& openImage = {},
                   const TDumpOptions& dump = {}, bool salvage = false, TJsonReport* json = nullptr,
                   const std::optional<std::string>& mapfile = std::nullopt);

// Whether the command that args names (as RunCommandLine reads them) looks
// for the player on every port when no port is named: then the run asks for
// every port the kernel lists at start-up. Reads nothing but the command word.
bool LooksAtEveryPort(std::span<const std::string_view> args);

}  // namespace voq
