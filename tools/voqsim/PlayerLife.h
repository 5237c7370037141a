#pragma once
// What a player's life leaves in its flash, played by the filesystem's own
// rules (TVoqFilesystem) on a player that voqsim has laid out: songs deleted
// (their blocks back in the free chain, unerased, their slots marked empty
// with the rest of the entry kept), songs added (the first empty slot
// cleared whole, blocks taken from the head of the free chain, so that a new
// song overwrites the most recently freed blocks first), old bytes that are
// no MP3 left in free blocks, and a free chain in another order.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "SongFile.h"
#include "player/Filesystem.h"
#include "sim/FlashChips.h"

namespace voq::sim {

// --delete SLOT, --add FILE, --old-data BLOCKS, --shuffle-free SEED.
struct TDeleteSong {
  std::int32_t Slot = 0;
};
struct TAddSong {
  std::string Path;
};
struct TOldData {
  std::int32_t Blocks = 0;
};
struct TShuffleFree {
  std::uint64_t Seed = 0;
};
using TLifeStep = std::variant<TDeleteSong, TAddSong, TOldData, TShuffleFree>;

// A step that the player's contents do not allow (a slot with no song to
// delete, more old blocks than are free).
class TLifeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TPlayerLife {
 public:
  // The player laid out in chips (its filesystem information loaded), which
  // must outlive this.
  explicit TPlayerLife(TFlashChips& chips);

  // Deletes the song in slot as the player does: the blocks of its chain
  // freed one by one from the first (each to the head of the free chain, so
  // the chain comes back in reverse order), their bytes left as they are;
  // the slot's FileId becomes EmptySlotId, the rest of its entry is kept.
  // Throws TLifeError for a slot that holds no song.
  void DeleteSong(std::int32_t slot);
  // Adds the song as the player does: the first empty slot cleared whole and
  // given a new file number, its blocks taken one by one from the head of the
  // free chain, each erased before the song's bytes are written into it.
  // Returns the slot. Throws TPlayerFullError (MakeImage.h) when no slot is
  // empty or the free blocks are too few; nothing changes then.
  std::int32_t AddSong(const TSongFile& song);
  // Fills the last `blocks` blocks of the free chain with bytes that follow
  // from each block's number and hold no MP3 frame (no byte 0xFF). Throws
  // TLifeError when fewer blocks are free.
  void LeaveOldData(std::int32_t blocks);
  // Puts the free chain in an order that follows from seed alone.
  void ShuffleFreeChain(std::uint64_t seed);

  // The filesystem information as the steps so far left it.
  const TFilesystemInfo& Info() const noexcept { return Filesystem->Info(); }
  // Writes it into block 0.
  void Store();

 private:
  TFlashChips& Chips;
  std::optional<TVoqFilesystem> Filesystem;
};

// The steps in the order given on the player of chips, the songs to add read
// from their files; the filesystem information stored at the end. Throws
// TLifeError, TPlayerFullError or TSongFileError.
void LiveThrough(TFlashChips& chips, std::span<const TLifeStep> steps);

}  // namespace voq::sim
