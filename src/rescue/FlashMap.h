#pragma once
// What each of the flash's 4096 blocks holds, as the song table tells it
// and, from an image, as the pages read tell it: the map of the map command.
// Block b is linear pages 64 * b to 64 * b + 63; block 0 holds the table.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "player/FilesystemLayout.h"

namespace voq {

class TVoqFilesystem;
class TImagePageSource;

// What the table makes of a block.
enum class TBlockUse : std::uint8_t {
  Table,         // block 0
  Song,          // a block of a listed song (its slot in TBlockCell::Slot)
  Free,          // in the free chain, erased (or not known: on the player)
  FreeHolding,   // in the free chain, but its first page is not erased: old data, a deleted song
  Absent,        // a block the player lacks
  Unlisted,      // neither free nor a listed song's: a chain no entry leads to
};

// What an image holds of a block's pages: the worst of them. Unknown on the
// player itself.
enum class TBlockHealth : std::uint8_t {
  Unknown,
  Verified,   // every page's reads agreed
  ReadOnce,   // the worst page is read once, not yet confirmed
  NotRead,
  Unsettled,  // a page whose reads never agreed
  Failed,     // a page no read of which came
  NotOnPlayer,
};
inline constexpr std::size_t BlockHealthKinds = 7;

// A count for each TBlockHealth, by its value.
using THealthCounts = std::array<std::uint32_t, BlockHealthKinds>;
constexpr std::uint32_t Counted(const THealthCounts& counts, TBlockHealth health) noexcept {
  return counts[static_cast<std::size_t>(health)];
}

struct TBlockCell {
  TBlockUse Use = TBlockUse::Free;
  std::int32_t Slot = -1;  // for a song's block
  TBlockHealth Health = TBlockHealth::Unknown;
};

// A stretch of a song over pages that are not verified, in bytes of the
// song, and in time where the song's bit rate gives one.
struct TSongStretch {
  std::int64_t FirstByte = 0;
  std::int64_t EndByte = 0;  // one past the last
  std::optional<double> StartSeconds;
  std::optional<double> EndSeconds;
};

// A song that a page not verified touches.
struct TTouchedSong {
  std::int32_t Slot = 0;
  std::string FileName;  // as stored
  THealthCounts Pages{};  // its pages by state, the verified ones not counted
  std::vector<TSongStretch> Stretches;
};

struct TFlashMap {
  std::array<TBlockCell, BlocksOnChips> Blocks{};
  bool FromImage = false;
  THealthCounts Pages{};             // the image's pages in each state; from an image only
  std::vector<TTouchedSong> Songs;   // from an image only, by slot
  std::vector<std::string> Damage;   // chains that do not hold together, without DamagePrefix
};

// The map of the filesystem information, and with image, of the image's
// pages: a free block holds something when the image holds bytes of its
// first page (read once, verified or unsettled) and they are not erased. Throws std::system_error when the image file
// cannot be read.
TFlashMap BuildFlashMap(const TVoqFilesystem& filesystem, const TImagePageSource* image);

}  // namespace voq
