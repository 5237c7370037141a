#include <algorithm>
#include <stdexcept>

#include "CheckSupport.h"
#include "CommandOutcome.h"
#include "FuzzChecks.h"
#include "frontend/BackupCommand.h"
#include "frontend/CommandLine.h"
#include "frontend/GetCommand.h"
#include "frontend/ListCommand.h"
#include "link/DeviceLink.h"
#include "player/PageSource.h"
#include "player/FilesystemLayout.h"
#include "sim/FlashChips.h"
#include "sim/PlayerImage.h"
#include "sim/VirtualPlayer.h"
#include "support/FakeClock.h"
#include "support/StringConsole.h"

namespace voq::fuzz {

namespace {

// Puts the input into pages 0 to 63 of chip 0, 512 bytes at the start of
// each, erased bytes after the input's end and in the rest of each page.
void StoreInformation(sim::TFlashChips& flash, std::span<const std::uint8_t> input) {
  const std::span<const std::uint8_t> information = input.first(std::min<std::size_t>(input.size(), InfoSize));
  for (std::uint16_t page = 0; page < PagesPerBlock; ++page) {
    sim::TPage bytes;
    bytes.fill(0xFF);
    const std::size_t start = std::size_t{page} * InfoPageSize;
    if (start < information.size()) {
      const auto part = information.subspan(start, std::min<std::size_t>(InfoPageSize, information.size() - start));
      std::ranges::copy(part, bytes.begin());
    }
    flash.Store(0, page, bytes);
  }
}

std::string ViolationFinding(const sim::TVirtualPlayer& player, const std::string& command) {
  std::string text = command + ": " + std::to_string(player.ViolationCount()) + " protocol violation(s)";
  if (!player.Violations().empty()) text += ", the first " + player.Violations().front().Text();
  return text;
}

// A name of a backup's file that shows correctly and is the song's: UTF-8
// without control characters, and no temporary file left behind.
std::optional<std::string> UnsafeName(const std::string& name) {
  if (!IsCharacterBoundary(name, 0)) return "a name that is not UTF-8";
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    const bool c1 = byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F || c1) return "a name with a control character";
  }
  // A temporary file is ".<name>.<16 hexadecimal digits>.part".
  constexpr std::size_t Tail = 1 + 16 + 5;
  if (name.starts_with('.') && name.ends_with(".part") && name.size() > Tail &&
      name[name.size() - Tail] == '.' &&
      name.substr(name.size() - Tail + 1, 16).find_first_not_of("0123456789abcdef") == std::string::npos) {
    return "a temporary file left behind";
  }
  return std::nullopt;
}

// backup of every song into a folder of directory, on a player whose cable
// comes out as it does for get.
TFinding CheckBackup(sim::TVirtualPlayer& player, test::TFakeClock& clock, const std::filesystem::path& directory) {
  player.Replug();
  player.UnplugAfter(static_cast<std::uint32_t>(PagesPerBlock) + SongPageLimit);
  TVoqLink link{player, clock};
  TPlayerPages pages{link};
  const std::filesystem::path folder = directory / "backup";
  std::filesystem::remove_all(folder);
  test::TStringConsole console;
  test::TStringConsole errors;
  bool failed = false;
  try {
    RunBackupCommand(console, errors, pages, folder.string());
  } catch (const std::runtime_error&) {
    failed = true;
  } catch (...) {
    return "backup: " + DescribeCurrentException();
  }
  if (player.ViolationCount() != 0) return ViolationFinding(player, "backup");
  const std::size_t summary = console.Text.rfind("Songs copied: ");
  if (!failed && summary == std::string::npos) return "backup: ended without its summary";
  std::size_t files = 0;
  if (!std::filesystem::exists(folder)) return std::nullopt;  // the load failed
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++files;
    if (const auto unsafe = UnsafeName(entry.path().filename())) return "backup: " + *unsafe;
  }
  // Every song copied has a file of its own.
  if (!failed && std::to_string(files) != console.Text.substr(summary + 14, console.Text.find(',', summary) - summary - 14))
    return "backup: " + std::to_string(files) + " files for " + console.Text.substr(summary);
  std::filesystem::remove_all(folder);
  return std::nullopt;
}

}  // namespace

TFinding CheckPlayerImage(std::span<const std::uint8_t> input, const std::filesystem::path& directory) {
  sim::TFlashChips flash{sim::MaxChips};
  StoreInformation(flash, input);
  sim::TVirtualPlayer player{flash};
  player.SetRecordAccesses(false);
  player.SetRecordOperations(false);
  test::TFakeClock clock;
  TVoqLink link{player, clock};
  TPlayerPages pages{link};

  test::TStringConsole errors;
  if (const TFinding list = ListFinding(pages, errors)) return list;
  if (player.ViolationCount() != 0) return ViolationFinding(player, "list");

  const std::int32_t slot =
      input.size() > SlotSelectorOffset ? input[SlotSelectorOffset] % SlotCount : 0;
  // The song's size as the information holds it: a little-endian word in
  // the slot's entry.
  const TFilesystemInfo information = sim::LoadFilesystemInfo(flash);
  const std::uint32_t songSize = information.Entries.at(static_cast<std::size_t>(slot)).FileSize;

  const std::filesystem::path file = directory / "song.mp3";
  std::filesystem::remove(file);
  player.UnplugAfter(static_cast<std::uint32_t>(PagesPerBlock) + SongPageLimit);
  const TCopyRun copy = RunCopy(pages, errors, slot, file);
  if (player.ViolationCount() != 0) return ViolationFinding(player, copy.Name);
  if (const TFinding finding = CopyFinding(copy, file, songSize)) return finding;
  std::filesystem::remove(file);
  return CheckBackup(player, clock, directory);
}

}  // namespace voq::fuzz
