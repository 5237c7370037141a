#include "frontend/BackupCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "frontend/CommandLine.h"
#include "frontend/LocalFile.h"
#include "frontend/NoPlayerReport.h"
#include "frontend/ProgressBar.h"
#include "frontend/SongCopy.h"
#include "frontend/SongFileName.h"
#include "frontend/SongFolder.h"
#include "player/Filesystem.h"
#include "player/FilesystemLayout.h"
#include "player/PageSource.h"
#include "player/SongStream.h"
#include "player/Timestamp.h"

namespace voq {

namespace {

// The names a song tries, its own and those with its slot's number, before
// it counts as failed.
constexpr int MostNames = 100;

// The years of the file times every common filesystem keeps as they are
// given (FAT from 1980, 32-bit times up to 2038): a time outside them would
// come back changed, and the file would no longer be recognised as the song.
constexpr std::int32_t FirstFileTimeYear = 1980;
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
  std::tm local{};
  local.tm_year = stored.Year - 1900;
  local.tm_mon = stored.Month - 1;
  local.tm_mday = stored.Day;
  local.tm_hour = stored.Hour;
  local.tm_min = stored.Minute;
  local.tm_isdst = -1;  // whichever applies on that day
  return std::mktime(&local);
}

// A song to back up and the name made from its stored one.
struct TSongPlan {
  std::int32_t Slot = 0;
  std::string Stored;   // the name as the player stores it
  std::string Name;     // SongFileName
  bool Shared = false;  // another slot's name comes out the same

  // The names the song tries, in order: its own (with the slot's number when
  // it is shared), then with the slot's number, then with a count as well.
  // A damaged copy tries the same names marked ".damaged".
  std::string Candidate(int index, bool damaged = false) const {
    std::string name;
    if (Shared) {
      name = NameWithSlot(Name, Slot, index + 1);
    } else {
      name = index == 0 ? Name : NameWithSlot(Name, Slot, index);
    }
    return damaged ? NameWithMark(name, "damaged") : name;
  }
};

std::vector<TSongPlan> PlanSongs(const TVoqFilesystem& filesystem) {
  std::vector<TSongPlan> plans;
  plans.reserve(SlotCount);
  for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
    const TFileEntry& entry = filesystem.GetFileEntry(slot);
    if (entry.FileId == EmptySlotId) continue;
    const std::string stored(FieldText(entry.FileName));
    plans.push_back({.Slot = slot, .Stored = stored, .Name = SongFileName(stored, slot)});
  }
  for (TSongPlan& plan : plans) {
    plan.Shared = std::ranges::count(plans, plan.Name, &TSongPlan::Name) > 1;
  }
  return plans;
}

class TBackup {
 public:
  TBackup(TConsole& console, TConsole& errors, TPageSource& pages, TVoqFilesystem& filesystem,
          std::string_view folder, bool salvage, TJson* json)
      : Console(console), Errors(errors), Pages(pages), Filesystem(filesystem), Folder(folder), Salvage(salvage),
        Json(json), Buffer(CopyPieceSize) {
    // Each song goes into the document as it is done, so that a backup that
    // stops part-way still tells the songs before.
    if (Json) (*Json)["songs"] = TJson::array();
  }

  void BackUp(const TSongPlan& plan);

  // The summary line.
  std::string Summary() const {
    const std::string damaged = Damaged > 0 ? " (damaged: " + std::to_string(Damaged) + ")" : "";
    const std::string hint = Salvageable > 0 ? "; " + std::string(SalvageHint) : "";
    return "Songs copied: " + std::to_string(Copied) + damaged + ", already there: " + std::to_string(AlreadyThere) +
           ", failed: " + std::to_string(Failed) + "; bytes copied: " + std::to_string(BytesCopied) + hint;
  }
  bool AnyFailed() const noexcept { return Failed > 0 || Damaged > 0; }

  // The summary's figures, for --json.
  void WriteSummary() const {
    if (!Json) return;
    (*Json)["summary"] = {{"copied", Copied},
                          {"damaged", Damaged},
                          {"already_there", AlreadyThere},
                          {"failed", Failed},
                          {"bytes_copied", BytesCopied},
                          {"salvage_would_copy", Salvageable}};
  }

 private:
  std::string PathOf(const std::string& name) const {
    return Folder.ends_with('/') ? Folder + name : Folder + "/" + name;
  }

  // Ends the song's line with why it failed, and says so on standard error
  // as well, where a run whose output goes to a file still shows it.
  void Fail(const TSongPlan& plan, const std::string& name, const std::string& why) {
    Console.WriteLine("failed: " + why);
    Record(plan, "failed", [&](TJson& song) { song["error"] = why; });
    Errors.WriteLine("voqcmdline: slot " + std::to_string(plan.Slot) + " (" + name + ") was not copied: " + why);
    ++Failed;
  }

  // The song's outcome in the document, with --json: its keys as a song
  // that was not copied has them, then those fill sets.
  template <typename TFill>
  void Record(const TSongPlan& plan, std::string_view outcome, TFill fill) {
    if (!Json) return;
    TJson song = {{"slot", plan.Slot},
                  {"file_name", ValidUtf8(plan.Stored)},
                  {"file_name_bytes", ByteArray(plan.Stored)},
                  {"name", ValidUtf8(plan.Candidate(0))},
                  {"size_bytes", Filesystem.GetFileEntry(plan.Slot).FileSize},
                  {"outcome", outcome},
                  {"file", nullptr},
                  {"bytes", 0},
                  {"salvaged", false},
                  {"damaged", TJson::array()},
                  {"damage_text", nullptr},
                  {"time_note", nullptr},
                  {"error", nullptr}};
    fill(song);
    (*Json)["songs"].push_back(std::move(song));
  }

  // Where a song goes: the index of its name, and what the name holds.
  struct TPlaceFound {
    int Index;
    TPlace Place;
  };

  // The first of the song's names (its damaged ones when damaged) from
  // index from on that no song before it took in this run and that is free
  // (or, unless freeOnly, holds the song); the name is then the song's.
  // Nothing when every name is taken.
  std::optional<TPlaceFound> FindPlace(const TSongPlan& plan, int from, std::uint32_t size,
                                       std::optional<std::time_t> time, bool freeOnly, bool damaged = false) {
    for (int index = from; index < MostNames; ++index) {
      const std::string name = plan.Candidate(index, damaged);
      if (Given.contains(name)) continue;
      const TPlace place = LookAt(PathOf(name), size, time);
      if (place == TPlace::Taken || (freeOnly && place != TPlace::Free)) continue;
      Given.insert(name);
      return TPlaceFound{index, place};
    }
    return std::nullopt;
  }

  TConsole& Console;
  TConsole& Errors;
  TPageSource& Pages;
  TVoqFilesystem& Filesystem;
  std::string Folder;
  bool Salvage;
  TJson* Json;                       // where the songs go with --json, else null
  std::vector<std::uint8_t> Buffer;  // taken once for every song
  std::set<std::string> Given;       // the names of the songs so far
  int Copied = 0;
  int Damaged = 0;  // of the songs copied, those not whole
  int AlreadyThere = 0;
  int Failed = 0;
  int Salvageable = 0;  // of the songs failed, those --salvage would copy
  std::int64_t BytesCopied = 0;
};

void TBackup::BackUp(const TSongPlan& plan) {
  TVoqStream stream(Pages, Filesystem, plan.Slot);
  const std::uint32_t size = stream.Entry().FileSize;
  const std::string own = plan.Candidate(0);
  // The size in kilobytes, as list shows it, keeps the line with its bar
  // within 80 columns.
  Console.Write("Slot " + std::to_string(plan.Slot) + ": " + own + " (" + std::to_string(size / 1024) + "kb) ");
  if (const std::optional<std::string> damage = SongDamage(stream, plan.Slot)) {
    Fail(plan, own, *damage);
    return;
  }
  // An image that lacks a page of the song: the songs after it may still be
  // whole there. Salvaged, it is a damaged copy, which never takes a name
  // that holds the song.
  const std::optional<std::string> missing = stream.FirstPageUnavailable();
  if (missing && !Salvage) {
    Fail(plan, own, PageFaultText(TPageFault::NotInImage, *missing));
    ++Salvageable;
    return;
  }
  bool damaged = missing.has_value();
  std::string timeNote;
  const std::optional<std::time_t> time = SongFileTime(stream.Entry(), timeNote);
  const std::optional<TPlaceFound> found = FindPlace(plan, 0, size, time, damaged, damaged);
  if (!found) {
    Fail(plan, own, "other files hold all of its " + std::to_string(MostNames) + " names");
    return;
  }
  int index = found->Index;
  if (found->Place == TPlace::Song) {
    Console.WriteLine(index == 0 ? std::string("already there") : "already there as '" + plan.Candidate(index) + "'");
    ++AlreadyThere;
    Record(plan, "already_there", [&](TJson& song) { song["file"] = PathOf(plan.Candidate(index)); });
    return;
  }

  const std::string path = PathOf(plan.Candidate(index, damaged));
  TLocalFile file = TLocalFile::CreateNew(path);
  if (time) file.SetModificationTime(*time);
  TProgressBar bar(Console, {.Label = "", .Drawn = Console.IsTerminal()});
  TSongResult copied =
      CopySong(stream, file, bar, Buffer, plan.Slot, path, Salvage, [&](TLocalFile& copy, const TSongResult& result) {
        // Pages found missing on the way: the copy takes a damaged name.
        if (result.Salvaged && !damaged) {
          damaged = true;
          const std::optional<TPlaceFound> place = FindPlace(plan, 0, size, time, true, true);
          if (!place) throw std::runtime_error("other files hold all of its " + std::to_string(MostNames) + " names");
          index = place->Index;
        }
        // A file that took the name meanwhile stays: the copy takes the next
        // name that is free.
        while (!copy.CommitNew(PathOf(plan.Candidate(index, damaged)))) {
          const std::optional<TPlaceFound> next = FindPlace(plan, index + 1, size, time, true, damaged);
          if (!next) throw std::runtime_error("other files took all of its " + std::to_string(MostNames) + " names");
          index = next->Index;
        }
      });
  copied.File = PathOf(plan.Candidate(index, damaged));
  std::string result;
  if (damaged) {
    result = "saved as '" + plan.Candidate(index, damaged) + "'";
  } else {
    result = index == 0 ? std::string("copied")
                        : "saved as '" + plan.Candidate(index) + "' ('" + own + "' is another file)";
  }
  if (!copied.Whole) {
    result += ", " + copied.DamageWords();
    ++Damaged;
  }
  if (!time) result += "; " + timeNote + ", so the file has the time of the copy";
  bar.Finish(result);
  ++Copied;
  BytesCopied += copied.Bytes;
  Record(plan, copied.Whole ? "copied" : "damaged", [&](TJson& song) {
    song["file"] = copied.File;
    song["bytes"] = copied.Bytes;
    song["salvaged"] = copied.Salvaged;
    song["damaged"] = DamagedJson(copied);
    song["damage_text"] = DamageTextJson(copied);
    if (!time) song["time_note"] = timeNote;
  });
}

}  // namespace

int RunBackupCommand(TConsole& console, TConsole& errors, TPageSource& pages, std::string_view folder,
                     bool salvage, TJson* json) {
  if (!pages.Connect()) return ReportNoPlayer(errors);
  console.WriteLine("Downloading filesystem information ...");
  const auto filesystem = std::make_unique<TVoqFilesystem>(pages);
  if (const std::optional<std::string> problem = PrepareFolder(std::string(folder))) {
    console.WriteLine(*problem);
    return StatusFailure;
  }
  TBackup backup(console, errors, pages, *filesystem, folder, salvage, json);
  for (const TSongPlan& plan : PlanSongs(*filesystem)) backup.BackUp(plan);
  console.WriteLine(backup.Summary());
  backup.WriteSummary();
  return backup.AnyFailed() ? StatusFailure : StatusSuccess;
}

}  // namespace voq
