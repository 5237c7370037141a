/*
 * Examines a player step by step: open the link, shake hands, identify the chips, read the song
 * table, then compare the two. RunInfo writes each step's console lines as it goes and stores the
 * findings in a TInfoResult owned by RunInfoCommand. FillInfoJson turns that result into JSON
 * after a normal return and after an exception alike. Each optional in it that is still empty
 * marks a step that was not reached or not wanted.
 */
#include "frontend/InfoCommand.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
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

// Only the low byte is shown, so a word of 0x1234 gives "0x34". The text takes four characters and
// the NUL, within the eight of the buffer.
std::string StatusByteText(std::uint16_t status) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(status & 0x00FF));
  return text;
}

// What a status handshake found, after "Player: ".
std::string PlayerText(std::uint16_t status) {
  // Tested before the comparison with PlayerReadyStatus: with this flag set, the low byte is no
  // answer and must not be shown as one.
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
  // Steadiness is tested first, so that a place whose two answers differ shows both of them; the
  // later lines need only the first.
  if (!answer.Steady()) return line + ", then " + FlashIdBytes(answer.Second) + ": no chip (its answer changes)";
  if (!answer.ChipThere()) return line + ": no chip";
  return line + ": " + DescribeFlashId(answer.First);
}

// One slot gives "slot 3", three give "slots 3, 7 and 9". An empty list would give "slots " with
// nothing after it, so the caller tests for that.
std::string SlotListText(const std::vector<std::int32_t>& slots) {
  std::string text = slots.size() == 1 ? "slot " : "slots ";
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (i > 0) text += i + 1 == slots.size() ? " and " : ", ";
    text += std::to_string(slots[i]);
  }
  return text;
}

// What another port answered.
struct TOtherPortLook {
  std::string Name;
  std::string Outcome;  // the console's words
  std::string Found;    // "player", "nothing", "other" or "unreachable"
};

// What the song table says, and where it and the chips that answer differ.
struct TTableLook {
  TMemoryFigures Memory;
  // Slots whose FileId is not EmptySlotId.
  int Songs = 0;
  TChipSet WithBlocks;
  // Chips with at least one slot in their song list; WithBlocks comes from the table separately,
  // and the two are shown side by side.
  TChipSet WithSongs;
  TChipSet Silent;  // with blocks, not answering
  std::vector<std::int32_t> LostSlots;  // songs with blocks on a silent chip
  TChipSet Unused;  // answering, with no block
};

// Everything info found, filled as it goes: both the console lines and the
// JSON document are made from it.
struct TInfoResult {
  // Empty without a survey, and when the link could not be opened.
  std::optional<TPortFacts> Port;
  std::string PortText;
  bool PortUnreachable = false;
  // Set after the handshake whatever it found, so a player that is not ready is in the result too.
  std::optional<std::uint16_t> Status;
  // Set only after a ready status.
  std::optional<std::array<TChipAnswer, ChipCount>> Chips;
  // Set before any damage of the table is thrown, so that a damaged table still reaches the JSON
  // document.
  std::optional<TTableLook> Table;
  // Empty when no look was made; an empty list means a look that found no other port. The JSON
  // document keeps the two apart as null and [].
  std::optional<std::vector<TOtherPortLook>> OtherPorts;
};

// Every other port the kernel lists, each with what answers there.
std::vector<TOtherPortLook> LookAtOtherPorts(TPortSurvey& survey) {
  const std::vector<TOtherPort>& others = survey.OtherPorts();
  std::vector<TOtherPortLook> looks;
  for (std::size_t index = 0; index < others.size(); ++index) {
    // The name goes in before the port is tried, so a port that fails still has its entry. The
    // reference holds for this round only, as the next emplace_back may move the elements.
    TOtherPortLook& look = looks.emplace_back(TOtherPortLook{others[index].Name, {}, {}});
    try {
      // The callback runs the same handshake as on the run's own port, and sorts the status into
      // ready, no valid status, or some other byte.
      survey.LookAt(index, [&](TVoqLink& link) {
        const std::uint16_t status = ShakeHands(link);
        if (status == PlayerReadyStatus) {
          look.Outcome = "a player answers: use voqcmdline --port " + others[index].Option;
          look.Found = "player";
        } else if (status & StatusInvalidFlag) {
          look.Outcome = "no player answers";
          look.Found = "nothing";
        } else {
          look.Outcome = "something answers with the status byte " + StatusByteText(status) + ", not a ready player";
          look.Found = "other";
        }
      });
    } catch (const std::runtime_error& failure) {
      // One port that fails must not end the look at the rest: its error text becomes the outcome
      // and the loop goes on. std::system_error is a runtime_error and lands here as well.
      look.Outcome = failure.what();
      look.Found = "unreachable";
    }
  }
  return looks;
}

void WriteOtherPorts(TConsole& console, const std::vector<TOtherPortLook>& looks) {
  if (looks.empty()) {
    console.WriteLine("Other ports: the kernel lists no other parallel port");
    return;
  }
  console.WriteLine("Other ports:");
  for (const TOtherPortLook& look : looks) console.WriteLine("  " + look.Name + ": " + look.Outcome);
}

// Sets what the table says against what the chips answered. Damage is added to the list and not
// thrown, so that the caller can show the figures first.
TTableLook LookAtTable(const TVoqFilesystem& filesystem, const std::array<TChipAnswer, ChipCount>& answers,
                       std::vector<std::string>& damage) {
  TTableLook look;
  look.Memory = ReadMemoryFigures(filesystem, damage);
  for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
    if (filesystem.GetFileEntry(slot).FileId != EmptySlotId) ++look.Songs;
  }
  const TTableChips table = FindTableChips(filesystem);
  damage.insert(damage.end(), table.Damage.begin(), table.Damage.end());
  TChipSet answering;
  for (std::size_t chip = 0; chip < ChipCount; ++chip) {
    look.WithSongs.set(chip, !table.SongSlots[chip].empty());
    answering.set(chip, answers[chip].ChipThere());
  }
  look.WithBlocks = table.WithBlocks;
  // With blocks on chips 0 and 1, and chips 0 and 2 answering, Silent is chip 1 and Unused is chip
  // 2.
  look.Silent = table.WithBlocks & ~answering;
  for (std::size_t chip = 0; chip < ChipCount; ++chip) {
    if (!look.Silent.test(chip)) continue;
    for (const std::int32_t slot : table.SongSlots[chip]) {
      // A song with blocks on two silent chips is in the list of both, but is to be named once.
      if (std::find(look.LostSlots.begin(), look.LostSlots.end(), slot) == look.LostSlots.end()) {
        look.LostSlots.push_back(slot);
      }
    }
  }
  // The slots were gathered chip by chip: 5 and 9 from one chip, then 2 and 5 from the next, give
  // 5, 9, 2 and are sorted to 2, 5, 9.
  std::sort(look.LostSlots.begin(), look.LostSlots.end());
  look.Unused = answering & ~table.WithBlocks;
  return look;
}

void WriteTable(TConsole& console, const TTableLook& table) {
  console.WriteLine(MemoryLine(table.Memory));
  console.WriteLine("Songs: " + std::to_string(table.Songs));
  console.WriteLine("Song table: blocks on " + ChipListText(table.WithBlocks) + "; songs on " +
                    (table.WithSongs.none() ? std::string("no chip") : ChipListText(table.WithSongs)));
  if (table.Silent.any()) {
    std::string line = "Mismatch: the song table has blocks on " + ChipListText(table.Silent) + ", which " +
                       (table.Silent.count() == 1 ? "does" : "do") + " not answer";
    // A silent chip can hold blocks and yet no song, and then no slot is named.
    if (!table.LostSlots.empty()) line += ": the songs of " + SlotListText(table.LostSlots) + " cannot be read";
    console.WriteLine(line);
  }
  if (table.Unused.any()) {
    console.WriteLine("Mismatch: " + ChipListText(table.Unused) + (table.Unused.count() == 1 ? " answers" : " answer") +
                      ", but the song table has no block on " + (table.Unused.count() == 1 ? "it" : "them"));
  }
}

// The numbers of the chips in the set, in rising order: chips 0 and 2 give [0,2], an empty set
// gives [].
TJson ChipSetJson(const TChipSet& chips) {
  TJson list = TJson::array();
  for (std::size_t chip = 0; chip < ChipCount; ++chip) {
    if (chips.test(chip)) list.push_back(chip);
  }
  return list;
}

// No leading zeros: 0x0378 gives "0x378". The longest text, "0xFFFF", takes seven bytes with its
// NUL.
std::string HexAddress(std::uint16_t base) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(base));
  return text;
}

// Four digits without "0x", leading zeros kept.
std::string HexId(std::uint16_t id) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(id));
  return text;
}

// Writes the same top-level keys however far the run came. What was not found is null, except for
// the chips, which are then an empty array.
void FillInfoJson(TJson& json, const TInfoResult& result) {
  if (result.Port) {
    json["port"] = {{"base", HexAddress(result.Port->Base)},
                    {"device", result.Port->Device.empty() ? TJson(nullptr) : TJson(result.Port->Device)},
                    {"way", result.Port->DirectAccess ? "direct" : "ppdev"},
                    {"text", result.PortText}};
  } else {
    json["port"] = nullptr;
  }
  json["port_reached"] = !result.PortUnreachable;
  if (result.Status) {
    json["player"] = {{"answers", !(*result.Status & StatusInvalidFlag)},
                      {"ready", *result.Status == PlayerReadyStatus},
                      {"status_byte", *result.Status & 0x00FF},
                      {"text", PlayerText(*result.Status)}};
  } else {
    json["player"] = nullptr;
  }
  // The reference is used only until the next key is added: ordered_json keeps its members in a
  // vector, and a new key may move them.
  TJson& chips = json["chips"] = TJson::array();
  if (result.Chips) {
    for (std::uint8_t chip = 0; chip < ChipCount; ++chip) {
      const TChipAnswer& answer = (*result.Chips)[chip];
      // Both IDs are given even where no chip is recognized; only the description is null then.
      chips.push_back({{"place", chip},
                       {"id", HexId(answer.First)},
                       {"second_id", HexId(answer.Second)},
                       {"chip", answer.ChipThere()},
                       {"steady", answer.Steady()},
                       {"description", answer.ChipThere() ? TJson(DescribeFlashId(answer.First)) : TJson(nullptr)}});
    }
  }
  if (result.Table) {
    const TTableLook& table = *result.Table;
    json["memory"] = MemoryJson(table.Memory);
    json["song_count"] = table.Songs;
    json["song_table"] = {{"chips_with_blocks", ChipSetJson(table.WithBlocks)},
                          {"chips_with_songs", ChipSetJson(table.WithSongs)},
                          {"chips_with_blocks_not_answering", ChipSetJson(table.Silent)},
                          {"slots_unreadable", table.LostSlots},
                          {"chips_answering_without_blocks", ChipSetJson(table.Unused)}};
  } else {
    json["memory"] = nullptr;
    json["song_count"] = nullptr;
    json["song_table"] = nullptr;
  }
  if (result.OtherPorts) {
    TJson& others = json["other_ports"] = TJson::array();
    for (const TOtherPortLook& look : *result.OtherPorts) {
      others.push_back({{"name", look.Name}, {"found", look.Found}, {"text", look.Outcome}});
    }
  } else {
    json["other_ports"] = nullptr;
  }
}

int RunInfo(TConsole& console, TConsole& errors, const TLinkOpener& openLink, TPortSurvey* survey,
            TInfoResult& result) {
  // Needs both a survey and its consent; the two places below that look at other ports depend on
  // it.
  const bool looksAround = survey && survey->LooksAtOtherPorts();
  TVoqLink* link = nullptr;
  try {
    link = &openLink();
  } catch (const std::system_error&) {
    // The run's own port cannot be reached: the others may have the player.
    if (!looksAround) throw;
    // Stored before the other ports are tried, as this path ends in an exception and the result is
    // all that the JSON document gets.
    result.PortUnreachable = true;
    console.WriteLine("Port: cannot be reached (the error follows at the end)");
    result.OtherPorts = LookAtOtherPorts(*survey);
    WriteOtherPorts(console, *result.OtherPorts);
    // Rethrows the system_error of openLink: exceptions caught inside LookAtOtherPorts are
    // finished with by now.
    throw;
  }
  if (survey) {
    result.Port = survey->PortFacts();
    result.PortText = survey->PortInUse();
    console.WriteLine("Port: " + result.PortText);
  }
  const std::uint16_t status = ShakeHands(*link);
  result.Status = status;
  console.WriteLine("Player: " + PlayerText(status));
  if (status != PlayerReadyStatus) {
    // Only a port without a valid status sends the search elsewhere. One that answers with another
    // status byte has something on it, and the run ends there.
    if (looksAround && (status & StatusInvalidFlag)) {
      result.OtherPorts = LookAtOtherPorts(*survey);
      WriteOtherPorts(console, *result.OtherPorts);
    }
    errors.WriteLine(NoPlayerLine);
    return StatusFailure;
  }
  result.Chips = IdentifyChips(*link);
  for (std::uint8_t chip = 0; chip < ChipCount; ++chip) console.WriteLine(ChipLine(chip, (*result.Chips)[chip]));

  console.WriteLine("Downloading filesystem information ...");
  TPlayerPages pages(*link);
  const auto filesystem = std::make_unique<TVoqFilesystem>(pages);
  std::vector<std::string> damage;
  result.Table = LookAtTable(*filesystem, *result.Chips, damage);
  WriteTable(console, *result.Table);
  // Must stay last: it throws when damage was gathered, and by now the table is both shown and
  // stored in the result.
  ThrowDamage(damage);
  return StatusSuccess;
}

}  // namespace

int RunInfoCommand(TConsole& console, TConsole& errors, const TLinkOpener& openLink, TPortSurvey* survey,
                   TJson* json) {
  // Declared outside the try block, so that the handler can still read what RunInfo had filled in
  // when it threw.
  TInfoResult result;
  try {
    const int status = RunInfo(console, errors, openLink, survey, result);
    if (json) FillInfoJson(*json, result);
    return status;
  } catch (...) {
    if (json) FillInfoJson(*json, result);
    throw;
  }
}

}  // namespace voq
