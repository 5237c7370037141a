/*
 * Lays out one usage entry by building the first line's lead and using blanks of the same length
 * before each further line.
 */
#include "frontend/UsageEntry.h"

#include <algorithm>
#include <string>

namespace voq {

namespace {

constexpr std::string_view EntryIndent = "  ";
constexpr std::string_view Separator = " = ";

}  // namespace

void WriteUsageEntry(TConsole& console, const TUsageEntry& entry) {
  std::string lead(EntryIndent);
  lead.append(entry.Synopsis);
  // "list" is padded to 16 characters, indent included; the max keeps a longer synopsis from being
  // cut.
  lead.resize(std::max(lead.size(), EntryIndent.size() + UsageSynopsisWidth), ' ');
  lead.append(Separator);
  const std::string continuation(lead.size(), ' ');
  std::string_view rest = entry.Description;
  for (bool first = true;; first = false) {
    const std::size_t end = rest.find('\n');
    console.WriteLine((first ? lead : continuation) + std::string(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace voq
