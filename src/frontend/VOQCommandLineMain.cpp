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

constexpr std::array<std::string_view, 6> UsageLines = {
    "voqcmdline <command> [parameter] [parameter] ...",
    "Commands:",
    "  list           = list songs on the player.",
    "  get <n> <file> = download a song from the player. n = song number. The mp3 is",
    "                   stored in the specified file.",
    "  put <file>     = store a song on the player. NOT IMPLEMENTED YET.",
};

void WriteUsage(TConsole& console) {
  for (const std::string_view line : UsageLines) console.WriteLine(line);
}

// A message line, a blank line, then the usage text.
void WriteParameterError(TConsole& console, std::string_view message) {
  console.WriteLine(message);
  console.WriteLine("");
  WriteUsage(console);
}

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
  if (negative) return static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude));
  if (magnitude > 0x7FFFFFFFULL) return std::nullopt;
  return static_cast<std::int32_t>(magnitude);
}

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

void RunListCommand(TConsole& console, TVoqLink& link) {
  if (!ConnectToPlayer(link)) return;
  console.WriteLine("Downloading filesystem information ...");
  const auto filesystem = std::make_unique<TVoqFilesystem>(link);
  console.WriteLine("Memory free/total: " + std::to_string(filesystem->GetFreeMemory() >> 10) + "/" +
                    std::to_string(filesystem->GetTotalMemory() >> 10) + " kb");
  for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
    const TFileEntry& entry = filesystem->GetFileEntry(slot);
    if (entry.FileId == EmptySlotId) continue;
    std::string line = "Slot " + std::to_string(slot) + ": ";
    line.append(FieldText(entry.FileName));
    line.append(" (file timestamp = ").append(EntryTimestampToText(entry)).append(")");
    console.WriteLine(line);
    console.WriteLine(std::string("  Title : ").append(FieldText(entry.Title)));
    console.WriteLine(std::string("  Artist: ").append(FieldText(entry.Artist)));
    console.WriteLine("  Info  : " + std::to_string(entry.FileSize / 1024) + "kb, " +
                      std::to_string(EntryBitRate(entry) / 1024) + "kbps, duration " +
                      std::to_string(entry.Duration) + " seconds");
  }
}

void RunGetCommand(TConsole& console, TVoqLink& link, std::int32_t songNumber,
                   std::string_view fileName) {
  if (!ConnectToPlayer(link)) return;
  console.WriteLine("Downloading filesystem information ...");
  auto filesystem = std::make_unique<TVoqFilesystem>(link);
  if (filesystem->GetFileEntry(songNumber).FileId == EmptySlotId) {
    console.WriteLine("No such song on player");
    console.WriteLine("");
    return;
  }
  auto stream = std::make_unique<TVoqStream>(link, *filesystem, songNumber);
  const std::string name(fileName);
  std::optional<TLocalFile> file = TLocalFile::Create(name);
  if (!file) {
    stream.reset();
    filesystem.reset();
    console.WriteLine("Could not create file '" + name + "'");
    return;
  }
  std::vector<std::uint8_t> buffer(CopyPieceSize);
  // The low 32 bits, signed: a size with the top bit set copies nothing.
  const auto size = static_cast<std::int32_t>(static_cast<std::uint32_t>(stream->Size()));
  std::int32_t remaining = size;

  console.Write("Downloading file: ");
  console.Write("|" + std::string(ProgressBarWidth, ' ') + "|");
  console.Write(std::string(ProgressBarWidth + 1, '\b'));
  int cells = 0;

  // A failed transfer, a damaged chain or a failed write to the file ends the
  // copy: the bar's line is ended and the failure is reported with how far
  // the copy came; the bytes copied so far stay in the file.
  const auto copyStep = [&](auto&& step) {
    try {
      step();
    } catch (const std::runtime_error& failure) {
      console.WriteLine("");
      throw std::runtime_error("Song " + std::to_string(songNumber) + " was not copied completely: " +
                               failure.what() + "; copying stopped after " + std::to_string(file->Written()) +
                               " of " + std::to_string(size) + " bytes, which stay in '" + name + "'");
    }
  };
  while (remaining > 0) {
    const std::int32_t piece = std::min(remaining, CopyPieceSize);
    copyStep([&] {
      const auto bytes = std::span(buffer).first(static_cast<std::size_t>(piece));
      const std::int32_t got = stream->Read(bytes);
      if (got <= 0) throw TStreamError("the song ended before its size was reached");
      file->Write(bytes.first(static_cast<std::size_t>(got)));
      remaining -= got;
    });
    const auto target =
        static_cast<int>((1.0 - static_cast<double>(remaining) / static_cast<double>(size)) * ProgressBarWidth);
    for (; cells < target; ++cells) console.Write("=");
  }
  // Pages read since the last keep-alive poll count only once the player
  // is known to have been there for them.
  copyStep([&] { stream->ConfirmPlayerPresent(); });
  copyStep([&] { file->Close(); });
  console.Write("|");
  const std::string back(ProgressBarWidth + 2, '\b');
  console.WriteLine(back + std::string(ProgressBarWidth + 2, ' ') + back + "Completed");
}

void RunCommandLine(std::span<const std::string_view> args, TConsole& console,
                    const TLinkOpener& openLink) {
  if (args.empty()) {
    WriteUsage(console);
    return;
  }
  const std::string command = AsciiLowerCase(args[0]);
  const auto parameters = args.subspan(1);
  if (command == "list") {
    if (!parameters.empty()) {
      WriteParameterError(console, "Too many parameters");
      return;
    }
    RunListCommand(console, openLink());
  } else if (command == "get") {
    if (parameters.size() != 2) {
      WriteParameterError(console, "Incorrect number of parameters");
      return;
    }
    const auto songNumber = TextToInteger(parameters[0]);
    if (!songNumber || *songNumber < 0 || *songNumber >= SongNumberLimit) {
      WriteParameterError(console, "Invalid song number");
      return;
    }
    RunGetCommand(console, openLink(), *songNumber, parameters[1]);
  } else {
    std::string message = "Command ";
    message.append(args[0]);
    message.append(" not recognised");
    WriteParameterError(console, message);
  }
}

}  // namespace voq
