#pragma once
// What a command shows when the player does not answer the connection.

#include "frontend/Console.h"

namespace voq {

// Writes NoPlayerLine on errors and returns the status of a failed command.
int ReportNoPlayer(TConsole& errors);

}  // namespace voq
