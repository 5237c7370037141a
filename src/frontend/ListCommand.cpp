/*
 * Reads the filesystem information into a TListing, then writes that to the console and, if asked,
 * to JSON. Damage found on the way is collected as text, and ThrowDamage turns it into a single
 * exception after everything has been put out. The memory helpers and ThrowDamage serve the info
 * command as well.
 */
#include "frontend/ListCommand.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "frontend/CommandLine.h"
#include "frontend/NoPlayerReport.h"
#include "frontend/SongFileName.h"
#include "player/BitRate.h"
#include "player/Filesystem.h"
#include "player/FilesystemLayout.h"
#include "player/PageSource.h"

namespace voq {

namespace {

// The song's lines, as the listing has always shown them.
void WriteSong(TConsole& console, const TSongListing& song) {
  std::string line = "Slot " + std::to_string(song.Slot) + ": ";
  line.append(song.FileName);
  line.append(" (file timestamp = ").append(song.Timestamp ? DateTimeToText(*song.Timestamp) : "invalid").append(")");
  console.WriteLine(line);
  console.WriteLine("  Title : " + song.Title);
  console.WriteLine("  Artist: " + song.Artist);
  // Whole-number divisions that drop the rest: 3,500,000 bytes show as 3417kb, and a BitRate of
  // 131072 shows as 128kbps.
  console.WriteLine("  Info  : " + std::to_string(song.Size / 1024) + "kb, " + std::to_string(song.BitRate / 1024) +
                    "kbps, duration " + std::to_string(song.Duration) + " seconds");
}

// ISO 8601, to the second, local time as the player keeps it (no zone).
std::string IsoTimestamp(const TDateTime& time) {
  // Nineteen characters for a four-digit year, so the buffer has room to spare.
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", time.Year, time.Month, time.Day, time.Hour,
                time.Minute, time.Second);
  return text;
}

// The file name goes out as text and as its stored bytes, since a text made valid UTF-8 may no
// longer tell the exact bytes. The size stays in bytes here, where the console rounds down to kb.
TJson SongJson(const TSongListing& song) {
  return {
      {"slot", song.Slot},
      {"file_name", NameText(song.FileName)},
      {"file_name_bytes", ByteArray(song.FileName)},
      {"title", ValidUtf8(song.Title)},
      {"artist", ValidUtf8(song.Artist)},
      {"size_bytes", song.Size},
      {"bit_rate_kbps", song.BitRate / 1024},
      {"duration_seconds", song.Duration},
      {"timestamp", song.Timestamp ? TJson(IsoTimestamp(*song.Timestamp)) : TJson(nullptr)},
  };
}

}  // namespace

// Only a TFilesystemError from the free figure is caught; it leaves FreeBytes empty, and the total
// is read all the same.
TMemoryFigures ReadMemoryFigures(const TVoqFilesystem& filesystem, std::vector<std::string>& damage) {
  TMemoryFigures figures;
  try {
    figures.FreeBytes = filesystem.GetFreeMemory();
  } catch (const TFilesystemError& error) {
    // The prefix is taken off here because ThrowDamage puts it once before the whole list.
    damage.push_back(WithoutDamagePrefix(error.what()));
  }
  figures.TotalBytes = filesystem.GetTotalMemory();
  return figures;
}

std::string MemoryLine(const TMemoryFigures& figures) {
  return "Memory free/total: " + (figures.FreeBytes ? std::to_string(*figures.FreeBytes >> 10) : std::string("?")) +
         "/" + std::to_string(figures.TotalBytes >> 10) + " kb";
}

// Unknown free memory is null, which keeps it apart from a full player's 0.
TJson MemoryJson(const TMemoryFigures& figures) {
  return {{"free_bytes", figures.FreeBytes ? TJson(*figures.FreeBytes) : TJson(nullptr)},
          {"total_bytes", figures.TotalBytes}};
}

void ThrowDamage(const std::vector<std::string>& damage) {
  if (damage.empty()) return;
  std::string message(DamagePrefix);
  // Two entries "a" and "b" become the prefix followed by "a; b".
  for (std::size_t i = 0; i < damage.size(); ++i) message.append(i == 0 ? "" : "; ").append(damage[i]);
  throw TFilesystemError(message);
}

TListing ReadListing(const TVoqFilesystem& filesystem) {
  TListing listing;
  // A damaged table still shows every song; the damage is named at the end.
  listing.Memory = ReadMemoryFigures(filesystem, listing.Damage);
  std::string invalidTimestamps;  // the slots, listed
  int invalidCount = 0;
  for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
    const TFileEntry& entry = filesystem.GetFileEntry(slot);
    // Empty slots are left out, so a song's index in Songs is not its slot number; that is why
    // each song carries its Slot.
    if (entry.FileId == EmptySlotId) continue;
    TSongListing& song = listing.Songs.emplace_back();
    song.Slot = slot;
    song.FileName = FieldText(entry.FileName);
    song.Title = FieldText(entry.Title);
    song.Artist = FieldText(entry.Artist);
    song.Size = entry.FileSize;
    song.BitRate = EntryBitRate(entry);
    song.Duration = entry.Duration;
    try {
      // Done last, when the other fields are filled: a bad timestamp leaves only Timestamp empty
      // and the song stays in the listing.
      song.Timestamp = EntryTimestampToDateTime(entry);
    } catch (const TDateTimeError&) {
      // The count before the increment tells whether a comma is needed: slots 4 and 9 give "4, 9".
      invalidTimestamps.append(invalidCount++ == 0 ? "" : ", ").append(std::to_string(slot));
    }
  }
  if (invalidCount > 0) {
    // All bad timestamps share one damage entry, with the wording chosen by their number.
    listing.Damage.push_back((invalidCount == 1 ? "invalid timestamp in slot " : "invalid timestamps in slots ") +
                             invalidTimestamps);
  }
  return listing;
}

int RunListCommand(TConsole& console, TConsole& errors, TPageSource& pages, TJson* json) {
  if (!pages.Connect()) return ReportNoPlayer(errors);
  console.WriteLine("Downloading filesystem information ...");
  const auto filesystem = std::make_unique<TVoqFilesystem>(pages);
  const TListing listing = ReadListing(*filesystem);
  console.WriteLine(MemoryLine(listing.Memory));
  for (const TSongListing& song : listing.Songs) WriteSong(console, song);
  if (json) {
    (*json)["memory"] = MemoryJson(listing.Memory);
    // This reference into the document holds only while no further key is added to it.
    TJson& songs = (*json)["songs"] = TJson::array();
    for (const TSongListing& song : listing.Songs) songs.push_back(SongJson(song));
  }
  // Comes after the console lines and the JSON keys, as it throws when there is damage and nothing
  // after it would run.
  ThrowDamage(listing.Damage);
  return StatusSuccess;
}

}  // namespace voq
