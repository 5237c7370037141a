#pragma once
// The check that the player is there, before a command.

#include <string_view>

#include "frontend/Console.h"
#include "link/DeviceLink.h"

namespace voq {

// Written on the error console when the player does not answer.
inline constexpr std::string_view NoPlayerLine =
    "Unable to connect to player. Please make sure the VOQ is turned on and connected";

// The status handshake before a command: true when the player answered ready.
bool ConnectToPlayer(TVoqLink& link);

// Writes NoPlayerLine on errors and returns the status of a failed command.
int ReportNoPlayer(TConsole& errors);

}  // namespace voq
