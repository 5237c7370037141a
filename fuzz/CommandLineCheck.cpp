#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "CheckSupport.h"
#include "FuzzChecks.h"
#include "frontend/CommandLine.h"
#include "frontend/InfoCommand.h"
#include "frontend/ListCommand.h"
#include "frontend/MapCommand.h"
#include "frontend/ProgramOptions.h"
#include "frontend/RecoverCommand.h"
#include "frontend/SongNumber.h"
#include "image/FlashImage.h"
#include "link/DeviceLink.h"
#include "player/FilesystemLayout.h"
#include "player/PageSource.h"
#include "player/Timestamp.h"
#include "sim/FlashChips.h"
#include "sim/PlayerImage.h"
#include "sim/VirtualPlayer.h"
#include "support/FakeClock.h"
#include "support/StringConsole.h"
#include "support/UsageText.h"

namespace voq::fuzz {

namespace {

constexpr std::string_view InfoLine = "Downloading filesystem information ...\n";

struct TSong {
  std::int32_t Slot;
  std::uint32_t Size;
};
// A song of part of a block, one of two blocks, and one without bytes.
constexpr std::array<TSong, 3> Songs = {{{0, 2000}, {7, 40000}, {59, 0}}};

std::vector<std::uint8_t> SongBytes(const TSong& song) {
  std::vector<std::uint8_t> bytes(song.Size);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 31 + static_cast<std::size_t>(song.Slot) * 7 + (i >> 9)) & 0xFF);
  return bytes;
}

// The player every command line runs on: four blocks, the rest absent, so
// that a dump of it is short.
void LayOutSongs(sim::TFlashChips& flash) {
  TFilesystemInfo info = sim::EmptyFilesystem(sim::MaxChips, 4);
  for (const TSong& song : Songs) {
    const auto blocks = static_cast<std::size_t>((song.Size + BlockSize - 1) / BlockSize);
    const std::vector<std::int32_t> chain = sim::TakeFreeBlocks(info, blocks);
    TFileEntry& entry = info.Entries.at(static_cast<std::size_t>(song.Slot));
    entry = TFileEntry{};
    entry.FileId = static_cast<std::uint16_t>(song.Slot + 1);
    std::ranges::copy(std::string_view("tone.mp3"), entry.FileName.begin());
    std::ranges::copy(std::string_view("Tone"), entry.Title.begin());
    SetEntryTimestamp(entry, TDateTime{2004, 2, 29, 13, 45, 0, 0});
    entry.FileSize = song.Size;
    entry.MpegHeader = {0x90, 0x44};
    entry.FirstBlock = chain.empty() ? NoBlock : static_cast<std::uint16_t>(chain.front());
    sim::StoreSongData(flash, chain, SongBytes(song));
  }
  sim::StoreFilesystemInfo(flash, info);
}

// An in-process player with its link, fresh for every command line.
struct TPlayer {
  TPlayer() { LayOutSongs(Flash); Player.SetRecordAccesses(false); Player.SetRecordOperations(false); }
  sim::TFlashChips Flash{sim::MaxChips};
  sim::TVirtualPlayer Player{Flash};
  test::TFakeClock Clock;
  TVoqLink Link{Player, Clock};
  TPlayerPages Pages{Link};
};

std::vector<std::string> SplitArguments(std::span<const std::uint8_t> input) {
  std::vector<std::string> args;
  if (input.empty()) return args;
  args.emplace_back();
  for (const std::uint8_t byte : input) {
    if (byte == '\n' || byte == '\0') {
      args.emplace_back();
    } else {
      args.back().push_back(byte == '/' ? '_' : static_cast<char>(byte));
    }
  }
  return args;
}

std::string LowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return text;
}

std::string ShowArguments(const std::vector<std::string>& args) {
  std::string shown = "voqcmdline";
  for (const std::string& arg : args) shown += " '" + arg + "'";
  return shown;
}

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The command's words with the map command's --mapfile FILE (or
// --mapfile=FILE) taken out wherever it stands, and the file; a missing
// file is the model's usage error.
struct TModelWords {
  std::vector<std::string> Words;
  std::optional<std::string> Mapfile;
  bool MissingMapfile = false;
};

TModelWords TakeMapfile(const std::vector<std::string>& args) {
  constexpr std::string_view Mapfile = "--mapfile";
  TModelWords model;
  for (std::size_t at = 0; at < args.size() && !model.MissingMapfile; ++at) {
    if (args[at] == Mapfile) {
      model.Mapfile = at + 1 < args.size() ? args[++at] : std::string();
    } else if (args[at].starts_with(std::string(Mapfile) + "=")) {
      model.Mapfile = args[at].substr(Mapfile.size() + 1);
    } else {
      model.Words.push_back(args[at]);
      continue;
    }
    model.MissingMapfile = model.Mapfile->empty();
  }
  return model;
}

// What the command line must do when it is not a command that reaches the
// player: the exact output (with the status of a wrong command line, unless it
// is the usage text alone); nothing when it is one.
std::optional<std::string> ParameterErrorOutput(const TModelWords& model) {
  using test::ParameterError;
  if (model.MissingMapfile) return ParameterError("Missing file after --mapfile");
  const std::vector<std::string>& args = model.Words;
  if (args.empty()) return test::Usage;
  const std::string command = LowerCase(args[0]);
  const bool known = command == "list" || command == "info" || command == "backup" || command == "dump" ||
                     command == "recover" || command == "rescue" || command == "map" || command == "get";
  if (!known) return ParameterError("Command " + args[0] + " not recognised");
  if (model.Mapfile && command != "map") return ParameterError("--mapfile goes with map only");
  if (command == "list" || command == "info" || command == "map") {
    if (args.size() != 1) return ParameterError("Too many parameters");
    // map --mapfile FILE needs an image.
    if (model.Mapfile) return ParameterError("map --mapfile writes an image's page map: give --image");
    return std::nullopt;
  }
  if (command == "backup" || command == "dump" || command == "recover" || command == "rescue") {
    if (args.size() != 2) return ParameterError("Incorrect number of parameters");
    return std::nullopt;
  }
  if (args.size() != 3) return ParameterError("Incorrect number of parameters");
  const auto number = ReadSongNumber(args[1]);
  if (!number || *number < 0 || *number >= SlotCount) return ParameterError("Invalid song number");
  return std::nullopt;
}

// The outcome of a `get` of slot into fileName that reached the player.
TFinding CheckCopy(std::int32_t slot, const std::string& fileName, const std::string& output, int status,
                   const std::filesystem::path& directory) {
  const auto song = std::ranges::find(Songs, slot, &TSong::Slot);
  if (song == Songs.end()) {
    if (output != std::string(InfoLine) + "No such song on player\n\n") return "wrong output for an empty slot";
    if (status != StatusFailure) return "an empty slot ends with status " + std::to_string(status);
    return std::nullopt;
  }
  if (output == std::string(InfoLine) + "Could not create file '" + fileName + "'\n") {
    if (std::filesystem::directory_iterator(directory) != std::filesystem::directory_iterator())
      return "a file was left behind after it could not be created";
    if (status != StatusFailure) return "a file that cannot be created ends with status " + std::to_string(status);
    return std::nullopt;
  }
  if (!output.starts_with(InfoLine) || !output.ends_with("Completed\n")) return "the copy did not complete";
  if (status != StatusSuccess) return "a completed copy ends with status " + std::to_string(status);
  if (ReadFile(directory / fileName) != SongBytes(*song)) return "the copy does not hold the song's bytes";
  return std::nullopt;
}

// The outcome of a `backup` into folder that reached the player: every song
// under its stored name with its slot's number (the three share one name),
// or one line for a folder that cannot be used.
TFinding CheckBackup(const std::string& folder, const std::string& output, int status,
                     const std::filesystem::path& directory) {
  if (!output.starts_with(InfoLine)) return "the backup did not start with the load";
  const std::string rest = output.substr(InfoLine.size());
  if (rest.starts_with("Could not create folder '" + folder + "': ") ||
      rest.starts_with("Could not write to folder '" + folder + "': ")) {
    if (rest.find('\n') != rest.size() - 1) return "more than one line for a folder that cannot be used";
    if (status != StatusFailure) return "a folder that cannot be used ends with status " + std::to_string(status);
    return std::nullopt;
  }
  std::size_t bytes = 0;
  for (const TSong& song : Songs) bytes += song.Size;
  if (!rest.ends_with("Songs copied: 3, already there: 0, failed: 0; bytes copied: " + std::to_string(bytes) + "\n"))
    return "the backup did not copy every song";
  if (status != StatusSuccess) return "a complete backup ends with status " + std::to_string(status);
  for (const TSong& song : Songs) {
    const auto file = directory / folder / ("tone (slot " + std::to_string(song.Slot) + ").mp3");
    if (ReadFile(file) != SongBytes(song)) return "the copy of slot " + std::to_string(song.Slot) + " is wrong";
  }
  return std::nullopt;
}

// The outcome of a `rescue` into folder that reached the player: the dump
// complete, every song as backup names it, nothing deleted, the map beside
// the image; or one line for a folder that cannot be used.
TFinding CheckRescue(const std::string& folder, const std::string& output, int status,
                     const std::filesystem::path& directory) {
  if (output.starts_with("Could not create folder '" + folder + "': ") ||
      output.starts_with("Could not write to folder '" + folder + "': ")) {
    if (output.find('\n') != output.size() - 1) return "more than one line for a folder that cannot be used";
    if (status != StatusFailure) return "a folder that cannot be used ends with status " + std::to_string(status);
    return std::nullopt;
  }
  const std::string in = folder + (folder.ends_with('/') ? "" : "/");
  const std::string summary = "Songs copied: 3 of 3 (new: 3, already there: 0, failed: 0); deleted songs recovered: 0 "
                              "into '" + in + "deleted' (already there: 0, failed: 0); map: '" + in +
                              "map.txt', mapfile: '" + in + "player.map'\n";
  if (!output.ends_with(summary))
    return "the rescue did not end with every song copied";
  if (status != StatusSuccess) return "a complete rescue ends with status " + std::to_string(status);
  for (const TSong& song : Songs) {
    const auto file = directory / folder / ("tone (slot " + std::to_string(song.Slot) + ").mp3");
    if (ReadFile(file) != SongBytes(song)) return "the copy of slot " + std::to_string(song.Slot) + " is wrong";
  }
  for (const char* name : {"player.img", "map.txt", "player.map"}) {
    if (!std::filesystem::is_regular_file(directory / folder / name)) {
      return std::string("no ") + name + " beside the songs";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int32_t> ReadSongNumber(std::string_view text) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  bool hexadecimal = false;
  for (const std::string_view prefix : {"$", "0x", "0X", "x", "X"}) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      hexadecimal = true;
      break;
    }
  }
  const std::string_view digits = hexadecimal ? "0123456789abcdefABCDEF" : "0123456789";
  if (text.empty() || text.find_first_not_of(digits) != std::string_view::npos) return std::nullopt;
  // Leading zeros add nothing; beyond them, a number has at most 8
  // hexadecimal or 10 decimal digits.
  const std::size_t significant = text.find_first_not_of('0');
  text.remove_prefix(significant == std::string_view::npos ? text.size() : significant);
  if (text.size() > (hexadecimal ? 8U : 10U)) return std::nullopt;
  std::uint64_t magnitude = 0;
  if (!text.empty()) std::from_chars(text.data(), text.data() + text.size(), magnitude, hexadecimal ? 16 : 10);
  if (hexadecimal) {
    // The 32 bits as two's complement, then the sign.
    const auto bits = static_cast<std::uint32_t>(magnitude);
    const std::int64_t value = bits >= 0x80000000U ? std::int64_t{bits} - 0x100000000LL : std::int64_t{bits};
    const std::int64_t signedValue = negative ? -value : value;
    // Negating the smallest number gives itself.
    return static_cast<std::int32_t>(signedValue == 0x80000000LL ? -0x80000000LL : signedValue);
  }
  const std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

TFinding CheckCommandLine(std::span<const std::uint8_t> input, const std::filesystem::path& directory) {
  const std::vector<std::string> args = SplitArguments(input);
  for (const std::string& arg : args) {
    if (TextToInteger(arg) != ReadSongNumber(arg)) return "the song number '" + arg + "' is read wrongly";
  }

  TPlayer player;
  int opened = 0;
  const TLinkOpener openLink = [&]() -> TVoqLink& {
    ++opened;
    return player.Link;
  };
  const std::vector<std::string_view> views(args.begin(), args.end());
  // As the program reads the command's words: --mapfile taken out.
  const TCommandWords words = ReadCommandWords(views);
  const TModelWords model = TakeMapfile(args);
  test::TStringConsole console;
  test::TStringConsole errors;
  int status = -1;
  bool refused = false;  // a dump refused the file it was given
  EmptyDirectory(directory);
  // The command runs a level down, so that a backup into ".." stays in directory too.
  const std::filesystem::path work = directory / "work";
  std::filesystem::create_directory(work);
  try {
    const TWorkingDirectory inside(work);
    status = words.Error.empty()
                 ? RunCommandLine(words.Words, console, errors, openLink, nullptr, {}, {}, false, nullptr, words.Mapfile)
                 : WriteParameterError(console, words.Error);
  } catch (const TImageError&) {
    refused = true;
  } catch (...) {
    return ShowArguments(args) + ": " + DescribeCurrentException();
  }
  const std::string shown = ShowArguments(args);
  const std::vector<std::string>& command = model.Words;
  if (player.Player.ViolationCount() != 0) return shown + ": protocol violation";
  // recover reads an image only: on the player, one line and nothing more.
  if (command.size() == 2 && LowerCase(command[0]) == "recover") {
    if (errors.Text != std::string(RecoverNeedsImage) + "\n" || !console.Text.empty()) {
      return shown + ": recover on the player did not say to dump first";
    }
    if (status != StatusFailure) return shown + ": recover on the player ends with status " + std::to_string(status);
    if (opened != 0 || player.Player.AccessCount() != 0) return shown + ": recover on the player reached the port";
    return std::nullopt;
  }
  if (!errors.Text.empty()) return shown + ": wrote to standard error on a player that answers";

  TFinding finding;
  if (const auto expected = ParameterErrorOutput(model)) {
    if (console.Text != *expected) {
      finding = shown + ": wrong output for a parameter error";
    } else if (status != (command.empty() && !model.MissingMapfile ? StatusSuccess : StatusUsageError)) {
      finding = shown + ": a parameter error ends with status " + std::to_string(status);
    } else if (opened != 0 || player.Player.AccessCount() != 0) {
      finding = shown + ": a parameter error reached the port";
    }
  } else if (opened != 1) {
    finding = shown + ": the link was opened " + std::to_string(opened) + " times";
  } else if (LowerCase(command[0]) == "list") {
    // The same as the list command run on its own.
    TPlayer alone;
    test::TStringConsole listing;
    test::TStringConsole listingErrors;
    const int listed = RunListCommand(listing, listingErrors, alone.Pages);
    if (console.Text != listing.Text) finding = shown + ": the listing differs from that of the list command";
    if (status != listed) finding = shown + ": ends with status " + std::to_string(status);
  } else if (LowerCase(command[0]) == "info") {
    // The same as the info command run on its own.
    TPlayer alone;
    test::TStringConsole report;
    test::TStringConsole reportErrors;
    const int reported = RunInfoCommand(report, reportErrors, [&]() -> TVoqLink& { return alone.Link; }, nullptr);
    if (console.Text != report.Text) finding = shown + ": what info shows differs from that of the info command";
    if (status != reported) finding = shown + ": ends with status " + std::to_string(status);
  } else if (LowerCase(command[0]) == "map") {
    // The same as the map command run on its own.
    TPlayer alone;
    test::TStringConsole map;
    test::TStringConsole mapErrors;
    const int mapped = RunMapCommand(map, mapErrors, alone.Pages);
    if (console.Text != map.Text) finding = shown + ": the map differs from that of the map command";
    if (status != mapped) finding = shown + ": ends with status " + std::to_string(status);
  } else if (LowerCase(command[0]) == "dump") {
    // A dump of the whole player into a new file, or a file refused as it
    // is (a folder, a name already given, ...).
    const std::filesystem::path image = work / command[1];
    if (!refused && (status != StatusSuccess || !StartsAsPlayerImage(image))) {
      finding = shown + ": the dump did not make an image (status " + std::to_string(status) + ")";
    }
  } else if (refused) {
    finding = shown + ": " + command[0] + " threw an image error";
  } else if (LowerCase(command[0]) == "backup") {
    if (const TFinding backup = CheckBackup(command[1], console.Text, status, work)) finding = shown + ": " + *backup;
  } else if (LowerCase(command[0]) == "rescue") {
    if (const TFinding rescue = CheckRescue(command[1], console.Text, status, work)) finding = shown + ": " + *rescue;
  } else if (const TFinding copy = CheckCopy(*ReadSongNumber(command[1]), command[2], console.Text, status, work)) {
    finding = shown + ": " + *copy;
  }
  EmptyDirectory(directory);
  return finding;
}

}  // namespace voq::fuzz
