#pragma once
// What a command shows when the player does not answer the connection.

#include <string_view>

#include "frontend/Console.h"

namespace voq {

// What the line of a player that does not answer adds for every command but
// info, which is what it points to.
inline constexpr std::string_view LookEverywhereHint = " ('voqcmdline info' looks for it on every port)";

// Writes NoPlayerLine with LookEverywhereHint on errors and returns the status
// of a failed command.
int ReportNoPlayer(TConsole& errors);

}  // namespace voq
