#pragma once
// What each of the flash's 4096 blocks holds, as the song table tells it
// and, from an image, as the pages read tell it: the map of the map command.
// Block b is linear pages 64 * b to 64 * b + 63; block 0 holds the table.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/ImageFormat.h"
#include "player/FilesystemLayout.h"

namespace voq {

class TFlashImage;
class TVoqFilesystem;
struct TImagePlan;

// What the table makes of a block.
enum class TBlockUse : std::uint8_t {
  Table,         // block 0
  Song,          // a block of a listed song (its slot in TBlockCell::Slot)
  Free,          // in the free chain, erased (or not known: on the player)
  FreeHolding,   // in the free chain, but its first page is not erased: old data, a deleted song
  Absent,        // a block the player lacks
  Unlisted,      // neither free nor a listed song's: a chain no entry leads to
  Unknown,       // a block the player has, of an image that holds no table
};
inline constexpr std::size_t BlockUseKinds = 7;

// A count for each page state, by its value.
using TPageStateCounts = std::array<std::uint32_t, PageStateKinds>;
constexpr std::uint32_t Counted(const TPageStateCounts& counts, TPageState state) noexcept {
  return counts[static_cast<std::size_t>(state)];
}

struct TBlockCell {
  TBlockUse Use = TBlockUse::Free;
  std::int32_t Slot = -1;  // for a song's block
  // From an image, what it holds of the block's pages: the worst of them (a
  // block with one failed page shows as failed). None on the player.
  std::optional<TPageState> Pages;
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
  TPageStateCounts Pages{};  // its pages by state, the verified ones not counted
  std::vector<TSongStretch> Stretches;
};

struct TFlashMap {
  std::array<TBlockCell, BlocksOnChips> Blocks{};
  bool FromImage = false;
  // The song table was read: always on the player; from an image, when it
  // holds block 0 whole.
  bool TableHeld = true;
  TPageStateCounts Pages{};          // the image's pages in each state; from an image only
  std::vector<TTouchedSong> Songs;   // from an image only, by slot
  std::vector<std::string> Damage;   // chains that do not hold together, without DamagePrefix
};

// The map of the player's filesystem information alone.
TFlashMap BuildFlashMap(const TVoqFilesystem& filesystem);

// The map of an image: its table (null when the image does not hold block 0
// whole: then a block the plan needs is of a use not known) and its pages.
// A page the plan does not need and of which the image holds no bytes is
// not on the player, as the dump has it; a free block holds something when
// the image holds bytes of its first page (read once, verified or
// unsettled) and they are not erased. Throws std::system_error when the
// image file cannot be read.
TFlashMap BuildFlashMap(const TFlashImage& image, const TImagePlan& plan, const TVoqFilesystem* table);

}  // namespace voq
