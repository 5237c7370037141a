#include "frontend/CommandLine.h"

#include <array>
#include <string>

#include "frontend/GetCommand.h"
#include "frontend/ListCommand.h"
#include "frontend/SongNumber.h"

namespace voq {

namespace {

constexpr std::array<std::string_view, 7> UsageLines = {
    "voqcmdline <command> [parameter] [parameter] ...",
    "Commands:",
    "  list           = list songs on the player.",
    "  get <n> <file> = download a song from the player. n = song number. The mp3 is",
    "                   stored in the specified file.",
    "  put <file>     = store a song on the player. NOT IMPLEMENTED YET.",
    "  -p, --port <p> = the player's port, before the command: /dev/parportN or 0x378.",
};

std::string AsciiLowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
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

int RunCommandLine(std::span<const std::string_view> args, TConsole& console, TConsole& errors,
                   const TLinkOpener& openLink) {
  if (args.empty()) {
    WriteUsage(console);
    return StatusSuccess;
  }
  const std::string command = AsciiLowerCase(args[0]);
  const auto parameters = args.subspan(1);
  if (command == "list") {
    if (!parameters.empty()) return WriteParameterError(console, "Too many parameters");
    return RunListCommand(console, errors, openLink());
  }
  if (command == "get") {
    if (parameters.size() != 2) return WriteParameterError(console, "Incorrect number of parameters");
    const auto songNumber = TextToInteger(parameters[0]);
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
