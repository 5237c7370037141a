#pragma once
// The backup of a player's songs into a folder, one slot at a time: each
// song under the name the player stored, made safe, with the stored time; a
// song whose file is already there is not read again, and no file in the
// folder is ever replaced. What became of each song, and the run's summary,
// are values; one function each makes their console line and their JSON.
// The backup command runs it over every slot; a command that backs songs up
// as their pages come can run it a slot at a time.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/Console.h"
#include "frontend/JsonReport.h"
#include "frontend/SongCopy.h"
#include "frontend/SongFolder.h"
#include "player/FilesystemLayout.h"

namespace voq {

class TPageSource;
class TVoqFilesystem;

// What became of a song.
enum class TBackupOutcome {
  Copied,        // written whole
  Damaged,       // written, but not whole: pages given by --salvage, or frames that break
  AlreadyThere,  // a file in the folder holds it: nothing read
  Failed,        // not written
};

// One song's outcome in a backup.
struct TBackupSong {
  std::int32_t Slot = 0;
  std::string Stored;      // the name as the player stores it
  std::string Name;        // the name it takes in the folder when that is free: its line's
  std::uint32_t Size = 0;  // as the player stores it
  TBackupOutcome Outcome = TBackupOutcome::Failed;
  std::string FileName;     // the file written or found in the folder; empty when failed
  bool DamagedName = false;  // written under a name marked ".damaged": pages that did not come
  TSongResult Copy;         // written: its file's path, bytes, and what the MP3 check found
  std::optional<std::string> TimeNote;  // written: why the file has the time of the copy
  std::string Error;                    // failed: why
  bool SalvageWouldCopy = false;        // failed for a page the image lacks: --salvage copies it
};

// A backup's figures.
struct TBackupSummary {
  int Copied = 0;   // written, the damaged ones with them
  int Damaged = 0;  // of those, the ones not whole
  int AlreadyThere = 0;
  int Failed = 0;
  int SalvageWouldCopy = 0;  // of the failed, those --salvage would copy
  std::int64_t BytesCopied = 0;

  bool AnyFailed() const noexcept { return Failed > 0 || Damaged > 0; }
};

// A song's line up to its outcome, written before the song is read: "Slot
// 0: pitch_a.mp3 (8kb) " (the size in kilobytes keeps a line with its bar
// within 80 columns).
std::string BackupLineStart(const TBackupSong& song);
// The rest of its line: "copied", "already there", "failed: ...", ...
std::string BackupLineEnd(const TBackupSong& song);
// The song in the document of --json.
TJson BackupSongJson(const TBackupSong& song);

// "Songs copied: 3, already there: 0, failed: 0; bytes copied: 29570".
std::string BackupSummaryLine(const TBackupSummary& summary);
TJson BackupSummaryJson(const TBackupSummary& summary);

// Backs up the songs of filesystem, read from pages, into folder (made
// ready by PrepareFolder), a slot at a time, with each song's line on
// console (its progress bar while it copies, drawn on a terminal) and a
// failure on errors too. The names the run gives are kept for the run.
class TSongBackup {
 public:
  // With salvage, pages that do not come give what can be had of them, and
  // the song is written as NAME.damaged.mp3, never under its own name.
  TSongBackup(TConsole& console, TConsole& errors, TPageSource& pages, TVoqFilesystem& filesystem,
              std::string_view folder, bool salvage = false);
  TSongBackup(const TSongBackup&) = delete;
  TSongBackup& operator=(const TSongBackup&) = delete;

  // The slots that hold a song, in order.
  std::vector<std::int32_t> Slots() const;

  // Backs up the song in slot (one of Slots) and returns its outcome, once
  // its line is written. A song whose pages do not come fails (its outcome
  // says so) and may be backed up again later in the run; one whose file is
  // in the folder (written whole, or already there) may not: std::logic_error.
  // A player that stops answering or goes away throws the std::runtime_error
  // of a copy that stopped part-way: no file is left for the song, and it
  // may be backed up again.
  TBackupSong BackUp(std::int32_t slot);

  // The figures of the run: each slot backed up counted by its last outcome.
  TBackupSummary Summary() const;

 private:
  // The song's outcome once it failed for why, with the end of its line and
  // its error line.
  TBackupSong Fail(TBackupSong song, std::string why);
  // BackUp, but for the rules of the run.
  TBackupSong Copy(std::int32_t slot);

  TConsole& Console;
  TConsole& Errors;
  TPageSource& Pages;
  TVoqFilesystem& Filesystem;
  TSongFolder Folder;
  bool Salvage;
  std::vector<std::uint8_t> Buffer;  // taken once for every song
  // The name each slot's song tries first, and whether another slot's comes
  // out the same: then each takes its slot's number.
  std::array<std::string, SlotCount> Names;
  std::array<bool, SlotCount> Shared{};
  // The last outcome of each slot backed up: what the summary counts.
  struct TCount {
    TBackupOutcome Outcome;
    std::int64_t Bytes;
    bool SalvageWouldCopy;
  };
  std::array<std::optional<TCount>, SlotCount> Counts;
};

}  // namespace voq
