#include "frontend/MapCommand.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "frontend/CommandLine.h"
#include "frontend/ListCommand.h"
#include "frontend/LocalFile.h"
#include "frontend/NoPlayerReport.h"
#include "frontend/SongFileName.h"
#include "mp3/DamageText.h"
#include "player/Filesystem.h"
#include "player/ImagePageSource.h"
#include "player/PageSource.h"
#include "rescue/FlashMap.h"
#include "rescue/RescueMapfile.h"

namespace voq {

namespace {

constexpr std::int32_t CellsPerRow = 64;
constexpr std::int32_t BlocksPerChip = PagesPerChip / PagesPerBlock;

// The slots as one character each: 0-9, A-Z, a-x.
constexpr std::string_view SlotCharacters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwx";
static_assert(SlotCharacters.size() == SlotCount);

// How a kind of cell shows: its character, its colour on a terminal (an
// SGR sequence's parameters), and its name in the JSON document.
struct TCellLook {
  char Character;
  std::string_view Colour;
  std::string_view Name;
};

// By TBlockHealth; a page state that is not verified shows before what the
// table makes of the block (the song lines after the grid name the songs).
constexpr std::array<TCellLook, BlockHealthKinds> HealthLooks = {{
    {'\0', "", ""},                   // Unknown: on the player
    {'\0', "", "verified"},
    {'\'', "30;43", "read_once"},
    {'-', "97;44", "not_read"},
    {'~', "97;45", "unsettled"},
    {'!', "97;41", "failed"},
    {'\0', "", "not_on_player"},
}};

// By TBlockUse; a song's character is its slot's.
constexpr std::array<TCellLook, 6> UseLooks = {{
    {'#', "1", "table"},
    {'\0', "", "song"},
    {'.', "2", "free"},
    {':', "33;2", "free_holding_data"},
    {'/', "31", "absent"},
    {'?', "91", "unlisted"},
}};

constexpr std::string_view SongColours[] = {"32", "36", "33", "35", "34", "92", "96", "93", "95", "94"};

const TCellLook& HealthLook(TBlockHealth health) { return HealthLooks.at(static_cast<std::size_t>(health)); }
const TCellLook& UseLook(TBlockUse use) { return UseLooks.at(static_cast<std::size_t>(use)); }

char CellCharacter(const TBlockCell& cell) {
  if (const char shown = HealthLook(cell.Health).Character; shown != '\0') return shown;
  if (cell.Use == TBlockUse::Song) return SlotCharacters[static_cast<std::size_t>(cell.Slot)];
  return UseLook(cell.Use).Character;
}

std::string_view CellColour(const TBlockCell& cell) {
  if (HealthLook(cell.Health).Character != '\0') return HealthLook(cell.Health).Colour;
  if (cell.Use == TBlockUse::Song) return SongColours[static_cast<std::size_t>(cell.Slot) % std::size(SongColours)];
  return UseLook(cell.Use).Colour;
}

void WriteGrid(TConsole& console, const TFlashMap& map, bool colours) {
  for (std::int32_t first = 0; first < BlocksOnChips; first += CellsPerRow) {
    if (first % BlocksPerChip == 0) {
      console.WriteLine("Chip " + std::to_string(first / BlocksPerChip) + ":");
    }
    char label[8];
    std::snprintf(label, sizeof label, "%4d ", static_cast<int>(first));
    std::string line = label;
    std::string_view current;
    for (std::int32_t block = first; block < first + CellsPerRow; ++block) {
      const TBlockCell& cell = map.Blocks[static_cast<std::size_t>(block)];
      if (colours && CellColour(cell) != current) {
        current = CellColour(cell);
        line.append("\x1b[0;").append(current).append("m");
      }
      line.push_back(CellCharacter(cell));
    }
    if (colours) line.append("\x1b[0m");
    console.WriteLine(line);
  }
}

void WriteLegend(TConsole& console, bool fromImage) {
  console.WriteLine("Legend: # table  0-9 A-Z a-x a song, by its slot  . free  : free, holds old data");
  console.WriteLine("        / absent  ? in use, but no song leads to it");
  if (fromImage) console.WriteLine("        ' read once  - not read  ~ unsettled  ! failed (a page of the block)");
}

constexpr std::size_t LineWidth = 80;

// Writes text in lines of LineWidth at the most where it can, broken after
// a ", ", each further line indented by indent blanks.
void WriteWrapped(TConsole& console, std::string_view text, std::size_t indent) {
  constexpr std::string_view Separator = ", ";
  std::string line;
  while (!text.empty()) {
    const std::size_t end = text.find(Separator);
    const std::string_view piece = text.substr(0, end);
    if (line.empty()) {
      line.assign(piece);
    } else if (line.size() + Separator.size() + piece.size() <= LineWidth) {
      line.append(Separator).append(piece);
    } else {
      console.WriteLine(line + ",");
      line.assign(indent, ' ').append(piece);
    }
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + Separator.size());
  }
  console.WriteLine(line);
}

// The count of blocks of each use, by TBlockUse.
using TBlockCounts = std::array<int, UseLooks.size()>;

TBlockCounts CountBlocks(const TFlashMap& map) {
  TBlockCounts counts{};
  for (const TBlockCell& cell : map.Blocks) ++counts.at(static_cast<std::size_t>(cell.Use));
  return counts;
}

int Counted(const TBlockCounts& counts, TBlockUse use) { return counts.at(static_cast<std::size_t>(use)); }

std::string BlocksLine(const TBlockCounts& counts, bool fromImage) {
  const int holding = Counted(counts, TBlockUse::FreeHolding);
  std::string line = "Blocks: " + std::to_string(Counted(counts, TBlockUse::Song)) + " of songs, " +
                     std::to_string(Counted(counts, TBlockUse::Free) + holding) + " free";
  if (fromImage) line += " (" + std::to_string(holding) + " holding old data)";
  line += ", " + std::to_string(Counted(counts, TBlockUse::Absent)) + " absent";
  if (const int unlisted = Counted(counts, TBlockUse::Unlisted); unlisted > 0) {
    line += ", " + std::to_string(unlisted) + " in use by no song";
  }
  return line;
}

// The page states of the map's lines, in their order, with their words.
struct TStateWords {
  TBlockHealth Health;
  std::string_view Words;
};
constexpr std::array<TStateWords, 6> PageStateWords = {{
    {TBlockHealth::Verified, "verified"},
    {TBlockHealth::ReadOnce, "read once"},
    {TBlockHealth::NotRead, "not read"},
    {TBlockHealth::Unsettled, "unsettled"},
    {TBlockHealth::Failed, "failed"},
    {TBlockHealth::NotOnPlayer, "not on the player"},
}};

std::string PagesLine(const THealthCounts& pages) {
  std::string line = "Pages:";
  for (const TStateWords& state : PageStateWords) {
    line.append(line.size() > 6 ? ", " : " ").append(std::to_string(Counted(pages, state.Health)));
    line.append(" ").append(state.Words);
  }
  return line;
}

// "0:12", or "0:12-0:14" for a stretch longer than a second; bytes where
// the song's bit rate gives no time.
std::string StretchText(const TSongStretch& stretch) {
  if (!stretch.StartSeconds || !stretch.EndSeconds) {
    return "bytes " + std::to_string(stretch.FirstByte) + "-" + std::to_string(stretch.EndByte - 1);
  }
  if (*stretch.EndSeconds - *stretch.StartSeconds <= 1.0) return MinutesSeconds(*stretch.StartSeconds);
  return MinutesSeconds(*stretch.StartSeconds) + "-" + MinutesSeconds(*stretch.EndSeconds);
}

std::string TouchedSongLine(const TTouchedSong& song) {
  std::string line = "Slot " + std::to_string(song.Slot) + " (" + song.FileName + "): ";
  std::uint32_t pages = 0;
  std::string kinds;
  // The worst first.
  for (auto state = PageStateWords.rbegin(); state != PageStateWords.rend(); ++state) {
    const std::uint32_t count = Counted(song.Pages, state->Health);
    if (count == 0) continue;
    pages += count;
    kinds.append(kinds.empty() ? "" : ", ").append(std::to_string(count)).append(" ").append(state->Words);
  }
  line += std::to_string(pages) + (pages == 1 ? " page" : " pages") + " not verified (";
  line += kinds + ") at ";
  for (std::size_t i = 0; i < song.Stretches.size(); ++i) {
    line.append(i == 0 ? "" : ", ").append(StretchText(song.Stretches[i]));
  }
  return line;
}

TJson HealthJson(TBlockHealth health) {
  if (health == TBlockHealth::Unknown) return nullptr;
  return HealthLook(health).Name;
}

// The count of pages in each state but "unknown", by the state's name.
TJson PageCountsJson(const THealthCounts& counts) {
  TJson json = TJson::object();
  for (const TStateWords& state : PageStateWords) json[HealthLook(state.Health).Name] = Counted(counts, state.Health);
  return json;
}

TJson OptionalSeconds(const std::optional<double>& seconds) {
  return seconds ? TJson(std::round(*seconds * 1000.0) / 1000.0) : TJson(nullptr);
}

void FillMapJson(TJson& json, const TFlashMap& map, const TBlockCounts& counts) {
  json["from_image"] = map.FromImage;
  TJson& blocks = json["blocks"] = TJson::array();
  for (std::size_t block = 0; block < map.Blocks.size(); ++block) {
    const TBlockCell& cell = map.Blocks[block];
    blocks.push_back({{"block", block},
                      {"use", UseLook(cell.Use).Name},
                      {"slot", cell.Use == TBlockUse::Song ? TJson(cell.Slot) : TJson(nullptr)},
                      {"pages", HealthJson(cell.Health)}});
  }
  TJson& blockCounts = json["block_counts"] = TJson::object();
  for (std::size_t use = 0; use < UseLooks.size(); ++use) blockCounts[UseLooks[use].Name] = counts[use];
  json["page_counts"] = map.FromImage ? PageCountsJson(map.Pages) : TJson(nullptr);
  TJson& songs = json["songs_touched"] = TJson::array();
  for (const TTouchedSong& song : map.Songs) {
    TJson stretches = TJson::array();
    for (const TSongStretch& stretch : song.Stretches) {
      stretches.push_back({{"first_byte", stretch.FirstByte},
                           {"end_byte", stretch.EndByte},
                           {"start_seconds", OptionalSeconds(stretch.StartSeconds)},
                           {"end_seconds", OptionalSeconds(stretch.EndSeconds)},
                           {"text", StretchText(stretch)}});
    }
    songs.push_back({{"slot", song.Slot},
                     {"file_name", NameText(song.FileName)},
                     {"file_name_bytes", ByteArray(song.FileName)},
                     {"pages", PageCountsJson(song.Pages)},
                     {"stretches", std::move(stretches)}});
  }
  json["mapfile"] = nullptr;  // until one is written
}

// Writes the mapfile through a temporary file that then takes its place: a
// mapfile is made anew from the image each time. False when the file cannot
// be created.
bool WriteMapfile(const TImagePageSource& image, const std::string& path) {
  std::optional<TLocalFile> file = TLocalFile::Create(path);
  if (!file) return false;
  const std::string text = RescueMapfile(image, "voqcmdline map");
  file->Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  file->Commit();
  return true;
}

}  // namespace

int RunMapCommand(TConsole& console, TConsole& errors, TPageSource& pages, const TImagePageSource* image,
                  const std::optional<std::string>& mapfile, TJson* json) {
  if (!pages.Connect()) return ReportNoPlayer(errors);
  console.WriteLine("Downloading filesystem information ...");
  const auto filesystem = std::make_unique<TVoqFilesystem>(pages);
  const TFlashMap map = BuildFlashMap(*filesystem, image);
  const TBlockCounts counts = CountBlocks(map);
  WriteGrid(console, map, console.Colours());
  WriteLegend(console, map.FromImage);
  WriteWrapped(console, BlocksLine(counts, map.FromImage), 8);
  if (map.FromImage) WriteWrapped(console, PagesLine(map.Pages), 7);
  for (const TTouchedSong& song : map.Songs) WriteWrapped(console, TouchedSongLine(song), 2);
  if (json) FillMapJson(*json, map, counts);
  if (mapfile && image) {
    if (!WriteMapfile(*image, *mapfile)) {
      errors.WriteLine("Could not create file '" + *mapfile + "'");
      return StatusFailure;
    }
    if (json) (*json)["mapfile"] = *mapfile;
    console.WriteLine("Mapfile written: " + *mapfile);
  }
  ThrowDamage(map.Damage);
  return StatusSuccess;
}

}  // namespace voq
