#include "frontend/ProgramOptions.h"

#include <algorithm>

namespace voq {

namespace {

constexpr std::string_view LongPort = "--port";
constexpr std::string_view ShortPort = "-p";
constexpr std::string_view LongTrace = "--trace";
constexpr std::string_view LongHelp = "--help";
constexpr std::string_view ShortHelp = "-h";
constexpr std::string_view LongImage = "--image";
constexpr std::string_view LongMapfile = "--mapfile";

std::string MissingFile(std::string_view option) { return "Missing file after " + std::string(option); }

// The value of option name at args[at], given as "name VALUE" (at then moves
// to the value) or "name=VALUE": an empty one when the value is missing, and
// nothing when args[at] is not that option.
std::optional<std::string_view> OptionValue(std::span<const std::string_view> args, std::size_t& at,
                                            std::string_view name) {
  const std::string_view arg = args[at];
  if (arg == name) return at + 1 == args.size() ? std::string_view() : args[++at];
  if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') return arg.substr(name.size() + 1);
  return std::nullopt;
}

}  // namespace

TProgramOptions ReadProgramOptions(std::span<const std::string_view> args) {
  TProgramOptions options;
  std::size_t at = 0;
  for (; at < args.size(); ++at) {
    const std::string_view arg = args[at];
    std::optional<std::string_view> port;
    // The options that name a file: --image and --trace.
    std::optional<std::string_view> file;
    std::string_view fileOption;
    if (arg == "--") {
      ++at;
      break;
    } else if (arg == LongHelp || arg == ShortHelp) {
      options.Help = true;
    } else if (arg == "--version") {
      options.Version = true;
    } else if (arg == "--verify") {
      options.Verify = true;
    } else if (arg == "--single-pass") {
      options.SinglePass = true;
    } else if (arg == "--force") {
      options.Force = true;
    } else if (arg == "--salvage") {
      options.Salvage = true;
    } else if (arg == "--json") {
      options.Json = true;
    } else if ((file = OptionValue(args, at, LongImage))) {
      fileOption = LongImage;
      options.Image = std::string(*file);
    } else if ((file = OptionValue(args, at, LongTrace))) {
      fileOption = LongTrace;
      options.TraceFile = std::string(*file);
    } else if ((file = OptionValue(args, at, LongMapfile))) {
      fileOption = LongMapfile;
      options.Mapfile = std::string(*file);
    } else if (arg == LongPort || arg == ShortPort) {
      if (at + 1 == args.size()) {
        options.Error = "Missing port after " + std::string(arg);
        break;
      }
      port = args[++at];
    } else if (arg.starts_with(LongPort) && arg[LongPort.size()] == '=') {
      port = arg.substr(LongPort.size() + 1);
    } else if (arg.starts_with(ShortPort) && arg.size() > ShortPort.size()) {
      port = arg.substr(ShortPort.size());
    } else {
      break;
    }
    if (file && file->empty()) {
      options.Error = MissingFile(fileOption);
      break;
    }
    if (port) {
      options.Port = ParsePortName(*port);
      if (!options.Port) {
        options.Error = "Invalid port '" + std::string(*port) + "'";
        break;
      }
    }
  }
  TCommandWords command = ReadCommandWords(args.subspan(std::min(at, args.size())));
  options.Command = std::move(command.Words);
  if (command.Mapfile) options.Mapfile = std::move(command.Mapfile);
  if (options.Error.empty()) options.Error = std::move(command.Error);
  return options;
}

TCommandWords ReadCommandWords(std::span<const std::string_view> words) {
  TCommandWords command;
  for (std::size_t at = 0; at < words.size(); ++at) {
    const std::optional<std::string_view> file = OptionValue(words, at, LongMapfile);
    if (!file) {
      command.Words.push_back(words[at]);
    } else if (file->empty()) {
      command.Error = MissingFile(LongMapfile);
      break;
    } else {
      command.Mapfile = std::string(*file);
    }
  }
  return command;
}

}  // namespace voq
