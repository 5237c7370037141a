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
#include "frontend/PageStateNames.h"
#include "image/FlashImage.h"
#include "rescue/FlashMap.h"
#include "rescue/ImagePlan.h"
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

// By TBlockUse; a song's character is its slot's. A page state that is not
// verified shows before what the table makes of the block (PageStateNames;
// the song lines after the grid name the songs).
constexpr std::array<TCellLook, BlockUseKinds> UseLooks = {{
    {'#', "1", "table"},
    {'\0', "", "song"},
    {'.', "2", "free"},
    {':', "33;2", "free_holding_data"},
    {'/', "31", "absent"},
    {'?', "91", "unlisted"},
    {'+', "2", "unknown"},
}};

constexpr std::string_view SongColours[] = {"32", "36", "33", "35", "34", "92", "96", "93", "95", "94"};

const TCellLook& UseLook(TBlockUse use) { return UseLooks.at(static_cast<std::size_t>(use)); }

// The page state a cell shows, if it shows one.
const TPageStateName* ShownState(const TBlockCell& cell) {
  if (!cell.Pages || NameOf(*cell.Pages).MapCharacter == '\0') return nullptr;
  return &NameOf(*cell.Pages);
}

char CellCharacter(const TBlockCell& cell) {
  if (const TPageStateName* state = ShownState(cell)) return state->MapCharacter;
  if (cell.Use == TBlockUse::Song) return SlotCharacters[static_cast<std::size_t>(cell.Slot)];
  return UseLook(cell.Use).Character;
}

std::string_view CellColour(const TBlockCell& cell) {
  if (const TPageStateName* state = ShownState(cell)) return state->Colour;
  if (cell.Use == TBlockUse::Song) return SongColours[static_cast<std::size_t>(cell.Slot) % std::size(SongColours)];
  return UseLook(cell.Use).Colour;
}

// A chip place whose every block shows absent takes one line.
bool ChipAbsent(const TFlashMap& map, std::int32_t chip) {
  for (std::int32_t block = chip * BlocksPerChip; block < (chip + 1) * BlocksPerChip; ++block) {
    if (CellCharacter(map.Blocks[static_cast<std::size_t>(block)]) != UseLook(TBlockUse::Absent).Character) {
      return false;
    }
  }
  return true;
}

void WriteGrid(TConsole& console, const TFlashMap& map, bool colours) {
  for (std::int32_t first = 0; first < BlocksOnChips; first += CellsPerRow) {
    const std::int32_t chip = first / BlocksPerChip;
    if (first % BlocksPerChip == 0) {
      if (ChipAbsent(map, chip)) {
        console.WriteLine("Chip " + std::to_string(chip) + ": all " + std::to_string(BlocksPerChip) +
                          " blocks absent");
        first += BlocksPerChip - CellsPerRow;
        continue;
      }
      console.WriteLine("Chip " + std::to_string(chip) + ":");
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

void WriteLegend(TConsole& console, const TFlashMap& map) {
  if (map.TableHeld) {
    console.WriteLine("Legend: # table  0-9 A-Z a-x a song, by its slot  . free  : free, holds old data");
    console.WriteLine("        / absent  ? in use, but no song leads to it");
  } else {
    console.WriteLine("Legend: # table  + verified, what it holds is not known without the table  / absent");
  }
  if (map.FromImage) console.WriteLine("        ' read once  - not read  ~ unsettled  ! failed (a page of the block)");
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

std::string BlocksLine(const TBlockCounts& counts, const TFlashMap& map) {
  const std::string absent = std::to_string(Counted(counts, TBlockUse::Absent)) + " absent";
  if (!map.TableHeld) return "Blocks: " + std::to_string(Counted(counts, TBlockUse::Unknown)) + " not known, " + absent;
  const int holding = Counted(counts, TBlockUse::FreeHolding);
  std::string line = "Blocks: " + std::to_string(Counted(counts, TBlockUse::Song)) + " of songs, " +
                     std::to_string(Counted(counts, TBlockUse::Free) + holding) + " free";
  if (map.FromImage) line += " (" + std::to_string(holding) + " holding old data)";
  line += ", " + absent;
  if (const int unlisted = Counted(counts, TBlockUse::Unlisted); unlisted > 0) {
    line += ", " + std::to_string(unlisted) + " in use by no song";
  }
  return line;
}

std::string PagesLine(const TPageStateCounts& pages) {
  std::string line = "Pages:";
  for (const TPageStateName& state : PageStateNames) {
    line.append(line.size() > 6 ? ", " : " ").append(std::to_string(Counted(pages, state.State)));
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
  for (auto state = PageStateNames.rbegin(); state != PageStateNames.rend(); ++state) {
    const std::uint32_t count = Counted(song.Pages, state->State);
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

// The count of pages in each state, by the state's key.
TJson PageCountsJson(const TPageStateCounts& counts) {
  TJson json = TJson::object();
  for (const TPageStateName& state : PageStateNames) json[state.Key] = Counted(counts, state.State);
  return json;
}

TJson OptionalSeconds(const std::optional<double>& seconds) {
  return seconds ? TJson(std::round(*seconds * 1000.0) / 1000.0) : TJson(nullptr);
}

void FillMapJson(TJson& json, const TFlashMap& map, const TBlockCounts& counts,
                 const std::optional<std::string>& tableError) {
  json["from_image"] = map.FromImage;
  json["table_error"] = tableError ? TJson(*tableError) : TJson(nullptr);
  TJson& blocks = json["blocks"] = TJson::array();
  for (std::size_t block = 0; block < map.Blocks.size(); ++block) {
    const TBlockCell& cell = map.Blocks[block];
    blocks.push_back({{"block", block},
                      {"use", UseLook(cell.Use).Name},
                      {"slot", cell.Use == TBlockUse::Song ? TJson(cell.Slot) : TJson(nullptr)},
                      {"pages", cell.Pages ? TJson(NameOf(*cell.Pages).Key) : TJson(nullptr)}});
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

// Writes text through a temporary file that then takes its place: a map is
// made anew from the image each time. False when the file cannot be created.
bool WriteAnew(const std::string& path, std::string_view text) {
  std::optional<TLocalFile> file = TLocalFile::Create(path);
  if (!file) return false;
  file->Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  file->Commit();
  return true;
}

// What the map of an image shows: its table when it holds one (why not
// otherwise), the plan made from it and the map.
struct TImageView {
  std::unique_ptr<TVoqFilesystem> Table;
  std::optional<std::string> TableError;
  TImagePlan Plan;
  TFlashMap Map;
};

TImageView ViewImage(const TFlashImage& image) {
  // An image that does not hold block 0 whole is shown all the same: what
  // it holds, and every page of the chips that answered still to read.
  TImageView view;
  TImagePageSource pages(image);
  try {
    view.Table = std::make_unique<TVoqFilesystem>(pages);
  } catch (const TFilesystemError& failure) {
    view.TableError = failure.what();
  }
  view.Plan = PlanImage(image.Identity(), view.Table.get());
  view.Map = BuildFlashMap(image, view.Plan, view.Table.get());
  return view;
}

// Keeps what is written to it.
class TTextConsole final : public TConsole {
 public:
  void Write(std::string_view text) override { Text.append(text); }
  std::string Text;
};

// The grid, the legend and the counts, the songs touched and, when the
// table is not held, why.
void ShowMap(TConsole& console, const TFlashMap& map, const std::optional<std::string>& tableError, TJson* json) {
  const TBlockCounts counts = CountBlocks(map);
  WriteGrid(console, map, console.Colours());
  WriteLegend(console, map);
  WriteWrapped(console, BlocksLine(counts, map), 8);
  if (map.FromImage) WriteWrapped(console, PagesLine(map.Pages), 7);
  for (const TTouchedSong& song : map.Songs) WriteWrapped(console, TouchedSongLine(song), 2);
  if (tableError) WriteWrapped(console, *tableError, 2);
  if (json) FillMapJson(*json, map, counts, tableError);
}

}  // namespace

int RunMapCommand(TConsole& console, TConsole& errors, TPageSource& player, TJson* json) {
  if (!player.Connect()) return ReportNoPlayer(errors);
  console.WriteLine("Downloading filesystem information ...");
  const auto filesystem = std::make_unique<TVoqFilesystem>(player);
  const TFlashMap map = BuildFlashMap(*filesystem);
  ShowMap(console, map, std::nullopt, json);
  ThrowDamage(map.Damage);
  return StatusSuccess;
}

int RunMapCommand(TConsole& console, TConsole& errors, const TFlashImage& image,
                  const std::optional<std::string>& mapfile, TJson* json) {
  console.WriteLine("Downloading filesystem information ...");
  const TImageView view = ViewImage(image);
  ShowMap(console, view.Map, view.TableError, json);
  if (mapfile) {
    if (!WriteAnew(*mapfile, RescueMapfile(image, view.Plan, "voqcmdline map"))) {
      errors.WriteLine("Could not create file '" + *mapfile + "'");
      return StatusFailure;
    }
    if (json) (*json)["mapfile"] = *mapfile;
    console.WriteLine("Mapfile written: " + *mapfile);
  }
  ThrowDamage(view.Map.Damage);
  return StatusSuccess;
}

std::optional<std::string> WriteImageMaps(const TFlashImage& image, const std::string& mapPath,
                                          const std::string& mapfilePath, std::string_view createdBy) {
  const TImageView view = ViewImage(image);
  TTextConsole map;
  ShowMap(map, view.Map, view.TableError, nullptr);
  if (!WriteAnew(mapPath, map.Text)) return mapPath;
  if (!WriteAnew(mapfilePath, RescueMapfile(image, view.Plan, createdBy))) return mapfilePath;
  return std::nullopt;
}

}  // namespace voq
