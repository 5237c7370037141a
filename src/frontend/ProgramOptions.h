#pragma once
// The options that may come before the command word:
//   --port PORT, --port=PORT, -p PORT, -pPORT   the parallel port to use
//   --verify                                    every page read until its reads agree
//   --single-pass                               dump reads each page once, without verifying it
//   --force                                     dump or rescue into an image that looks like another player's
//   --trace FILE, --trace=FILE                  every exchange with the player written to FILE
//   --image FILE, --image=FILE                  the pages read from a player image instead
//   --salvage                                   get and backup go on past pages that do not come
//   --json                                      the outcome as one JSON document
//   --mapfile FILE, --mapfile=FILE              map writes the image's page map to FILE
//   -h, --help                                  the usage text
//   --version                                   the program's name and version
// "--" ends them; so does the first word that is none of them, which is the
// command word (an unknown word that begins with '-' is then answered as an
// unrecognised command). After it, the words are the command's parameters,
// but --mapfile, the map command's option, which is read wherever it stands
// ("map --mapfile FILE"). Reading them touches nothing: no file, no port.

#include <array>
#include <optional>
#include <vector>
#include <span>
#include <string>
#include <string_view>

#include "frontend/UsageEntry.h"
#include "port/PortChoice.h"

namespace voq {

struct TProgramOptions {
  std::optional<TPortName> Port;  // the last one given
  bool Verify = false;
  bool SinglePass = false;
  bool Force = false;
  std::optional<std::string> TraceFile;  // the last one given
  std::optional<std::string> Image;      // the last one given
  bool Salvage = false;
  bool Json = false;
  bool Help = false;
  bool Version = false;
  std::optional<std::string> Mapfile;    // the last one given
  std::string Error;  // the error line of a missing or invalid PORT or FILE; empty when none
  std::vector<std::string_view> Command;  // the command word and its parameters

  // Whether the run goes on to the command, and so needs the port (unless
  // the pages come from an image).
  bool RunsCommand() const noexcept { return !Help && !Version && Error.empty(); }
  bool NeedsPort() const noexcept { return RunsCommand() && !Image; }
};

TProgramOptions ReadProgramOptions(std::span<const std::string_view> args);

// The command word and its parameters, --mapfile taken out of them.
struct TCommandWords {
  std::vector<std::string_view> Words;
  std::optional<std::string> Mapfile;  // the last one given
  std::string Error;                   // a missing FILE's line; empty when none
};
TCommandWords ReadCommandWords(std::span<const std::string_view> words);

// The options as the usage text lists them, under their own heading after the
// commands: one entry each, its spellings separated by ", ".
inline constexpr std::array<TUsageEntry, 10> OptionUsage = {{
    {"-p, --port <p>", "use port p, before the command: /dev/parportN or 0x378."},
    {"--verify", "read every page until its reads agree (twice or more)."},
    {"--single-pass", "dump reads each page once and does not verify it."},
    {"--force",
     "dump or rescue into an image that looks like another\n"
     "player's: each page it holds is read again and replaced where\n"
     "it differs."},
    {"--trace <file>", "write every exchange with the player to file, for a report."},
    {"--image <file>", "read the pages from an image made by dump, not the player."},
    {"--salvage", "get and backup copy songs even when pages do not come."},
    {"--json", "write the outcome as one JSON document on standard output."},
    {"-h, --help", "show this text."},
    {"--version", "show the program's name and version."},
}};

}  // namespace voq
