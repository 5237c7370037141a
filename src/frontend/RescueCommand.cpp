#include "frontend/RescueCommand.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "frontend/CommandLine.h"
#include "frontend/DumpSession.h"
#include "frontend/MapCommand.h"
#include "frontend/NoPlayerReport.h"
#include "frontend/SongFolder.h"
#include "player/Filesystem.h"
#include "player/ImagePageSource.h"
#include "player/PlayerConnection.h"

namespace voq {

namespace {

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// The songs as the image holds them: the table the dump read, and the
// image's pages. Made when the first song is verified, or for the deleted
// songs.
struct TImageSongs {
  TImageSongs(const TFilesystemInfo& table, const TFlashImage& image) : Table(table), Pages(image) {}
  TVoqFilesystem Table;
  TImagePageSource Pages;
};

}  // namespace

std::uint32_t TRescueSummary::SongsMissing() const noexcept {
  const auto there = static_cast<std::uint32_t>(Songs.Copied + Songs.AlreadyThere);
  return SongsListed > there ? SongsListed - there : 0;
}

bool TRescueSummary::Succeeded() const noexcept {
  return DumpComplete && TableRead && SongsMissing() == 0 && !Songs.AnyFailed() && Deleted &&
         Deleted->Failed == 0 && !DeletedFolderFailed && Map && Mapfile;
}

std::string RescueSummaryLine(const TRescueSummary& summary) {
  std::string line = "No song copied: the image holds no song table";
  if (summary.TableRead) {
    line = "Songs copied: " + std::to_string(summary.Songs.Copied + summary.Songs.AlreadyThere) + " of " +
           std::to_string(summary.SongsListed) + " (new: " + std::to_string(summary.Songs.Copied) +
           (summary.Songs.Damaged > 0 ? ", damaged: " + std::to_string(summary.Songs.Damaged) : "") +
           ", already there: " + std::to_string(summary.Songs.AlreadyThere) +
           ", failed: " + std::to_string(summary.Songs.Failed) + ")";
  }
  if (summary.Deleted) {
    line += "; deleted songs recovered: " + std::to_string(summary.Deleted->Whole + summary.Deleted->Partial) +
            " into " + Quoted(summary.DeletedFolder) +
            " (already there: " + std::to_string(summary.Deleted->AlreadyThere) +
            ", failed: " + std::to_string(summary.Deleted->Failed) + ")";
  } else if (summary.DeletedFolderFailed) {
    line += "; deleted songs: their folder could not be used";
  } else if (!summary.DumpRanToEnd) {
    line += "; deleted songs: not looked for, the dump did not reach its end";
  } else {
    line += "; deleted songs: not looked for, the image holds no song table";
  }
  if (summary.Map && summary.Mapfile) {
    line += "; map: " + Quoted(*summary.Map) + ", mapfile: " + Quoted(*summary.Mapfile);
  } else {
    line += "; the map could not be written";
  }
  if (!summary.DumpRanToEnd) {
    line += ": run rescue again to continue";
  } else if (!summary.DumpComplete) {
    line += ": run rescue again for the pages not yet verified";
  }
  return line;
}

TJson RescueSummaryJson(const TRescueSummary& summary) {
  const auto optionalText = [](const std::optional<std::string>& text) { return text ? TJson(*text) : TJson(nullptr); };
  return {{"dump_ran_to_end", summary.DumpRanToEnd},
          {"dump_complete", summary.DumpComplete},
          {"table_read", summary.TableRead},
          {"songs_listed", summary.TableRead ? TJson(summary.SongsListed) : TJson(nullptr)},
          {"copied", summary.Songs.Copied},
          {"damaged", summary.Songs.Damaged},
          {"already_there", summary.Songs.AlreadyThere},
          {"failed", summary.Songs.Failed},
          {"missing", summary.SongsMissing()},
          {"bytes_copied", summary.Songs.BytesCopied},
          {"deleted_folder", summary.DeletedFolder},
          {"deleted_recovered",
           summary.Deleted ? TJson(summary.Deleted->Whole + summary.Deleted->Partial) : TJson(nullptr)},
          {"deleted_failed", summary.Deleted ? TJson(summary.Deleted->Failed) : TJson(nullptr)},
          {"map", optionalText(summary.Map)},
          {"mapfile", optionalText(summary.Mapfile)}};
}

int RunRescueCommand(TConsole& console, TConsole& errors, TVoqLink& link, std::string_view folder,
                     const TDumpOptions& options, TJson* json) {
  if (const std::optional<std::string> problem = PrepareFolder(std::string(folder))) {
    console.WriteLine(*problem);
    return StatusFailure;
  }
  if (!ConnectToPlayer(link)) return ReportNoPlayer(errors);
  const TSongFolder files(folder);
  TDumpSession session(console, link, files.PathOf(RescueImageName), options);

  // Each listed song into the folder as soon as the image holds it verified.
  std::optional<TImageSongs> songs;
  const auto imageSongs = [&]() -> TImageSongs& {
    if (!songs) songs.emplace(session.Dump().SongTable()->Info(), session.Image());
    return *songs;
  };
  std::optional<TSongBackup> backup;
  if (json) (*json)["songs"] = TJson::array();
  TDumpOutcome outcome;
  std::optional<std::string> failure;  // of the disk
  try {
    outcome = session.Run([&](std::int32_t slot) {
      if (!backup) backup.emplace(console, errors, imageSongs().Pages, imageSongs().Table, folder);
      const TBackupSong song = backup->BackUp(slot);
      if (json) (*json)["songs"].push_back(BackupSongJson(song));
    });
  } catch (const std::system_error& stopped) {
    failure = stopped.what();
  }
  if (json) {
    session.FillJson((*json)["dump"] = TJson::object(), outcome,
                     failure ? TJson(nullptr) : TJson(DumpEndKey(outcome.End)));
  }

  const TDumpTally& tally = session.Tally();
  TRescueSummary summary;
  summary.DumpRanToEnd = !failure && outcome.End != TDumpEnd::PlayerLost && outcome.End != TDumpEnd::Interrupted;
  summary.DumpComplete = summary.DumpRanToEnd && outcome.End == TDumpEnd::Complete;
  summary.TableRead = tally.Planned && !tally.WholeFlash && session.Dump().SongTable();
  summary.SongsListed = tally.SongsListed;
  if (backup) summary.Songs = backup->Summary();
  if (failure) {
    errors.WriteLine("voqcmdline: the rescue stopped: " + *failure + "; " + session.HeldText());
  } else if (outcome.End == TDumpEnd::PlayerLost) {
    errors.WriteLine("voqcmdline: the rescue stopped: " + outcome.Lost + "; " + session.HeldText());
  } else if (outcome.End == TDumpEnd::Interrupted) {
    errors.WriteLine("Rescue interrupted: " + session.HeldText());
  } else {
    session.SayEnd(outcome, errors, "rescue");
    console.WriteLine(session.PagesLine(outcome));
  }

  // The deleted songs, once every page the dump could read is in the image.
  summary.DeletedFolder = files.PathOf(RescueDeletedName);
  if (summary.DumpRanToEnd && summary.TableRead) {
    const std::string& deleted = summary.DeletedFolder;
    console.WriteLine("Recovering the deleted songs into " + Quoted(deleted) + " ...");
    if (const std::optional<std::string> problem = PrepareFolder(deleted)) {
      console.WriteLine(*problem);
      summary.DeletedFolderFailed = true;
    } else {
      TImageSongs& image = imageSongs();
      summary.Deleted = RecoverDeletedSongs(console, errors, image.Pages, image.Table, deleted,
                                            json ? &((*json)["deleted"] = TJson::object()) : nullptr);
    }
  }
  if (json && !json->contains("deleted")) (*json)["deleted"] = nullptr;

  // The map, however the dump ended.
  const std::string map = files.PathOf(RescueMapName);
  const std::string mapfile = files.PathOf(RescueMapfileName);
  if (const std::optional<std::string> missing = WriteImageMaps(session.Image(), map, mapfile, "voqcmdline rescue")) {
    errors.WriteLine("voqcmdline: could not create file " + Quoted(*missing));
  } else {
    summary.Map = map;
    summary.Mapfile = mapfile;
  }
  console.WriteLine(RescueSummaryLine(summary));
  if (json) (*json)["summary"] = RescueSummaryJson(summary);
  return summary.Succeeded() ? StatusSuccess : StatusFailure;
}

}  // namespace voq
