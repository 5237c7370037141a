#pragma once
// The get command: copies one song from the player into a local file.

#include <cstdint>
#include <string_view>

#include "frontend/Console.h"
#include "frontend/JsonReport.h"

namespace voq {

class TPageSource;

// With salvage, pages that do not come give what can be had of them, and a
// song that is not whole still ends with its file written (status 1).
// Returns the exit status.
int RunGetCommand(TConsole& console, TConsole& errors, TPageSource& pages, std::int32_t songNumber,
                  std::string_view fileName, bool salvage = false, TJson* json = nullptr);

}  // namespace voq
