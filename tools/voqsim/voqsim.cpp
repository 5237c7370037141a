// voqsim: the virtual VOQ player on the PC's own parallel-port instructions.

#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "PlayerBackend.h"
#include "RunCommand.h"

namespace {

constexpr std::string_view Usage =
    "usage: voqsim run IMAGE [--off] [--unplug-after PAGES] -- PROGRAM [ARGS...]\n"
    "\n"
    "  run   runs PROGRAM, unchanged, with its parallel-port instructions\n"
    "        (ports 0x378 to 0x37A) served by a virtual player holding IMAGE;\n"
    "        voqsim exits with the program's status (128 + signal when a\n"
    "        signal ended it)\n"
    "    --off                 the player is attached but switched off\n"
    "    --unplug-after PAGES  the player is unplugged after PAGES flash pages\n";

int UsageError(std::string_view message) {
  std::fprintf(stderr, "voqsim: %.*s\n\n%.*s", static_cast<int>(message.size()), message.data(),
               static_cast<int>(Usage.size()), Usage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return UsageError("no command given");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fwrite(Usage.data(), 1, Usage.size(), stdout);
    return 0;
  }
  try {
    if (args[0] == "run") {
      const auto options = voq::sim::ParseRunArguments(std::span(args).subspan(1));
      const auto player = voq::sim::CreatePlayerBackend(options);
      return voq::sim::RunProgram(options.Command, *player);
    }
    return UsageError("unknown command '" + std::string(args[0]) + "'");
  } catch (const voq::sim::TUsageError& error) {
    return UsageError(error.what());
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "voqsim: %s\n", failure.what());
  }
  return 1;
}
