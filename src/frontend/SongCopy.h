#pragma once
// Copying one song from the player into a local file: the checks made in
// memory before anything is created, and the copy itself, piece by piece
// while a progress bar grows. get and backup copy through these.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/JsonReport.h"
#include "frontend/LocalFile.h"
#include "frontend/ProgressBar.h"
#include "mp3/Mp3Check.h"
#include "player/FilesystemLayout.h"
#include "player/SongStream.h"

namespace voq {

inline constexpr std::int32_t CopyPieceSize = BlockSize;  // one block of a song

// What keeps the song of stream from being copied, seen in the filesystem
// information in memory: a size of 2 GiB or more (no player holds that much;
// erased flash reads a size of 0xFFFFFFFF), or a chain of blocks that cannot
// hold the size. The text starts with DamagePrefix; nothing when the song
// can be copied. Damage beyond the blocks the song needs does not count.
std::optional<std::string> SongDamage(const TVoqStream& stream, std::int32_t songNumber);

// What became of one song's copy, from which its line is made.
struct TSongResult {
  std::int32_t Song = 0;             // its slot
  std::string File;                  // the file it was written to
  std::int64_t Bytes = 0;            // bytes written
  std::vector<TMp3Stretch> Damaged;  // where its frames break, in its time
  bool Whole = true;                 // every byte as the flash holds it, and its frames whole
  bool Salvaged = false;             // bytes were given in place of pages that did not come

  // "damaged at ..." for a song that is not whole; empty for a whole one.
  std::string DamageWords() const;
};

// Where a copy's frames break, for --json: start_seconds and end_seconds of
// each stretch, to the millisecond.
TJson DamagedJson(const TSongResult& result);
// damage_text for --json: DamageWords, null for a whole song.
TJson DamageTextJson(const TSongResult& result);

// Puts a copy whose every byte is written in place; result tells what the
// copy came to (File still empty).
using TCommitCopy = std::function<void(TLocalFile& file, const TSongResult& result)>;

// A failure of a copy that --salvage would have gone past: a page that did
// not come, while the player was still there.
bool SalvageWouldGoOn(const std::exception& failure) noexcept;
// What the failure line of such a copy adds.
inline constexpr std::string_view SalvageHint = "--salvage copies what can be had";

// Copies the song of stream (which SongDamage let through) into file, piece
// by piece through buffer (CopyPieceSize bytes), advancing bar after each
// piece; then asks the player once more, so that the pages read since the
// last keep-alive poll are known to have come from it, and commits the copy.
// bar is started here and left for the caller to finish. A failed transfer,
// a damaged chain, a failed write or a failed commit ends the bar's line and
// throws std::runtime_error "Song <n> was not copied completely: ...", with
// how far the copy came and what became of fileName (the file's name as the
// user knows it; a failure that salvage would go past adds SalvageHint).
// Each piece is checked as MP3 as it is written. With salvage, pages that do
// not come give what can be had of them (TVoqStream::Salvage) and the
// frames they touch count as damaged. Returns the song's size and what the
// check found; File is left for the caller.
TSongResult CopySong(TVoqStream& stream, TLocalFile& file, TProgressBar& bar, std::span<std::uint8_t> buffer,
                     std::int32_t songNumber, std::string_view fileName, bool salvage, const TCommitCopy& commit);

}  // namespace voq
