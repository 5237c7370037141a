#pragma once
// The deleted songs a dump still holds. The player's own rules leave them
// behind: a deleted song's blocks go back to the head of the free chain
// unerased (in reverse order), its slot is only marked empty, later songs
// overwrite it from its end first, and a new song clears the first empty
// slot whole.
//
// Only the blocks the player has that no listed song's chain leads to
// (BlocksInUse) are looked at. A block goes on another only on proof: the
// frames that run over its end go on in the other's first bytes, line up
// in the bit reservoir and decode whole (TJoinProver), and no other block
// does so. Where no block or more than one goes on, the song ends there.
// The free chain's order only chooses among blocks that are proven to go on
// (a deleted song's next block lies before it in the chain), never against
// the bytes; so does a look a block further (OneLeftFurther), and where
// several ways of a song's size go on through proven blocks, the CRC of its
// frames that its Info frame holds. A song is found whole only from a
// song's start (a tag, or a first frame at a block's first byte that begins
// a stream) to a song's end (its last frame, then only tags or erased
// bytes) with every join proven, and where an entry names it, with the
// entry's size ending its frames. Anything else is a part of one song:
// never two songs in one.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "mp3/Mp3Check.h"
#include "mp3/StreamJoin.h"
#include "mp3/SongTags.h"

namespace voq {

class TPageSource;
class TVoqFilesystem;

// Where a song found stops.
enum class TSongStop : std::uint8_t {
  End,           // its end: its last frame, then only tags or erased bytes (or the entry's size)
  NoBlockFits,   // no block goes on where its last block stops
  BlocksFit,     // more than one block goes on (TFoundSong::Fitting of them)
  Shared,        // the one block that goes on goes on another block too
  NoProof,       // frames without a bit reservoir (layer I or II): no join is proven
  PageMissing,   // a page of its next block is not in the image (found while reading)
  FramesBreak,   // its frames break inside a block, or stop where no song ends
  SizeDisagrees, // the entry's size does not end its frames
};

// A song found: its blocks in order and what is known of it before it is
// read.
struct TFoundSong {
  std::vector<std::int32_t> Blocks;
  std::optional<std::int32_t> Slot;  // the empty slot whose entry names it
  std::string StoredName;            // the entry's file name, as stored; empty without an entry
  std::int64_t EntrySize = 0;        // the entry's size, with an entry
  bool FromStart = false;            // its first block begins a song
  TSongStop Stop = TSongStop::End;
  std::int32_t Fitting = 0;          // the blocks that go on, for BlocksFit; the other block, for Shared
  std::int64_t Skip = 0;             // bytes of its first block before its first frame (a part without a start)
};

// What reading a song found gave.
struct TSongRead {
  std::int64_t Bytes = 0;     // given to the sink
  bool Whole = false;         // the whole song (see above)
  TSongStop Stop = TSongStop::End;
  std::int32_t Fitting = 0;
  std::int32_t LastBlock = 0;     // the block it stops in
  std::int32_t MissingBlock = 0;  // for PageMissing: the block whose page is not in the image,
  std::int32_t MissingPage = -1;  // and that page
  TMp3Report Check;           // the MP3 check of the bytes given
  TSongTags Tags;             // its tags (ID3v2 at its start, else ID3v1 at its end)
};

// The words of why a song stops where it does ("2 blocks fit after block
// 40"); empty for a song that ends at its end.
std::string SongStopText(const TSongRead& read);

// A block proven to go on another, as a look one block further sees it.
struct TFurther {
  std::int32_t Block = 0;
  bool GoesOnUnknown = false;        // its frames end in it, a page of its last ones is missing, or no join proves
  std::vector<std::int32_t> Proven;  // the blocks proven to go on it
  std::vector<std::int32_t> OneAfter;  // the blocks whose one proven next block it is
};

// Of the blocks proven to go on block, the one left after a look a block
// further; none unless exactly one is left. Left out: a block whose frames
// run over its end and go on in no other block (the song would stop there
// with it), and a block that is the one block proven to go on another.
std::optional<std::int32_t> OneLeftFurther(std::int32_t block, std::span<const TFurther> proven);

class TDeletedSongs {
 public:
  // Looks at every block of pages (an image) that the player has and no
  // listed song's chain leads to: the first and last pages of each (every
  // page read once: those pages are kept for the reading of the songs),
  // then the joins. Throws TFilesystemError for a page whose bytes fail
  // their checksum, std::runtime_error when the MP3 library cannot start.
  TDeletedSongs(TPageSource& pages, const TVoqFilesystem& filesystem);
  ~TDeletedSongs();
  TDeletedSongs(const TDeletedSongs&) = delete;
  TDeletedSongs& operator=(const TDeletedSongs&) = delete;

  // First those an entry of an empty slot names, by slot, then the others
  // by their first block.
  const std::vector<TFoundSong>& Songs() const noexcept { return Found; }

  // Gives the song's bytes to sink in order, reading each page not yet
  // read once: a whole song to its end, a part to its last whole frame (a
  // page not in the image ends it there). Checks them as MP3 on the way.
  TSongRead Read(const TFoundSong& song, const std::function<void(std::span<const std::uint8_t>)>& sink);

 private:
  struct TBlock;
  void LookAtBlocks();
  void Join();
  void CollectSongs();
  // The ways from first through blocks each proven to go on the one before,
  // none taken, of the blocks a song of one of the sizes needs, the last
  // ending the song where that size says: up to one more than MostWays;
  // none when the search gives up.
  std::vector<std::vector<std::int32_t>> Ways(std::int32_t first, std::span<const std::int64_t> sizes,
                                              const std::set<std::int32_t>& taken) const;
  // The one such way; where there are several, the one way whose frames
  // agree with the music check of first's Info frame (every page of those
  // ways read for it); none else.
  std::optional<std::vector<std::int32_t>> OneWay(std::int32_t first, std::span<const std::int64_t> sizes,
                                                  const std::set<std::int32_t>& taken);
  // Whether the frames of a song whose blocks are way give the CRC music
  // says; false where a page is not in the image.
  bool MusicAgrees(std::span<const std::int32_t> way, const TMusicCheck& music);
  // Every byte of block, the kept pages and those read now; the first page
  // not in the image, or -1.
  std::int32_t ReadWhole(const TBlock& block, std::vector<std::uint8_t>& bytes);

  TPageSource& Pages;
  const TVoqFilesystem& Filesystem;
  std::unique_ptr<TJoinProver> Prover;
  std::map<std::int32_t, TBlock> Blocks;              // the blocks that hold MP3 frames
  std::map<std::int32_t, std::int32_t> FreeBefore;    // block -> the block before it in the free chain
  std::vector<TFoundSong> Found;
};

}  // namespace voq
