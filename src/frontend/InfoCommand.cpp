#include "frontend/InfoCommand.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "frontend/ListCommand.h"
#include "link/DeviceLink.h"
#include "link/RunPorts.h"
#include "player/Filesystem.h"
#include "player/PageSource.h"
#include "player/FilesystemLayout.h"
#include "player/PlayerChips.h"
#include "player/PlayerConnection.h"

namespace voq {

namespace {

std::string StatusByteText(std::uint16_t status) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(status & 0x00FF));
  return text;
}

// What a status handshake found, after "Player: ".
std::string PlayerText(std::uint16_t status) {
  if (status & StatusInvalidFlag) {
    return "no answer (no valid status word in " + std::to_string(StatusAttempts) + " attempts)";
  }
  if (status != PlayerReadyStatus) {
    return "answers with the status byte " + StatusByteText(status) + ", where a ready player answers " +
           StatusByteText(PlayerReadyStatus);
  }
  return "answers, status byte " + StatusByteText(status);
}

std::string ChipLine(std::uint8_t chip, const TChipAnswer& answer) {
  std::string line = "Chip " + std::to_string(chip) + ": " + FlashIdBytes(answer.First);
  if (!answer.Steady()) return line + ", then " + FlashIdBytes(answer.Second) + ": no chip (its answer changes)";
  if (!answer.ChipThere()) return line + ": no chip";
  return line + ": " + DescribeFlashId(answer.First);
}

std::string SlotListText(const std::vector<std::int32_t>& slots) {
  std::string text = slots.size() == 1 ? "slot " : "slots ";
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (i > 0) text += i + 1 == slots.size() ? " and " : ", ";
    text += std::to_string(slots[i]);
  }
  return text;
}

// Every other port the kernel lists, each with what answers there.
void LookAtOtherPorts(TConsole& console, TPortSurvey& survey) {
  const std::vector<TOtherPort>& others = survey.OtherPorts();
  if (others.empty()) {
    console.WriteLine("Other ports: the kernel lists no other parallel port");
    return;
  }
  console.WriteLine("Other ports:");
  for (std::size_t index = 0; index < others.size(); ++index) {
    std::string outcome;
    try {
      survey.LookAt(index, [&](TVoqLink& link) {
        const std::uint16_t status = ShakeHands(link);
        if (status == PlayerReadyStatus) {
          outcome = "a player answers: use voqcmdline --port " + others[index].Option;
        } else if (status & StatusInvalidFlag) {
          outcome = "no player answers";
        } else {
          outcome = "something answers with the status byte " + StatusByteText(status) + ", not a ready player";
        }
      });
    } catch (const std::runtime_error& failure) {
      outcome = failure.what();
    }
    console.WriteLine("  " + others[index].Name + ": " + outcome);
  }
}

// What the song table says, and where it and the chips that answer differ.
void WriteTable(TConsole& console, const TVoqFilesystem& filesystem,
                const std::array<TChipAnswer, ChipCount>& answers, std::vector<std::string>& damage) {
  WriteMemoryFigures(console, filesystem, damage);
  int songs = 0;
  for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
    if (filesystem.GetFileEntry(slot).FileId != EmptySlotId) ++songs;
  }
  console.WriteLine("Songs: " + std::to_string(songs));

  const TTableChips table = FindTableChips(filesystem);
  damage.insert(damage.end(), table.Damage.begin(), table.Damage.end());
  TChipSet withSongs;
  TChipSet answering;
  for (std::size_t chip = 0; chip < ChipCount; ++chip) {
    withSongs.set(chip, !table.SongSlots[chip].empty());
    answering.set(chip, answers[chip].ChipThere());
  }
  console.WriteLine("Song table: blocks on " + ChipListText(table.WithBlocks) + "; songs on " +
                    (withSongs.none() ? std::string("no chip") : ChipListText(withSongs)));

  const TChipSet silent = table.WithBlocks & ~answering;
  if (silent.any()) {
    std::string line = "Mismatch: the song table has blocks on " + ChipListText(silent) + ", which " +
                       (silent.count() == 1 ? "does" : "do") + " not answer";
    std::vector<std::int32_t> lost;
    for (std::size_t chip = 0; chip < ChipCount; ++chip) {
      if (!silent.test(chip)) continue;
      for (const std::int32_t slot : table.SongSlots[chip]) {
        if (std::find(lost.begin(), lost.end(), slot) == lost.end()) lost.push_back(slot);
      }
    }
    std::sort(lost.begin(), lost.end());
    if (!lost.empty()) line += ": the songs of " + SlotListText(lost) + " cannot be read";
    console.WriteLine(line);
  }
  const TChipSet unused = answering & ~table.WithBlocks;
  if (unused.any()) {
    console.WriteLine("Mismatch: " + ChipListText(unused) + (unused.count() == 1 ? " answers" : " answer") +
                      ", but the song table has no block on " + (unused.count() == 1 ? "it" : "them"));
  }
}

}  // namespace

int RunInfoCommand(TConsole& console, TConsole& errors, const TLinkOpener& openLink, TPortSurvey* survey) {
  const bool looksAround = survey && survey->LooksAtOtherPorts();
  TVoqLink* link = nullptr;
  try {
    link = &openLink();
  } catch (const std::system_error&) {
    // The run's own port cannot be reached: the others may have the player.
    if (!looksAround) throw;
    console.WriteLine("Port: cannot be reached (the error follows at the end)");
    LookAtOtherPorts(console, *survey);
    throw;
  }
  if (survey) console.WriteLine("Port: " + survey->PortInUse());
  const std::uint16_t status = ShakeHands(*link);
  console.WriteLine("Player: " + PlayerText(status));
  if (status != PlayerReadyStatus) {
    if (looksAround && (status & StatusInvalidFlag)) LookAtOtherPorts(console, *survey);
    errors.WriteLine(NoPlayerLine);
    return StatusFailure;
  }
  const std::array<TChipAnswer, ChipCount> answers = IdentifyChips(*link);
  for (std::uint8_t chip = 0; chip < ChipCount; ++chip) console.WriteLine(ChipLine(chip, answers[chip]));

  console.WriteLine("Downloading filesystem information ...");
  TPlayerPages pages(*link);
  const auto filesystem = std::make_unique<TVoqFilesystem>(pages);
  std::vector<std::string> damage;
  WriteTable(console, *filesystem, answers, damage);
  ThrowDamage(damage);
  return StatusSuccess;
}

}  // namespace voq
