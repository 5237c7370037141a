#include "frontend/RecoverCommand.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/CommandLine.h"
#include "frontend/LocalFile.h"
#include "frontend/SongCopy.h"
#include "frontend/SongFileName.h"
#include "frontend/SongFolder.h"
#include "player/Filesystem.h"
#include "player/PageSource.h"
#include "rescue/DeletedSongs.h"

namespace voq {

namespace {

// The bytes of the artist and of the title a name takes from tags, so that
// the name stays within what a folder takes (255 bytes).
constexpr std::size_t MostTagBytes = 100;

// What became of one song found.
struct TRecovered {
  enum class TOutcome { Written, AlreadyThere, Failed };
  TFoundSong Found;
  TSongRead Read;
  std::string Name;  // the file's name: the one it took, or the one it tried first
  TOutcome Outcome = TOutcome::Written;
  std::string File;  // the file written or found
  std::string Error;
};

// What recover did: each song found, in order.
struct TRecoverOutcome {
  std::vector<TRecovered> Songs;
};

// text cut to at most bytes bytes, never inside a UTF-8 character.
std::string CutText(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The name a song takes before the mark of a part: its entry's stored name,
// else "ARTIST - TITLE.mp3" from its tags, else recovered-BLOCK.mp3.
std::string SongName(const TFoundSong& found, const TSongRead& read) {
  if (found.Slot) return SongFileName(found.StoredName, *found.Slot);
  const std::string artist = CutText(read.Tags.Artist, MostTagBytes);
  const std::string title = CutText(read.Tags.Title, MostTagBytes);
  if (!artist.empty() || !title.empty()) {
    const std::string text = artist.empty() ? title : title.empty() ? artist : artist + " - " + title;
    return SongFileName(text + ".mp3", 0);
  }
  return "recovered-" + std::to_string(found.Blocks.front()) + ".mp3";
}

// Writes the song found into the folder: its bytes into a new file, then the
// file takes the first of its names that no file holds, unless a file of
// its name and size is there already (the song, written before).
TRecovered WriteSong(TDeletedSongs& songs, const TFoundSong& found, TSongFolder& folder) {
  TRecovered song;
  song.Found = found;
  TLocalFile file = TLocalFile::CreateNew(folder.PathOf("recovered.mp3"));
  song.Read = songs.Read(found, [&](std::span<const std::uint8_t> bytes) { file.Write(bytes); });
  const std::string base = song.Read.Whole ? SongName(found, song.Read)
                                           : NameWithMark(SongName(found, song.Read), "partial");
  song.Name = base;
  if (song.Read.Bytes == 0) {
    song.Outcome = TRecovered::TOutcome::Failed;
    song.Error = "not one of its frames is whole";
    return song;
  }
  const TSongNames names = [&](int index) {
    return index == 0 ? base : NameWithMark(base, std::to_string(index + 1));
  };
  const TSongLook look{static_cast<std::uint32_t>(song.Read.Bytes), std::nullopt};
  std::optional<TSongFolder::TName> name = folder.Find(names, look, false);
  if (name && name->Place == TPlace::Free) name = folder.CommitNew(file, names, look, *name);
  if (!name) {
    song.Outcome = TRecovered::TOutcome::Failed;
    song.Error = "other files hold all of its names";
    return song;
  }
  song.Name = name->Name;
  song.File = folder.PathOf(name->Name);
  if (name->Place == TPlace::Song) song.Outcome = TRecovered::TOutcome::AlreadyThere;
  return song;
}

// Blocks in order, a run of neighbours (up or down) as "FIRST-LAST":
// "12-15, 40, 9-7".
std::string BlockList(const std::vector<std::int32_t>& blocks) {
  std::string text;
  for (std::size_t first = 0; first < blocks.size();) {
    std::size_t last = first;
    const std::int32_t step = first + 1 < blocks.size() ? blocks[first + 1] - blocks[first] : 0;
    if (step == 1 || step == -1) {
      while (last + 1 < blocks.size() && blocks[last + 1] - blocks[last] == step) ++last;
    }
    text += (text.empty() ? "" : ", ") + std::to_string(blocks[first]);
    if (last > first) text += "-" + std::to_string(blocks[last]);
    first = last + 1;
  }
  return text;
}

// How the MP3 check of a written song reads as a copy's result.
TSongResult CopyResult(const TRecovered& song) {
  TSongResult result;
  result.File = song.File;
  result.Bytes = song.Read.Bytes;
  result.Damaged = song.Read.Check.Damaged;
  result.Whole = song.Read.Whole && song.Read.Check.Damaged.empty();
  return result;
}

TRecoverSummary Summarize(const TRecoverOutcome& outcome) {
  TRecoverSummary summary;
  for (const TRecovered& song : outcome.Songs) {
    switch (song.Outcome) {
      case TRecovered::TOutcome::Written:
        ++(song.Read.Whole ? summary.Whole : summary.Partial);
        if (song.Read.Whole && !song.Read.Check.Damaged.empty()) ++summary.Damaged;
        summary.BytesWritten += song.Read.Bytes;
        break;
      case TRecovered::TOutcome::AlreadyThere:
        ++summary.AlreadyThere;
        break;
      case TRecovered::TOutcome::Failed:
        ++summary.Failed;
        break;
    }
  }
  return summary;
}

// The outcome as the console lines, and with json as the document's songs
// and summary. Returns the summary.
TRecoverSummary ShowOutcome(const TRecoverOutcome& outcome, TConsole& console, TConsole& errors, TJson* json) {
  if (json) (*json)["songs"] = TJson::array();
  for (const TRecovered& song : outcome.Songs) {
    const std::string kind = std::string(song.Read.Whole ? "whole" : "partial") + ", blocks " +
                             BlockList(song.Found.Blocks);
    const std::string stop = SongStopText(song.Read);
    const std::string bytes = std::to_string(song.Read.Bytes) + " bytes, ";
    const TSongResult result = CopyResult(song);
    std::string line = "'" + song.Name + "' (";
    const char* outcomeName = "written";
    switch (song.Outcome) {
      case TRecovered::TOutcome::Written:
        line += bytes + kind + ")";
        if (song.Read.Whole && !result.Whole) line += ", " + result.DamageWords();
        if (!stop.empty()) line += ": " + stop;
        break;
      case TRecovered::TOutcome::AlreadyThere:
        line += bytes + kind + "): already there";
        outcomeName = "already_there";
        break;
      case TRecovered::TOutcome::Failed:
        line += kind + "): failed: " + song.Error;
        errors.WriteLine("voqcmdline: '" + song.Name + "' was not recovered: " + song.Error);
        outcomeName = "failed";
        break;
    }
    console.WriteLine(line);
    if (!json) continue;
    const bool written = song.Outcome == TRecovered::TOutcome::Written;
    (*json)["songs"].push_back({{"name", ValidUtf8(song.Name)},
                                {"slot", song.Found.Slot ? TJson(*song.Found.Slot) : TJson(nullptr)},
                                {"found_whole", song.Read.Whole},
                                {"blocks", song.Found.Blocks},
                                {"stop", stop.empty() ? TJson(nullptr) : TJson(stop)},
                                {"outcome", outcomeName},
                                {"file", song.File.empty() ? TJson(nullptr) : TJson(song.File)},
                                {"bytes", song.Read.Bytes},
                                {"damaged", written ? DamagedJson(result) : TJson::array()},
                                // Only a song found whole tells its damage: a part is known to be cut.
                                {"damage_text", written && song.Read.Whole ? DamageTextJson(result) : TJson(nullptr)},
                                {"error", song.Error.empty() ? TJson(nullptr) : TJson(song.Error)}});
  }
  const TRecoverSummary summary = Summarize(outcome);
  console.WriteLine("Songs recovered: " + std::to_string(summary.Whole + summary.Partial) +
                    " (whole: " + std::to_string(summary.Whole) + ", partial: " + std::to_string(summary.Partial) +
                    "), already there: " + std::to_string(summary.AlreadyThere) +
                    ", failed: " + std::to_string(summary.Failed) +
                    "; bytes written: " + std::to_string(summary.BytesWritten));
  if (json) {
    (*json)["summary"] = {{"recovered", summary.Whole + summary.Partial},
                          {"whole", summary.Whole},
                          {"partial", summary.Partial},
                          {"already_there", summary.AlreadyThere},
                          {"failed", summary.Failed},
                          {"bytes_written", summary.BytesWritten}};
  }
  return summary;
}

}  // namespace

TRecoverSummary RecoverDeletedSongs(TConsole& console, TConsole& errors, TPageSource& pages,
                                    TVoqFilesystem& filesystem, std::string_view folder, TJson* json) {
  TDeletedSongs songs(pages, filesystem);
  TRecoverOutcome outcome;
  TSongFolder songFolder(folder);
  for (const TFoundSong& found : songs.Songs()) outcome.Songs.push_back(WriteSong(songs, found, songFolder));
  return ShowOutcome(outcome, console, errors, json);
}

int RunRecoverCommand(TConsole& console, TConsole& errors, TPageSource& pages, std::string_view folder,
                      TJson* json) {
  if (!pages.Connect()) return StatusFailure;
  console.WriteLine("Downloading filesystem information ...");
  const auto filesystem = std::make_unique<TVoqFilesystem>(pages);
  if (const std::optional<std::string> problem = PrepareFolder(std::string(folder))) {
    console.WriteLine(*problem);
    return StatusFailure;
  }
  const TRecoverSummary summary = RecoverDeletedSongs(console, errors, pages, *filesystem, folder, json);
  return summary.AllWhole() ? StatusSuccess : StatusFailure;
}

}  // namespace voq
