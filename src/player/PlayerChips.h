#pragma once
// The player's flash chips as a first look at a player shows them: what each
// chip place answers to the read-ID command, that answer decoded into the
// chip's maker and size, and the chips the song table has blocks on.

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "link/Registers.h"
#include "player/FilesystemLayout.h"

namespace voq {

class TVoqLink;
class TVoqFilesystem;

using TChipSet = std::bitset<ChipCount>;

// The answer of a chip place: its two identification bytes, first byte high,
// read twice.
struct TChipAnswer {
  std::uint16_t First = 0;
  std::uint16_t Second = 0;

  // A chip is there when both reads gave the same bytes and those are not
  // 0xFF 0xFF, which is what an empty place gives back (nobody drives the
  // lines); bytes that change from one read to the next come from no chip
  // either.
  bool Steady() const noexcept { return First == Second; }
  bool ChipThere() const noexcept { return Steady() && First != NoChipId; }
};

// Asks every chip place, 0 to 7, for its identification, twice.
std::array<TChipAnswer, ChipCount> IdentifyChips(TVoqLink& link);

// An identification as the common NAND-flash identification codes of the
// player's era decode it: "Samsung, 16 MiB, 3.3 V". A code the tables do not
// list is named as unknown: "unknown maker, 16 MiB, 3.3 V", "Samsung, unknown
// device".
std::string DescribeFlashId(std::uint16_t id);

// "EC 73": the two bytes of an identification.
std::string FlashIdBytes(std::uint16_t id);

// "chip 3", "chips 0 and 5", "chips 0 to 7", "chips 0 to 3, 5 and 7".
std::string ChipListText(const TChipSet& chips);

// Where the song table puts things: the chips with blocks the player has
// (chip 0 always, whose block 0 holds the table itself), and, for each chip,
// the slots whose songs have blocks there (as far as each song's size needs).
struct TTableChips {
  TChipSet WithBlocks;
  std::array<std::vector<std::int32_t>, ChipCount> SongSlots;
  // The damage met on the way (a damaged chain), each named without
  // DamagePrefix; the songs are followed as far as they hold together.
  std::vector<std::string> Damage;
};

TTableChips FindTableChips(const TVoqFilesystem& filesystem);

}  // namespace voq
