/*
 * Copies songs slot by slot into a folder and turns each outcome, and the totals, into console
 * text and JSON. The constructor settles every slot's file name first, because a name's first form
 * depends on whether another slot shares it. BackUp then guards the rules of the run and hands the
 * work to Copy, which rules out damage, missing pages and an existing file before it creates
 * anything. The outcome BackUp keeps per slot is what Summary adds up. A copy that breaks off
 * part-way leaves by exception, not as a Failed outcome.
 */
#include "frontend/SongBackup.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "frontend/ProgressBar.h"
#include "frontend/SongFileName.h"
#include "player/Filesystem.h"
#include "player/PageSource.h"
#include "player/SongStream.h"
#include "player/Timestamp.h"

namespace voq {

namespace {

// The years of the file times every common filesystem keeps as they are
// given (FAT from 1980, 32-bit times up to 2038): a time outside them would
// come back changed, and the file would no longer be recognised as the song.
constexpr std::int32_t FirstFileTimeYear = 1980;
// The last whole year: signed 32-bit seconds since 1970 run out in January 2038.
constexpr std::int32_t LastFileTimeYear = 2037;

// The modification time of a song's file: its stored timestamp, in local
// time. Nothing, and why in note, when the timestamp is no valid date or
// lies outside the years of file times that every filesystem keeps.
std::optional<std::time_t> SongFileTime(const TFileEntry& entry, std::string& note) {
  TDateTime stored;
  try {
    stored = EntryTimestampToDateTime(entry);
  } catch (const TDateTimeError&) {
    note = "its stored timestamp is no valid date";
    return std::nullopt;
  }
  if (stored.Year < FirstFileTimeYear || stored.Year > LastFileTimeYear) {
    note = "its stored timestamp " + DateTimeToText(stored) + " lies outside the file times every filesystem keeps";
    return std::nullopt;
  }
  // tm counts years from 1900 and months from 0, so 5 March 2009 becomes tm_year 109, tm_mon 2,
  // tm_mday 5.
  std::tm local{};
  local.tm_year = stored.Year - 1900;
  local.tm_mon = stored.Month - 1;
  local.tm_mday = stored.Day;
  local.tm_hour = stored.Hour;
  local.tm_min = stored.Minute;
  local.tm_isdst = -1;  // whichever applies on that day
  return std::mktime(&local);
}

std::string_view OutcomeName(TBackupOutcome outcome) {
  switch (outcome) {
    case TBackupOutcome::Copied:
      return "copied";
    case TBackupOutcome::Damaged:
      return "damaged";
    case TBackupOutcome::AlreadyThere:
      return "already_there";
    case TBackupOutcome::Failed:
      break;
  }
  return "failed";
}

// Tells whether song.Copy describes a real copy. For the other outcomes its byte count and damage
// are only defaults, though AlreadyThere does fill in Copy.File.
bool Written(TBackupOutcome outcome) {
  return outcome == TBackupOutcome::Copied || outcome == TBackupOutcome::Damaged;
}

std::string TooManyNames(std::string_view verb) {
  return "other files " + std::string(verb) + " all of its " + std::to_string(TSongFolder::MostNames) + " names";
}

}  // namespace

// The division rounds down: 29570 bytes show as 28kb, and a song under 1024 bytes as 0kb. The
// space at the end is where BackupLineEnd's text or the bar goes on.
std::string BackupLineStart(const TBackupSong& song) {
  return "Slot " + std::to_string(song.Slot) + ": " + song.Name + " (" + std::to_string(song.Size / 1024) + "kb) ";
}

// A copy marked as damaged is tested before own, since its name differs from song.Name by the mark
// alone and must not be explained by another file holding the name.
std::string BackupLineEnd(const TBackupSong& song) {
  if (song.Outcome == TBackupOutcome::Failed) return "failed: " + song.Error;
  const bool own = song.FileName == song.Name;
  if (song.Outcome == TBackupOutcome::AlreadyThere) {
    return own ? std::string("already there") : "already there as '" + song.FileName + "'";
  }
  std::string words;
  if (song.DamagedName) {
    words = "saved as '" + song.FileName + "'";
  } else {
    words = own ? std::string("copied") : "saved as '" + song.FileName + "' ('" + song.Name + "' is another file)";
  }
  if (!song.Copy.Whole) words += ", " + song.Copy.DamageWords();
  if (song.TimeNote) words += "; " + *song.TimeNote + ", so the file has the time of the copy";
  return words;
}

// An existing file gives its path but 0 bytes and no damage, because nothing was read from it in
// this run.
TJson BackupSongJson(const TBackupSong& song) {
  const bool written = Written(song.Outcome);
  const bool there = written || song.Outcome == TBackupOutcome::AlreadyThere;
  return {{"slot", song.Slot},
          {"file_name", NameText(song.Stored)},
          {"file_name_bytes", ByteArray(song.Stored)},
          {"name", song.Name},
          {"size_bytes", song.Size},
          {"outcome", OutcomeName(song.Outcome)},
          {"file", there ? TJson(song.Copy.File) : TJson(nullptr)},
          {"bytes", written ? song.Copy.Bytes : 0},
          {"salvaged", written && song.Copy.Salvaged},
          {"damaged", written ? DamagedJson(song.Copy) : TJson::array()},
          {"damage_text", written ? DamageTextJson(song.Copy) : TJson(nullptr)},
          {"time_note", song.TimeNote ? TJson(*song.TimeNote) : TJson(nullptr)},
          {"error", song.Outcome == TBackupOutcome::Failed ? TJson(song.Error) : TJson(nullptr)}};
}

// Damaged copies are part of the copied figure: two whole songs and one damaged give "Songs
// copied: 3 (damaged: 1)".
std::string BackupSummaryLine(const TBackupSummary& summary) {
  const std::string damaged = summary.Damaged > 0 ? " (damaged: " + std::to_string(summary.Damaged) + ")" : "";
  const std::string hint = summary.SalvageWouldCopy > 0 ? "; " + std::string(SalvageHint) : "";
  return "Songs copied: " + std::to_string(summary.Copied) + damaged +
         ", already there: " + std::to_string(summary.AlreadyThere) + ", failed: " + std::to_string(summary.Failed) +
         "; bytes copied: " + std::to_string(summary.BytesCopied) + hint;
}

TJson BackupSummaryJson(const TBackupSummary& summary) {
  return {{"copied", summary.Copied},
          {"damaged", summary.Damaged},
          {"already_there", summary.AlreadyThere},
          {"failed", summary.Failed},
          {"bytes_copied", summary.BytesCopied},
          {"salvage_would_copy", summary.SalvageWouldCopy}};
}

TSongBackup::TSongBackup(TConsole& console, TConsole& errors, TPageSource& pages, TVoqFilesystem& filesystem,
                         std::string_view folder, bool salvage)
    : Console(console), Errors(errors), Pages(pages), Filesystem(filesystem), Folder(folder), Salvage(salvage),
      Buffer(CopyPieceSize) {
  for (const std::int32_t slot : Slots()) {
    Names[static_cast<std::size_t>(slot)] = SongFileName(FieldText(Filesystem.GetFileEntry(slot).FileName), slot);
  }
  // Needs a second pass, as a clash may be with a later slot. Empty slots keep an empty name,
  // which SongFileName never returns, so they clash with no song.
  for (const std::int32_t slot : Slots()) {
    const std::string& name = Names[static_cast<std::size_t>(slot)];
    Shared[static_cast<std::size_t>(slot)] = std::ranges::count(Names, name) > 1;
  }
}

std::vector<std::int32_t> TSongBackup::Slots() const {
  std::vector<std::int32_t> slots;
  for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
    if (Filesystem.GetFileEntry(slot).FileId != EmptySlotId) slots.push_back(slot);
  }
  return slots;
}

// Ends the line that Copy began with BackupLineStart, so it must come after that line's start is
// written.
TBackupSong TSongBackup::Fail(TBackupSong song, std::string why) {
  song.Outcome = TBackupOutcome::Failed;
  song.Error = std::move(why);
  Console.WriteLine(BackupLineEnd(song));
  // Said on standard error as well, where a run whose output goes to a file
  // still shows it.
  Errors.WriteLine("voqcmdline: slot " + std::to_string(song.Slot) + " (" + song.Name + ") was not copied: " +
                   song.Error);
  return song;
}

TBackupSong TSongBackup::BackUp(std::int32_t slot) {
  const auto at = static_cast<std::size_t>(slot);
  if (slot < 0 || slot >= SlotCount || Filesystem.GetFileEntry(slot).FileId == EmptySlotId) {
    throw std::logic_error("backup: slot " + std::to_string(slot) + " holds no song");
  }
  // Damaged is left out on purpose of the outcomes refused here, so such a slot may be tried again
  // just as a failed one may.
  if (Counts[at] && (Counts[at]->Outcome == TBackupOutcome::Copied ||
                     Counts[at]->Outcome == TBackupOutcome::AlreadyThere)) {
    throw std::logic_error("backup: slot " + std::to_string(slot) + " is in the folder already");
  }
  TBackupSong song = Copy(slot);
  // Replaces the slot's earlier outcome, so a retry is counted once. When Copy throws, this is not
  // reached and the earlier entry, if there is one, stands.
  Counts[at] = TCount{song.Outcome, Written(song.Outcome) ? song.Copy.Bytes : 0, song.SalvageWouldCopy};
  return song;
}

TBackupSong TSongBackup::Copy(std::int32_t slot) {
  const auto at = static_cast<std::size_t>(slot);
  TVoqStream stream(Pages, Filesystem, slot);
  TBackupSong song;
  song.Slot = slot;
  song.Stored = FieldText(stream.Entry().FileName);
  song.Size = stream.Entry().FileSize;
  // The names the song tries, in order: its own (with the slot's number when
  // another slot's name comes out the same), then with the slot's number,
  // then with a count as well. A damaged copy tries the same names marked
  // ".damaged".
  const auto names = [&, shared = Shared[at], own = Names[at]](bool damaged) -> TSongNames {
    // Captures by value, so the returned function owns its name. For "a.mp3" in slot 3 it gives
    // "a.mp3", "a (slot 3).mp3", "a (slot 3, 2).mp3"; a shared name starts at the second of these.
    // Marked, the second is "a (slot 3).damaged.mp3".
    return [=](int index) {
      std::string name;
      if (shared) {
        name = NameWithSlot(own, slot, index + 1);
      } else {
        name = index == 0 ? own : NameWithSlot(own, slot, index);
      }
      return damaged ? NameWithMark(name, "damaged") : name;
    };
  };
  song.Name = names(false)(0);
  Console.Write(BackupLineStart(song));
  // CopySong relies on this check when it narrows the size to a signed 32-bit number.
  if (const std::optional<std::string> damage = SongDamage(stream, slot)) return Fail(std::move(song), *damage);
  // An image that lacks a page of the song: the songs after it may still be
  // whole there. Salvaged, it is a damaged copy, which never takes a name
  // that holds the song.
  const std::optional<std::string> missing = stream.FirstPageUnavailable();
  if (missing && !Salvage) {
    song.SalvageWouldCopy = true;
    return Fail(std::move(song), PageFaultText(TPageFault::NotInImage, *missing));
  }
  song.DamagedName = missing.has_value();
  std::string timeNote;
  // Size and time are what Find gets to recognise the song's file by. The time is empty when the
  // timestamp is unusable, and timeNote then holds the reason until a copy is really written.
  const TSongLook look{song.Size, SongFileTime(stream.Entry(), timeNote)};
  std::optional<TSongFolder::TName> name = Folder.Find(names(song.DamagedName), look, song.DamagedName);
  if (!name) return Fail(std::move(song), TooManyNames("hold"));
  if (name->Place == TPlace::Song) {
    song.Outcome = TBackupOutcome::AlreadyThere;
    song.FileName = name->Name;
    song.Copy.File = Folder.PathOf(name->Name);
    Console.WriteLine(BackupLineEnd(song));
    return song;
  }

  const std::string path = Folder.PathOf(name->Name);
  TLocalFile file = TLocalFile::CreateNew(path);
  if (look.Time) file.SetModificationTime(*look.Time);
  TProgressBar bar(Console, {.Label = "", .Drawn = Console.IsTerminal()});
  // The callback runs once every byte is written and the player has answered again. What it throws
  // is caught inside CopySong, which ends the bar's line and rethrows it with how far the copy
  // came.
  song.Copy = CopySong(stream, file, bar, Buffer, slot, path, Salvage, [&](TLocalFile& copy, const TSongResult& result) {
    // Pages found missing on the way: the copy takes a damaged name.
    if (result.Salvaged && !song.DamagedName) {
      song.DamagedName = true;
      name = Folder.Find(names(true), look, true);
      if (!name) throw std::runtime_error(TooManyNames("hold"));
    }
    // The commit may settle on another name than Find did, so the final name and path are read
    // from its result below, not from path.
    name = Folder.CommitNew(copy, names(song.DamagedName), look, *name);
    if (!name) throw std::runtime_error(TooManyNames("took"));
  });
  // Without salvage a copy can still be Damaged, when its MP3 frames break; it then keeps an
  // unmarked name.
  song.Outcome = song.Copy.Whole ? TBackupOutcome::Copied : TBackupOutcome::Damaged;
  song.FileName = name->Name;
  song.Copy.File = Folder.PathOf(name->Name);
  if (!look.Time) song.TimeNote = timeNote;
  bar.Finish(BackupLineEnd(song));
  return song;
}

// Slots never tried, or whose only tries threw, have no entry and appear in no figure.
TBackupSummary TSongBackup::Summary() const {
  TBackupSummary summary;
  for (const std::optional<TCount>& count : Counts) {
    if (!count) continue;
    switch (count->Outcome) {
      case TBackupOutcome::Damaged:
        ++summary.Damaged;
        [[fallthrough]];
      case TBackupOutcome::Copied:
        ++summary.Copied;
        summary.BytesCopied += count->Bytes;
        break;
      case TBackupOutcome::AlreadyThere:
        ++summary.AlreadyThere;
        break;
      case TBackupOutcome::Failed:
        ++summary.Failed;
        if (count->SalvageWouldCopy) ++summary.SalvageWouldCopy;
        break;
    }
  }
  return summary;
}

}  // namespace voq
