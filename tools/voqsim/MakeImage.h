#pragma once
// voqsim mkimage [--chips N] [--scatter] [--blocks N] [--fill SONGS]
//                [--delete SLOT | --add FILE | --old-data BLOCKS | --shuffle-free SEED]...
//                [--page-state BLOCK:PAGE=STATE]... IMAGE [FILE.mp3...]
// Builds a player image holding the MP3 files as the player's songs, and
// songs made up to fill it; then lives the player's life the steps tell
// (PlayerLife.h), and leaves the pages of --page-state in the image's map as
// a dump of a failing player would.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ImageFile.h"
#include "PlayerLife.h"
#include "SongFile.h"
#include "player/FilesystemLayout.h"
#include "sim/FlashChips.h"

namespace voq::sim {

// What a player is like beyond its songs.
struct TPlayerShape {
  bool Scatter = false;  // --scatter
  // --blocks N: only blocks 1 to N are present; the others are absent in the
  // block table (the chips' other pages are never read).
  std::optional<std::int32_t> Blocks;
  // --fill SONGS: after the songs given, this many songs made up
  // (FillerSong) that share every block left, up to the last.
  std::uint32_t FillerSongs = 0;
};

struct TMakeImageOptions {
  std::string Image;
  std::uint8_t Chips = MaxChips;  // --chips N: chips 0 to N - 1 are fitted
  TPlayerShape Shape;
  std::vector<std::string> Songs;
  // --delete, --add, --old-data, --shuffle-free, in the order given.
  std::vector<TLifeStep> Life;
  // --page-state, in the order given.
  std::vector<TPageMark> PageStates;
};

// Songs that do not fit on the player.
class TPlayerFullError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The blocks the song needs, when free are free: TPlayerFullError, naming
// where (" on a player with 2 chips", say), when they are too few.
std::int32_t BlocksNeeded(const TSongFile& song, std::size_t free, std::string_view where);

// The words after "mkimage". Throws TUsageError.
TMakeImageOptions ParseMakeImageArguments(std::span<const std::string_view> args);

// The order in which the blocks of a new player are handed out: block number
// order, or, scattered, each chip's blocks from the highest down, taken from
// the chips in turn (highest chip first), so that a chain of several blocks
// runs against number order and crosses chips.
std::vector<std::int32_t> BlockOrder(std::uint8_t chipsPresent, bool scatter);

// The song table entry of a song with file number fileId and its first block:
// the file name cut to 16 bytes and title and artist to 46 (never inside a
// UTF-8 character), the modification time, the third and fourth bytes of the
// first frame header (the byte with the bit-rate index first), the duration
// in seconds (at most 65535) and the size. A first block of -1: none.
TFileEntry SongEntry(const TSongFile& song, std::uint16_t fileId, std::int32_t firstBlock);

// A song made up to fill a player, the number-th (from 1), of bytes bytes:
// MPEG-1 layer III frames of 417 bytes (128 kbit/s at 44.1 kHz), each a
// valid frame header followed by bytes that follow from the number alone,
// the last frame cut short by the end of the song; named filler_NN.mp3.
TSongFile FillerSong(std::uint32_t number, std::size_t bytes);

// The sizes of count songs made up to share blocks blocks: as many blocks
// each as can be, the first ones one more, every song ending inside its last
// block. Empty when count is 0.
std::vector<std::size_t> FillerSizes(std::uint32_t count, std::int32_t blocks);

// Lays out a player with the given number of chips holding songs in slots 0,
// 1, ... with file numbers 1, 2, ...: the filesystem information in block 0
// and each song in a chain of blocks from the free chain; then the songs the
// shape makes up (FillerSong, FillerSizes) in the slots after them, sharing
// the free blocks; the blocks left over stay in the free chain. Throws
// TPlayerFullError when there are more songs than slots or not enough free
// blocks.
void LayOutPlayer(TFlashChips& chips, std::span<const TSongFile> songs, const TPlayerShape& shape);

// Reads the songs, lays out the player, lives its life and writes the image
// with its page states, replacing IMAGE
// only when the new one is complete. An existing IMAGE must be a player
// image: any other file (an MP3 file named first by mistake) is never
// replaced. Throws TImageError, TSongFileError, TPlayerFullError, TLifeError
// or std::system_error; IMAGE is then left as it was.
void MakeImage(const TMakeImageOptions& options);

}  // namespace voq::sim
