#include "frontend/ListCommand.h"

#include <memory>
#include <string>
#include <vector>

#include "frontend/CommandLine.h"
#include "frontend/NoPlayerReport.h"
#include "player/BitRate.h"
#include "player/Filesystem.h"
#include "player/FilesystemLayout.h"
#include "player/PageSource.h"
#include "player/Timestamp.h"

namespace voq {

void WriteMemoryFigures(TConsole& console, const TVoqFilesystem& filesystem, std::vector<std::string>& damage) {
  std::string freeKilobytes = "?";
  try {
    freeKilobytes = std::to_string(filesystem.GetFreeMemory() >> 10);
  } catch (const TFilesystemError& error) {
    damage.push_back(WithoutDamagePrefix(error.what()));
  }
  console.WriteLine("Memory free/total: " + freeKilobytes + "/" +
                    std::to_string(filesystem.GetTotalMemory() >> 10) + " kb");
}

void ThrowDamage(const std::vector<std::string>& damage) {
  if (damage.empty()) return;
  std::string message(DamagePrefix);
  for (std::size_t i = 0; i < damage.size(); ++i) message.append(i == 0 ? "" : "; ").append(damage[i]);
  throw TFilesystemError(message);
}

int RunListCommand(TConsole& console, TConsole& errors, TPageSource& pages) {
  if (!pages.Connect()) return ReportNoPlayer(errors);
  console.WriteLine("Downloading filesystem information ...");
  const auto filesystem = std::make_unique<TVoqFilesystem>(pages);
  // A damaged table still shows every song; the damage is named at the end.
  std::vector<std::string> damage;
  WriteMemoryFigures(console, *filesystem, damage);
  std::string invalidTimestamps;  // the slots, listed
  int invalidCount = 0;
  for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
    const TFileEntry& entry = filesystem->GetFileEntry(slot);
    if (entry.FileId == EmptySlotId) continue;
    std::string timestamp;
    try {
      timestamp = EntryTimestampToText(entry);
    } catch (const TDateTimeError&) {
      timestamp = "invalid";
      invalidTimestamps.append(invalidCount++ == 0 ? "" : ", ").append(std::to_string(slot));
    }
    std::string line = "Slot " + std::to_string(slot) + ": ";
    line.append(FieldText(entry.FileName));
    line.append(" (file timestamp = ").append(timestamp).append(")");
    console.WriteLine(line);
    console.WriteLine(std::string("  Title : ").append(FieldText(entry.Title)));
    console.WriteLine(std::string("  Artist: ").append(FieldText(entry.Artist)));
    console.WriteLine("  Info  : " + std::to_string(entry.FileSize / 1024) + "kb, " +
                      std::to_string(EntryBitRate(entry) / 1024) + "kbps, duration " +
                      std::to_string(entry.Duration) + " seconds");
  }
  if (invalidCount > 0) {
    damage.push_back((invalidCount == 1 ? "invalid timestamp in slot " : "invalid timestamps in slots ") +
                     invalidTimestamps);
  }
  ThrowDamage(damage);
  return StatusSuccess;
}

}  // namespace voq
