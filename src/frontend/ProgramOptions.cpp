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

}  // namespace

TProgramOptions ReadProgramOptions(std::span<const std::string_view> args) {
  TProgramOptions options;
  std::size_t at = 0;
  for (; at < args.size(); ++at) {
    const std::string_view arg = args[at];
    std::optional<std::string_view> port;
    std::optional<std::string_view> trace;
    if (arg == "--") {
      ++at;
      break;
    } else if (arg == LongHelp || arg == ShortHelp) {
      options.Help = true;
    } else if (arg == "--version") {
      options.Version = true;
    } else if (arg == "--verify") {
      options.Verify = true;
    } else if (arg == LongImage) {
      if (at + 1 == args.size()) {
        options.Error = "Missing file after " + std::string(arg);
        break;
      }
      options.Image = std::string(args[++at]);
    } else if (arg.starts_with(LongImage) && arg[LongImage.size()] == '=') {
      options.Image = std::string(arg.substr(LongImage.size() + 1));
    } else if (arg == LongPort || arg == ShortPort) {
      if (at + 1 == args.size()) {
        options.Error = "Missing port after " + std::string(arg);
        break;
      }
      port = args[++at];
    } else if (arg.starts_with(LongPort) && arg[LongPort.size()] == '=') {
      port = arg.substr(LongPort.size() + 1);
    } else if (arg == LongTrace) {
      trace = at + 1 == args.size() ? std::string_view() : args[++at];
    } else if (arg.starts_with(LongTrace) && arg[LongTrace.size()] == '=') {
      trace = arg.substr(LongTrace.size() + 1);
    } else if (arg.starts_with(ShortPort) && arg.size() > ShortPort.size()) {
      port = arg.substr(ShortPort.size());
    } else {
      break;
    }
    if (trace) {
      if (trace->empty()) {
        options.Error = "Missing file after " + std::string(LongTrace);
        break;
      }
      options.TraceFile = std::string(*trace);
    }
    if (port) {
      options.Port = ParsePortName(*port);
      if (!options.Port) {
        options.Error = "Invalid port '" + std::string(*port) + "'";
        break;
      }
    }
  }
  options.Command = args.subspan(std::min(at, args.size()));
  return options;
}

}  // namespace voq
