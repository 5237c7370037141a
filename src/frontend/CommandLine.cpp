/*
 * Matches the command word against a table, checks options and parameters, and runs the command
 * found. RunCommandLine refuses options that do not fit the command, then RunCommand wraps the
 * openers and calls the table's body, which checks its parameters before it opens the link or the
 * image. With a JSON report, the command writes into consoles that keep its text, so that the
 * document is what reaches the real console. The same table feeds the usage text and
 * LooksAtEveryPort.
 */
#include "frontend/CommandLine.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "frontend/BackupCommand.h"
#include "frontend/DumpCommand.h"
#include "frontend/GetCommand.h"
#include "frontend/InfoCommand.h"
#include "frontend/ListCommand.h"
#include "frontend/MapCommand.h"
#include "frontend/ProgramOptions.h"
#include "frontend/RecoverCommand.h"
#include "frontend/RescueCommand.h"
#include "frontend/SongNumber.h"
#include "frontend/UsageEntry.h"
#include "frontend/VerifyReport.h"
#include "player/ImagePageSource.h"
#include "player/PageSource.h"

namespace voq {

namespace {

constexpr std::string_view UsageSynopsis = "voqcmdline <command> [parameter] [parameter] ...";
constexpr std::string_view CommandsHeading = "Commands:";
constexpr std::string_view OptionsHeading = "Options:";

using TPagesOpener = std::function<TPageSource&()>;

// What a command runs with: the player's link, and the pages to read, the
// player's or an image's.
struct TCommandRun {
  TConsole& Console;
  TConsole& Errors;
  const TLinkOpener& OpenLink;
  // Null on a run without a port, as with --image.
  TPortSurvey* Survey;
  // Calling this may open the player's link, so a body does it only after its checks.
  const TPagesOpener& OpenPages;
  // Empty without --image; Offline tells whether it may be called.
  const TImageOpener& OpenImage;
  bool Offline;  // the pages come from an image (--image)
  TJson* Json;   // where the command puts its keys with --json, else null
  const TDumpOptions& Dump;
  bool Salvage;  // --salvage
  const std::optional<std::string>& Mapfile;  // --mapfile
};

// The parameter checks come first, the count before the values; only a
// command whose parameters passed opens the link.
using TCommandBody = int (*)(std::span<const std::string_view> parameters, const TCommandRun& run);

int CheckAndRunList(std::span<const std::string_view> parameters, const TCommandRun& run) {
  if (!parameters.empty()) return WriteParameterError(run.Console, "Too many parameters");
  return RunListCommand(run.Console, run.Errors, run.OpenPages(), run.Json);
}

int CheckAndRunGet(std::span<const std::string_view> parameters, const TCommandRun& run) {
  if (parameters.size() != 2) return WriteParameterError(run.Console, "Incorrect number of parameters");
  const auto songNumber = TextToInteger(parameters[0]);
  // The valid numbers run from 0 to SongNumberLimit - 1. Text that TextToInteger gives no value
  // for is refused with the same message.
  if (!songNumber || *songNumber < 0 || *songNumber >= SongNumberLimit) {
    return WriteParameterError(run.Console, "Invalid song number");
  }
  // The pages are opened while the arguments are evaluated, so a link that fails to open throws
  // before RunGetCommand starts.
  return RunGetCommand(run.Console, run.Errors, run.OpenPages(), *songNumber, parameters[1], run.Salvage, run.Json);
}

int CheckAndRunBackup(std::span<const std::string_view> parameters, const TCommandRun& run) {
  if (parameters.size() != 1) return WriteParameterError(run.Console, "Incorrect number of parameters");
  return RunBackupCommand(run.Console, run.Errors, run.OpenPages(), parameters[0], run.Salvage, run.Json);
}

int CheckAndRunDump(std::span<const std::string_view> parameters, const TCommandRun& run) {
  if (parameters.size() != 1) return WriteParameterError(run.Console, "Incorrect number of parameters");
  // Refused before OpenLink is called, which throws std::logic_error on an image run because no
  // port was taken.
  if (run.Offline) return WriteParameterError(run.Console, "dump reads the player: --image cannot be given with it");
  return RunDumpCommand(run.Console, run.Errors, run.OpenLink(), parameters[0], run.Dump, run.Json);
}

int CheckAndRunRecover(std::span<const std::string_view> parameters, const TCommandRun& run) {
  if (parameters.size() != 1) return WriteParameterError(run.Console, "Incorrect number of parameters");
  // Unlike the other checks here, this one writes to Errors and returns a plain failure, so the
  // usage text is not printed.
  if (!run.Offline) {
    run.Errors.WriteLine(RecoverNeedsImage);
    return StatusFailure;
  }
  return RunRecoverCommand(run.Console, run.Errors, run.OpenPages(), parameters[0], run.Json);
}

int CheckAndRunRescue(std::span<const std::string_view> parameters, const TCommandRun& run) {
  if (parameters.size() != 1) return WriteParameterError(run.Console, "Incorrect number of parameters");
  if (run.Offline) {
    return WriteParameterError(run.Console, "rescue reads the player: --image cannot be given with it");
  }
  return RunRescueCommand(run.Console, run.Errors, run.OpenLink(), parameters[0], run.Dump, run.Json);
}

int CheckAndRunInfo(std::span<const std::string_view> parameters, const TCommandRun& run) {
  if (!parameters.empty()) return WriteParameterError(run.Console, "Too many parameters");
  if (run.Offline) return WriteParameterError(run.Console, "info looks at the player: --image cannot be given with it");
  // Passes the opener itself, not an opened link: RunInfoCommand decides if and when the port is
  // used, and gets the survey for the other ports.
  return RunInfoCommand(run.Console, run.Errors, run.OpenLink, run.Survey, run.Json);
}

int CheckAndRunMap(std::span<const std::string_view> parameters, const TCommandRun& run) {
  if (!parameters.empty()) return WriteParameterError(run.Console, "Too many parameters");
  // An image goes to the overload that takes the image file itself, the one that also accepts a
  // mapfile. Past this line the run is on the player, where a mapfile is a usage error.
  if (run.Offline) return RunMapCommand(run.Console, run.Errors, run.OpenImage().ImageFile(), run.Mapfile, run.Json);
  if (run.Mapfile) return WriteParameterError(run.Console, "map --mapfile writes an image's page map: give --image");
  return RunMapCommand(run.Console, run.Errors, run.OpenPages(), run.Json);
}

struct TCommand {
  TUsageEntry Usage;  // the first word of its synopsis is the command word
  TCommandBody Body;  // null for a word the usage lists that no command answers yet
  bool LooksAtEveryPort = false;  // looks for the player on every port when none is named
};

// The commands in the order of the usage text.
constexpr std::array<TCommand, 9> Commands = {{
    {{"list", "list songs on the player."}, CheckAndRunList},
    {{"get <n> <file>",
      "download a song from the player. n = song number. The mp3 is\n"
      "stored in the specified file."},
     CheckAndRunGet},
    {{"backup <dir>",
      "copy every song into the folder dir, named as on the player.\n"
      "Songs already copied there are skipped."},
     CheckAndRunBackup},
    {{"dump <image>",
      "read every page of the player into the image file, each twice\n"
      "to verify it, the songs first, to work on it with --image.\n"
      "Run again, it goes on where it stopped."},
     CheckAndRunDump},
    {{"recover <dir>",
      "write the deleted songs still in an image (--image) into the\n"
      "folder dir."},
     CheckAndRunRecover},
    {{"rescue <dir>",
      "rescue a failing player into the folder dir: the dump into\n"
      "dir/player.img, the songs first, each song copied into dir\n"
      "once verified, the deleted songs into dir/deleted, the map.\n"
      "Run again, it goes on where it stopped."},
     CheckAndRunRescue},
    {{"info",
      "show the port, the player, its chips and its song table;\n"
      "without --port, look for the player on every port."},
     CheckAndRunInfo, true},
    {{"map",
      "show the flash's blocks as a grid: the table, each song, free\n"
      "and absent blocks; with --image also the pages not verified.\n"
      "map --mapfile <file> writes the image's page map as a GNU\n"
      "ddrescue mapfile."},
     CheckAndRunMap},
    {{"put <file>", "store a song on the player. NOT IMPLEMENTED YET."}, nullptr},
}};

constexpr std::string_view CommandWord(const TCommand& command) {
  return command.Usage.Synopsis.substr(0, command.Usage.Synopsis.find(' '));
}

// Changes A to Z only, whatever the locale, and leaves other bytes as they are.
std::string AsciiLowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The command that args names, if any.
const TCommand* FindCommand(std::span<const std::string_view> args) {
  if (args.empty()) return nullptr;
  const std::string word = AsciiLowerCase(args[0]);
  // The typed word is lowered and the table's is not, so the words in Commands must be lower case:
  // "GET" finds "get". An entry with a null Body is passed over, so "put" ends as not recognised,
  // and a command returned from here can be called without a further test.
  const auto command = std::ranges::find_if(
      Commands, [&](const TCommand& candidate) { return candidate.Body && CommandWord(candidate) == word; });
  // Points into the constant table, so it stays valid for the whole run.
  return command == Commands.end() ? nullptr : &*command;
}

// With --json: keeps the lines meant for standard output, which are not
// written; the first of a usage error is its message.
class TQuietConsole final : public TConsole {
 public:
  // FirstLine is set once and then kept, while LastLine moves on with each line that ends in a
  // newline. "a\n\nb" leaves both at "a": the blank line is skipped, and "b" has no newline to end
  // it.
  void Write(std::string_view text) override {
    if (FirstLine.empty() && !text.empty()) FirstLine = text.substr(0, text.find('\n'));
    for (std::size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
      if (end > 0) LastLine = text.substr(0, end);
    }
  }
  std::string FirstLine;
  std::string LastLine;  // the last line that is not empty: a failure's verdict when errors got none
};

// With --json: the lines to standard error written as always, and kept for
// the document's "error".
class TKeptErrors final : public TConsole {
 public:
  // Keeps a reference only, so the console passed in must outlive this object.
  explicit TKeptErrors(TConsole& errors) noexcept : Errors(errors) {}
  void Write(std::string_view text) override {
    Errors.Write(text);
    Kept.append(text);
  }
  // Answers for the real console, since the text still goes there.
  bool IsTerminal() const override { return Errors.IsTerminal(); }
  // Drops the newlines at the end and keeps those between lines, so several error lines become one
  // text.
  std::string Text() const {
    std::string text = Kept;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  TConsole& Errors;
  std::string Kept;
};

// Calls the command's body with openers that do their work on demand. The link opener notes the
// link it handed out; if that never happened, as after a parameter error or on an image, there is
// no verification to report. The report is made on both ways out, and an exception from the body
// is passed on unchanged.
int RunCommand(const TCommand& command, std::span<const std::string_view> args, TConsole& console, TConsole& errors,
               const TLinkOpener& openLink, TPortSurvey* survey, const TImageOpener& openImage,
               const TDumpOptions& dump, bool salvage, TJson* json, const std::optional<std::string>& mapfile) {
  // A verified run says what its checks found, however the command ends;
  // when it fails, the line comes before the failure's own.
  TVoqLink* opened = nullptr;
  const TLinkOpener openAndKeep = [&]() -> TVoqLink& {
    opened = &openLink();
    return *opened;
  };
  std::optional<TPlayerPages> playerPages;
  const TPagesOpener openPages = [&]() -> TPageSource& {
    // An image takes the place of the player's pages, so openAndKeep is not reached from here on
    // such a run.
    if (openImage) return openImage();
    // Built at the first call and kept, so later calls get the same pages object and not a second
    // one on the link.
    if (!playerPages) playerPages.emplace(openAndKeep());
    return *playerPages;
  };
  int status = StatusFailure;
  try {
    // args[0] is the command word, which FindCommand has matched, so args is not empty here and
    // subspan(1) is in range.
    status = command.Body(args.subspan(1), {console, errors, openAndKeep, survey, openPages, openImage,
                                            static_cast<bool>(openImage), json, dump, salvage, mapfile});
  } catch (...) {
    try {
      if (opened) ReportVerification(errors, *opened);
    } catch (...) {
      // The command's failure is the one to tell.
    }
    throw;
  }
  if (opened) ReportVerification(errors, *opened);
  return status;
}

}  // namespace

// Called while a setuid install still holds its rights, so it only looks up the word and opens
// nothing. An empty or unknown command gives false.
bool LooksAtEveryPort(std::span<const std::string_view> args) {
  const TCommand* command = FindCommand(args);
  return command && command->LooksAtEveryPort;
}

void WriteUsage(TConsole& console) {
  console.WriteLine(UsageSynopsis);
  console.WriteLine(CommandsHeading);
  // Goes through the table directly and not by FindCommand, so the entry without a body is listed
  // too.
  for (const TCommand& command : Commands) WriteUsageEntry(console, command.Usage);
  console.WriteLine(OptionsHeading);
  for (const TUsageEntry& option : OptionUsage) WriteUsageEntry(console, option);
}

// The message has to be the first line written: with --json, TQuietConsole keeps that line as the
// error and the usage text after it stays out of the document.
int WriteParameterError(TConsole& console, std::string_view message) {
  console.WriteLine(message);
  console.WriteLine("");
  WriteUsage(console);
  return StatusUsageError;
}

int RunCommandLine(std::span<const std::string_view> args, TConsole& console, TConsole& errors,
                   const TLinkOpener& openLink, TPortSurvey* survey, const TImageOpener& openImage,
                   const TDumpOptions& dump, bool salvage, TJsonReport* json,
                   const std::optional<std::string>& mapfile) {
  // No command at all is a request for the usage text and succeeds. With --json it becomes the
  // refusal "No command given" and a usage error, so that a document is still written.
  if (args.empty() && !json) {
    WriteUsage(console);
    return StatusSuccess;
  }
  // May be null; the first branch below then sets a refusal, so the code past the refusals can
  // dereference it.
  const TCommand* command = FindCommand(args);
  std::optional<std::string> refusal;
  if (!command) {
    refusal = args.empty() ? std::string("No command given") : "Command " + std::string(args[0]) + " not recognised";
  } else if (dump.Force && command->Body != CheckAndRunDump && command->Body != CheckAndRunRescue) {
    // Options that change only how a dump reads are no silent no-op elsewhere.
    refusal = "--force goes with dump and rescue only";
  } else if (dump.SinglePass && command->Body != CheckAndRunDump) {
    // A rescue copies only what its dump verified.
    refusal = std::string("--single-pass goes with dump only") +
              (command->Body == CheckAndRunRescue ? ": a rescue verifies every page" : "");
  } else if (mapfile && command->Body != CheckAndRunMap) {
    refusal = "--mapfile goes with map only";
  }
  if (refusal && !json) return WriteParameterError(console, *refusal);
  if (!json) {
    return RunCommand(*command, args, console, errors, openLink, survey, openImage, dump, salvage, nullptr, mapfile);
  }
  // Set before the refusal is handled, so a document about a misplaced option still names its
  // command. The word comes from the table, not as the user typed it.
  if (command) json->SetCommand(CommandWord(*command));
  if (refusal) {
    json->Fail(*refusal);
    json->Write(console, StatusUsageError);
    return StatusUsageError;
  }
  // The command gets this in place of console, which keeps its ordinary output from mixing with
  // the document.
  TQuietConsole quiet;
  TKeptErrors keptErrors(errors);
  int status = StatusFailure;
  try {
    status =
        RunCommand(*command, args, quiet, keptErrors, openLink, survey, openImage, dump, salvage, &json->Document(),
                   mapfile);
  } catch (const std::exception& failure) {
    // The document is written first and the exception then goes on to main, which prints it to
    // standard error and asks Written() before it writes a document of its own.
    json->Fail(failure.what());
    json->Write(console, StatusFailure);
    throw;
  }
  if (status == StatusUsageError) json->Fail(quiet.FirstLine);
  // A backup whose folder cannot be prepared tells so on the console only; if standard error got
  // nothing, that line becomes the error.
  if (status != StatusSuccess) json->Fail(keptErrors.Text().empty() ? quiet.LastLine : keptErrors.Text());
  json->Write(console, status);
  return status;
}

}  // namespace voq
