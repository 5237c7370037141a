#pragma once
// The rescue command: everything a failing player's owner needs, in one
// run, into one folder. The dump of the player into DIR/player.img, the
// songs first (frontend/DumpSession.h); each listed song written into DIR
// as backup writes it (frontend/SongBackup.h) as soon as the image holds its
// pages verified, so that a player that dies later has given those songs
// already; once the dump has run to its end, the deleted songs still in the
// image into DIR/deleted/ as recover writes them; and always, the map of the
// image in DIR/map.txt and its mapfile in DIR/player.map. Run again, the
// dump goes on where it stopped and only what is new is written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frontend/Console.h"
#include "frontend/JsonReport.h"
#include "frontend/RecoverCommand.h"
#include "frontend/SongBackup.h"
#include "rescue/FlashDump.h"

namespace voq {

class TVoqLink;

// The files of a rescue in its folder.
inline constexpr std::string_view RescueImageName = "player.img";
inline constexpr std::string_view RescueMapName = "map.txt";
inline constexpr std::string_view RescueMapfileName = "player.map";
inline constexpr std::string_view RescueDeletedName = "deleted";

// What a rescue did, as its summary line and its JSON tell it.
struct TRescueSummary {
  bool DumpRanToEnd = false;    // every page read, or given up as the dump does
  bool DumpComplete = false;    // and every page verified
  bool TableRead = false;       // the image holds a song table that makes sense
  std::uint32_t SongsListed = 0;
  TBackupSummary Songs;                   // the listed songs written (copied) or found in the folder
  std::string DeletedFolder;                // where they go: DIR/deleted
  std::optional<TRecoverSummary> Deleted;  // when the deleted songs were looked for
  bool DeletedFolderFailed = false;        // the folder of the deleted songs could not be used
  std::optional<std::string> Map;          // the files of the map, once written
  std::optional<std::string> Mapfile;

  // The listed songs neither written (whole or damaged) nor found in the
  // folder: not verified, or failed.
  std::uint32_t SongsMissing() const noexcept;
  // Everything verified and written: the exit status 0.
  bool Succeeded() const noexcept;
};

// "Songs copied: 4 of 4 (new: 2, already there: 2, failed: 0); deleted songs
// recovered: 1 into 'DIR/deleted' (already there: 0, failed: 0); map: 'DIR/map.txt', mapfile:
// 'DIR/player.map'", ending with what to do when it is not done.
std::string RescueSummaryLine(const TRescueSummary& summary);
TJson RescueSummaryJson(const TRescueSummary& summary);

// Rescues the player on link into folder (made when it does not exist, its
// parent must). Returns the exit status: success only when the image holds
// every page verified, every listed song is in the folder, every deleted
// song found is written (a part of one counts) and the map is written. A
// player that goes away, a stop signal or a disk that fails ends the dump
// with a line on errors; the songs written stay, the map is written all the
// same and the summary says to run rescue again. Throws TImageError as dump
// does for a DIR/player.img that is no image of this player (--force takes
// one that looks like another player's). With json, the dump's figures,
// each song, the deleted songs and the summary go there.
int RunRescueCommand(TConsole& console, TConsole& errors, TVoqLink& link, std::string_view folder,
                     const TDumpOptions& options = {}, TJson* json = nullptr);

}  // namespace voq
