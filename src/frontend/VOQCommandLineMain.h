#pragma once
// The command-line front end: dispatch, usage text, parameter errors, the
// connection check, and the list and get commands.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "frontend/Console.h"
#include "link/VOQLowLevel.h"

namespace voq {

// Opens the link to the player the first time a command needs it. Parameter
// errors and the usage text never call it, so they never touch the port. It
// may throw (no way to reach the port), which ends the program.
using TLinkOpener = std::function<TVoqLink&()>;

inline constexpr std::int32_t SongNumberLimit = 60;  // song numbers are 0 to 59
inline constexpr std::int32_t CopyPieceSize = 33792;  // one block of a song
inline constexpr int ProgressBarWidth = 40;           // cells

// Exit statuses: the command did what was asked (or the usage text was
// asked for); it failed; the command line was wrong.
inline constexpr int StatusSuccess = 0;
inline constexpr int StatusFailure = 1;
inline constexpr int StatusUsageError = 2;

// Written on the error console when the player does not answer.
inline constexpr std::string_view NoPlayerLine =
    "Unable to connect to player. Please make sure the VOQ is turned on and connected";

// The usage text.
void WriteUsage(TConsole& console);
// A message line, a blank line, then the usage text; returns the status of a
// wrong command line.
int WriteParameterError(TConsole& console, std::string_view message);

// Runs the one command named by args (the process arguments without the
// program name) and returns the exit status. Everything goes to console but
// the line of a player that does not answer, which goes to errors. Failures
// that the front end does not handle propagate.
int RunCommandLine(std::span<const std::string_view> args, TConsole& console, TConsole& errors,
                   const TLinkOpener& openLink);

// The status handshake before a command: true when the player answered ready.
bool ConnectToPlayer(TVoqLink& link);

// The commands; each returns the exit status. A damaged filesystem
// information ends list with a TFilesystemError once every slot is listed.
int RunListCommand(TConsole& console, TConsole& errors, TVoqLink& link);
int RunGetCommand(TConsole& console, TConsole& errors, TVoqLink& link, std::int32_t songNumber,
                  std::string_view fileName);

// Converts a song number: leading blanks, an optional sign, then decimal
// digits or a hexadecimal number after "$", "x", "X", "0x" or "0X", running
// to the end of the text; decimal within the signed 32-bit range, hexadecimal
// within 32 bits (the top bit set reads as a negative number).
std::optional<std::int32_t> TextToInteger(std::string_view text);

}  // namespace voq
