#pragma once
// The list command: the memory figures and every song on the player.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frontend/Console.h"
#include "frontend/JsonReport.h"
#include "player/Timestamp.h"

namespace voq {

class TPageSource;
class TVoqFilesystem;

// Returns the exit status. A damaged filesystem information ends list with a
// TFilesystemError once every slot is listed. With json, the listing goes
// there too.
int RunListCommand(TConsole& console, TConsole& errors, TPageSource& pages, TJson* json = nullptr);

// The memory figures of the filesystem information, in bytes: the free ones
// unknown when the chain of free blocks does not hold together.
struct TMemoryFigures {
  std::optional<std::int64_t> FreeBytes;
  std::int64_t TotalBytes = 0;
};
// The figures; the damage of a free chain that does not hold together
// (without DamagePrefix) is added to damage.
TMemoryFigures ReadMemoryFigures(const TVoqFilesystem& filesystem, std::vector<std::string>& damage);
// "Memory free/total: <free>/<total> kb", "?" for free figures unknown.
std::string MemoryLine(const TMemoryFigures& figures);
// {"free_bytes": ..., "total_bytes": ...}
TJson MemoryJson(const TMemoryFigures& figures);

// A song of the listing, as its entry holds it.
struct TSongListing {
  std::int32_t Slot = 0;
  std::string FileName;  // the bytes stored, up to the first NUL
  std::string Title;
  std::string Artist;
  std::uint32_t Size = 0;        // bytes
  std::int32_t BitRate = 0;      // kbit/s times 1024, as EntryBitRate gives it
  std::uint16_t Duration = 0;    // seconds
  std::optional<TDateTime> Timestamp;  // none when the entry's is invalid
};
struct TListing {
  TMemoryFigures Memory;
  std::vector<TSongListing> Songs;
  std::vector<std::string> Damage;  // without DamagePrefix
};
TListing ReadListing(const TVoqFilesystem& filesystem);

// When damage names anything, throws the TFilesystemError that names it all.
void ThrowDamage(const std::vector<std::string>& damage);

}  // namespace voq
