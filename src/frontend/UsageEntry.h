#pragma once
// One entry of the usage text: what to type, then "=" and what it does, the
// "=" of every entry in the same column.

#include <cstddef>
#include <string_view>

#include "frontend/Console.h"

namespace voq {

struct TUsageEntry {
  std::string_view Synopsis;     // what to type: "get <n> <file>"
  std::string_view Description;  // a line feed starts a continuation line
};

// The width of the synopsis column; a synopsis is padded to it with blanks.
inline constexpr std::size_t UsageSynopsisWidth = 14;

// Writes the entry, indented by two blanks; its continuation lines start
// under the first line's description.
void WriteUsageEntry(TConsole& console, const TUsageEntry& entry);

}  // namespace voq
