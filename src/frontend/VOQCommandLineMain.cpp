/*
 * Carries out one command line against the player. RunCommandLine matches the first argument,
 * checks the parameters and only then opens the link, which it hands to the list or get command.
 * Both check the connection before they read the filesystem information. The get command also
 * checks the song's chain before it creates the local file, and commits that file only after the
 * last byte is confirmed. Foreseen refusals come back as an exit status, while damage and broken
 * copies leave as exceptions.
 */
#include "frontend/VOQCommandLineMain.h"

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/VOQLog.h"
#include "frontend/LocalFile.h"
#include "player/VOQObjs.h"
#include "player/VOQUtils.h"

namespace voq {

namespace {

// The count in the type must follow the list: too small does not compile, too large prints blank
// lines at the end.
constexpr std::array<std::string_view, 7> UsageLines = {
    "voqcmdline <command> [parameter] [parameter] ...",
    "Commands:",
    "  list           = list songs on the player.",
    "  get <n> <file> = download a song from the player. n = song number. The mp3 is",
    "                   stored in the specified file.",
    "  put <file>     = store a song on the player. NOT IMPLEMENTED YET.",
    "  -p, --port <p> = the player's port, before the command: /dev/parportN or 0x378.",
};

// Changes A to Z only, so the result does not depend on the locale and other bytes stay as they
// are.
std::string AsciiLowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void WriteUsage(TConsole& console) {
  for (const std::string_view line : UsageLines) console.WriteLine(line);
}

int WriteParameterError(TConsole& console, std::string_view message) {
  console.WriteLine(message);
  console.WriteLine("");
  WriteUsage(console);
  return StatusUsageError;
}

// Works on the text after blanks and sign; the magnitude is gathered without its sign in 64 bits,
// and each branch applies sign and range in its own way.
std::optional<std::int32_t> TextToInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::string_view rest = text.substr(i);
  std::uint64_t magnitude = 0;
  if (!rest.empty() && (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X' ||
                        (rest.size() > 1 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')))) {
    const std::string_view digits = rest.substr(rest[0] == '0' ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
      const int value = HexDigitValue(c);
      if (value < 0) return std::nullopt;
      magnitude = magnitude << 4 | static_cast<std::uint64_t>(value);
      // Leading zeros are harmless, as the value is limited and not the number of digits:
      // "0x0000000001" is 1.
      if (magnitude > 0xFFFFFFFFULL) return std::nullopt;
    }
    // 32 bits; the top bit set reads as a negative number.
    const auto bits = static_cast<std::uint32_t>(magnitude);
    const auto value = static_cast<std::int32_t>(bits);
    return negative ? static_cast<std::int32_t>(0U - bits) : value;
  }
  if (rest.empty()) return std::nullopt;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    if (magnitude > 0x80000000ULL) return std::nullopt;
  }
  // Negated in 64 bits because 2147483648 itself does not fit the 32-bit result, while -2147483648
  // does.
  if (negative) return static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude));
  if (magnitude > 0x7FFFFFFFULL) return std::nullopt;
  return static_cast<std::int32_t>(magnitude);
}

// Only the first status decides. The calls after it run once the player has answered ready, and
// what they return is not looked at.
bool ConnectToPlayer(TVoqLink& link) {
  LogMessage("Connecting to player ...");
  if (link.ReadPlayerStatus() != PlayerReadyStatus) {
    LogMessage("Unable to connect to player. Please make sure the VOQ is turned on and connected");
    return false;
  }
  link.ReadFlashId(4);
  link.ReadPlayerStatus();
  link.ReadFlashId(0);
  return true;
}

namespace {

// Removed from single messages and put back once in front of the whole, so a text made of several
// damages does not repeat it.
constexpr std::string_view DamagePrefix = "Damaged filesystem information: ";

// The player did not answer the connection check.
int ReportNoPlayer(TConsole& errors) {
  errors.WriteLine(NoPlayerLine);
  return StatusFailure;
}

std::string WithoutDamagePrefix(std::string_view message) {
  if (message.starts_with(DamagePrefix)) message.remove_prefix(DamagePrefix.size());
  return std::string(message);
}

// The song in memory, before anything is created: refused as damaged when its
// size is 2 GiB or more (no player holds that much; erased flash reads
// 0xFFFFFFFF) or when its chain cannot hold it. Damage beyond the blocks the
// song needs does not stop the copy.
void CheckSongInMemory(const TVoqStream& stream, std::int32_t songNumber, std::string_view fileName) {
  const std::uint32_t size = stream.Entry().FileSize;
  std::string damage;
  if (size >= 0x80000000U) {
    damage = "song " + std::to_string(songNumber) + " claims " + std::to_string(size) +
             " bytes, more than any player holds";
  } else {
    try {
      // Rounded up: one byte past a full block needs another block, and a size of 0 needs none.
      const auto needed = static_cast<std::int32_t>((size + BlockSize - 1) / BlockSize);
      const std::int32_t blocks = stream.CountBlocks(needed);
      if (blocks < needed) {
        damage = "the song's chain of blocks ends after " + std::to_string(blocks) + " blocks, too short for its " +
                 std::to_string(size) + " bytes";
      }
    } catch (const TFilesystemError& error) {
      damage = WithoutDamagePrefix(error.what());
    }
  }
  if (!damage.empty()) {
    // Both kinds of damage end here. The promise about the file holds because RunGetCommand calls
    // this before TLocalFile::Create.
    throw TFilesystemError("Song " + std::to_string(songNumber) + " cannot be copied: " +
                           std::string(DamagePrefix) + damage + "; '" + std::string(fileName) +
                           "' was not touched");
  }
}

// What a copy that stopped left behind, for its error line.
std::string AbandonedCopyText(const TLocalFile& file, const std::string& name, std::int32_t size) {
  // Direct writing is asked about first: there the bytes are already in the named file, so neither
  // of the other two endings would be true.
  const std::string copied = "copying stopped after " + std::to_string(file.Written()) + " of " +
                             std::to_string(size) + " bytes";
  if (file.WritesDirectly()) return copied + ", which stay in '" + name + "'";
  if (file.TargetExisted()) return copied + "; '" + name + "' was left as it was";
  return copied + "; '" + name + "' was not created";
}

}  // namespace

int RunListCommand(TConsole& console, TConsole& errors, TVoqLink& link) {
  if (!ConnectToPlayer(link)) return ReportNoPlayer(errors);
  console.WriteLine("Downloading filesystem information ...");
  const auto filesystem = std::make_unique<TVoqFilesystem>(link);
  // A damaged table still shows every song; the damage is named at the end.
  std::vector<std::string> damage;
  // Stays "?" when the free memory cannot be worked out; the total and the songs are still shown.
  std::string freeKilobytes = "?";
  try {
    freeKilobytes = std::to_string(filesystem->GetFreeMemory() >> 10);
  } catch (const TFilesystemError& error) {
    damage.push_back(WithoutDamagePrefix(error.what()));
  }
  console.WriteLine("Memory free/total: " + freeKilobytes + "/" +
                    std::to_string(filesystem->GetTotalMemory() >> 10) + " kb");
  std::string invalidTimestamps;  // the slots, listed
  int invalidCount = 0;
  for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
    const TFileEntry& entry = filesystem->GetFileEntry(slot);
    // Empty slots are passed over before their timestamp is read, so they cannot add to the
    // damage.
    if (entry.FileId == EmptySlotId) continue;
    std::string timestamp;
    try {
      timestamp = EntryTimestampToText(entry);
    } catch (const TDateTimeError&) {
      timestamp = "invalid";
      // The count before the increment picks the separator: slots 3 and 7 give "3, 7".
      invalidTimestamps.append(invalidCount++ == 0 ? "" : ", ").append(std::to_string(slot));
    }
    std::string line = "Slot " + std::to_string(slot) + ": ";
    line.append(FieldText(entry.FileName));
    line.append(" (file timestamp = ").append(timestamp).append(")");
    console.WriteLine(line);
    console.WriteLine(std::string("  Title : ").append(FieldText(entry.Title)));
    console.WriteLine(std::string("  Artist: ").append(FieldText(entry.Artist)));
    // Both divisions drop the remainder: 2047 bytes show as 1kb.
    console.WriteLine("  Info  : " + std::to_string(entry.FileSize / 1024) + "kb, " +
                      std::to_string(EntryBitRate(entry) / 1024) + "kbps, duration " +
                      std::to_string(entry.Duration) + " seconds");
  }
  if (invalidCount > 0) {
    damage.push_back((invalidCount == 1 ? "invalid timestamp in slot " : "invalid timestamps in slots ") +
                     invalidTimestamps);
  }
  if (damage.empty()) return StatusSuccess;
  std::string message(DamagePrefix);
  // Thrown after the listing is complete, with the free memory's damage before the timestamps',
  // parted by "; ".
  for (std::size_t i = 0; i < damage.size(); ++i) message.append(i == 0 ? "" : "; ").append(damage[i]);
  throw TFilesystemError(message);
}

int RunGetCommand(TConsole& console, TConsole& errors, TVoqLink& link, std::int32_t songNumber,
                  std::string_view fileName) {
  if (!ConnectToPlayer(link)) return ReportNoPlayer(errors);
  console.WriteLine("Downloading filesystem information ...");
  auto filesystem = std::make_unique<TVoqFilesystem>(link);
  // songNumber is used as a slot without a further check, so it must lie in 0 to SongNumberLimit -
  // 1, as RunCommandLine ensures.
  if (filesystem->GetFileEntry(songNumber).FileId == EmptySlotId) {
    console.WriteLine("No such song on player");
    console.WriteLine("");
    return StatusFailure;
  }
  auto stream = std::make_unique<TVoqStream>(link, *filesystem, songNumber);
  // Must stay ahead of Create, so that a song that cannot be copied leaves an existing file alone.
  CheckSongInMemory(*stream, songNumber, fileName);
  const std::string name(fileName);
  std::optional<TLocalFile> file = TLocalFile::Create(name);
  if (!file) {
    // The stream was built on the filesystem, so it goes first.
    stream.reset();
    filesystem.reset();
    console.WriteLine("Could not create file '" + name + "'");
    return StatusFailure;
  }
  std::vector<std::uint8_t> buffer(CopyPieceSize);
  // Below 2 GiB, as checked above.
  const auto size = static_cast<std::int32_t>(stream->Size());
  std::int32_t remaining = size;

  console.Write("Downloading file: ");
  console.Write("|" + std::string(ProgressBarWidth, ' ') + "|");
  // The bar is 42 characters wide; 41 steps back put the cursor on the first cell, just after the
  // left edge.
  console.Write(std::string(ProgressBarWidth + 1, '\b'));
  int cells = 0;

  // A failed transfer, a damaged chain or a failed write to the file ends the
  // copy: the bar's line is ended and the failure is reported with how far
  // the copy came and what became of the file.
  const auto copyStep = [&](auto&& step) {
    // Every step that can fail midway runs through here. The new exception is a plain
    // std::runtime_error, so callers can no longer tell the cause by its type; exceptions not
    // derived from that class pass unchanged.
    try {
      step();
    } catch (const std::runtime_error& failure) {
      console.WriteLine("");
      throw std::runtime_error("Song " + std::to_string(songNumber) + " was not copied completely: " +
                               failure.what() + "; " + AbandonedCopyText(*file, name, size));
    }
  };
  while (remaining > 0) {
    // With full reads, a song of 70000 bytes comes in pieces of 33792, 33792 and 2416.
    const std::int32_t piece = std::min(remaining, CopyPieceSize);
    copyStep([&] {
      const auto bytes = std::span(buffer).first(static_cast<std::size_t>(piece));
      const std::int32_t got = stream->Read(bytes);
      // Without this, a read that gives nothing would leave remaining as it is and the loop would
      // not end.
      if (got <= 0) throw TStreamError("the song ended before its size was reached");
      file->Write(bytes.first(static_cast<std::size_t>(got)));
      // Counts what was really read, so a short read only means another round.
      remaining -= got;
    });
    // Cells filled so far, rounded down: 33792 of 70000 bytes give 19 of 40. A size of 0 never
    // enters the loop, so it is not divided by.
    const auto target =
        static_cast<int>((1.0 - static_cast<double>(remaining) / static_cast<double>(size)) * ProgressBarWidth);
    for (; cells < target; ++cells) console.Write("=");
  }
  // Pages read since the last keep-alive poll count only once the player
  // is known to have been there for them.
  copyStep([&] { stream->ConfirmPlayerPresent(); });
  // Commits after the confirmation, so a copy whose last pages are in doubt is not put in place.
  copyStep([&] { file->Commit(); });
  console.Write("|");
  // Covers the 40 cells and both edges: step back over a full bar, blank it, step back again and
  // write the word in its place.
  const std::string back(ProgressBarWidth + 2, '\b');
  console.WriteLine(back + std::string(ProgressBarWidth + 2, ' ') + back + "Completed");
  return StatusSuccess;
}

int RunCommandLine(std::span<const std::string_view> args, TConsole& console, TConsole& errors,
                   const TLinkOpener& openLink) {
  if (args.empty()) {
    WriteUsage(console);
    return StatusSuccess;
  }
  // Used for matching only; the error message below shows the command as it was typed.
  const std::string command = AsciiLowerCase(args[0]);
  const auto parameters = args.subspan(1);
  if (command == "list") {
    if (!parameters.empty()) return WriteParameterError(console, "Too many parameters");
    return RunListCommand(console, errors, openLink());
  }
  if (command == "get") {
    if (parameters.size() != 2) return WriteParameterError(console, "Incorrect number of parameters");
    const auto songNumber = TextToInteger(parameters[0]);
    // The empty result is tested first, since the other two tests read the value. "-1" and
    // "$FFFFFFFF" both convert to -1 and are refused here.
    if (!songNumber || *songNumber < 0 || *songNumber >= SongNumberLimit) {
      return WriteParameterError(console, "Invalid song number");
    }
    return RunGetCommand(console, errors, openLink(), *songNumber, parameters[1]);
  }
  std::string message = "Command ";
  message.append(args[0]);
  message.append(" not recognised");
  return WriteParameterError(console, message);
}

}  // namespace voq
