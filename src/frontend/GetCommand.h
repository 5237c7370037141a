#pragma once
// The get command: copies one song from the player into a local file.

#include <cstdint>
#include <string_view>

#include "frontend/Console.h"

namespace voq {

class TPageSource;

// Returns the exit status.
int RunGetCommand(TConsole& console, TConsole& errors, TPageSource& pages, std::int32_t songNumber,
                  std::string_view fileName);

}  // namespace voq
