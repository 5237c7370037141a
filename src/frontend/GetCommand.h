#pragma once
// The get command: copies one song from the player into a local file.

#include <cstdint>
#include <string_view>

#include "frontend/Console.h"

namespace voq {

class TVoqLink;

// Returns the exit status.
int RunGetCommand(TConsole& console, TConsole& errors, TVoqLink& link, std::int32_t songNumber,
                  std::string_view fileName);

}  // namespace voq
