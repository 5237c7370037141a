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

// The usage text.
void WriteUsage(TConsole& console);
// A message line, a blank line, then the usage text.
void WriteParameterError(TConsole& console, std::string_view message);

// Runs the one command named by args (the process arguments without the
// program name). Failures that the front end does not handle propagate.
void RunCommandLine(std::span<const std::string_view> args, TConsole& console,
                    const TLinkOpener& openLink);

// The status handshake before a command: true when the player answered ready.
bool ConnectToPlayer(TVoqLink& link);

void RunListCommand(TConsole& console, TVoqLink& link);
void RunGetCommand(TConsole& console, TVoqLink& link, std::int32_t songNumber,
                   std::string_view fileName);

// Converts a song number: leading blanks, an optional sign, then decimal
// digits or a hexadecimal number after "$", "x", "X", "0x" or "0X", running
// to the end of the text; decimal within the signed 32-bit range, hexadecimal
// within 32 bits (the top bit set reads as a negative number).
std::optional<std::int32_t> TextToInteger(std::string_view text);

}  // namespace voq
