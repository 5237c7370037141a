#include "RunCommand.h"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "MachineFiles.h"
#include "PortTracer.h"
#include "port/PortChoice.h"
#include "sim/VirtualPlayer.h"

namespace voq::sim {

namespace {

constexpr std::string_view UnplugOption = "--unplug-after";
constexpr std::string_view BaseOption = "--base";
constexpr std::string_view LinesOption = "--lines";
constexpr std::string_view MidPageOption = "--mid-page";
constexpr std::string_view BackAfterOption = "--back-after";
constexpr std::string_view FlakyOption = "--flaky";
constexpr std::string_view SeedOption = "--seed";

// The whole text as a number of type T, or a usage error: needs, then the text.
template <typename T>
T Number(std::string_view text, std::string_view needs) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size())
    throw TUsageError(std::string(needs) + ", not '" + std::string(text) + "'");
  return value;
}

std::uint32_t PageCount(std::string_view text) {
  return Number<std::uint32_t>(text, "--unplug-after needs a number of pages");
}

std::uint16_t BaseAddress(std::string_view text) {
  const auto name = ParsePortName(text);
  if (!name || !name->Base) throw TUsageError("--base needs a port address such as 0xE010, not '" + std::string(text) + "'");
  return *name->Base;
}

// A probability from 0 to 1: "0.001", "1e-3".
double FlakyRate(std::string_view text) {
  constexpr std::string_view Needs = "--flaky needs a rate from 0 to 1 such as 0.001";
  const auto rate = Number<double>(text, Needs);
  if (!(rate >= 0 && rate <= 1)) throw TUsageError(std::string(Needs) + ", not '" + std::string(text) + "'");
  return rate;
}

// The program's port at some base address, seen by a backend that answers on
// the registers of the port at 0x378.
class TRelocatedPort final : public TPortBackend {
 public:
  TRelocatedPort(TPortBackend& port, std::uint16_t base) noexcept : Port(port), Base(base) {}
  void Out(std::uint16_t port, std::uint8_t value) override { Port.Out(Served(port), value); }
  std::uint8_t In(std::uint16_t port) override { return Port.In(Served(port)); }

 private:
  std::uint16_t Served(std::uint16_t port) const noexcept {
    return static_cast<std::uint16_t>(PortBase + (port - Base));
  }

  TPortBackend& Port;
  std::uint16_t Base;
};

// "high", "low", or a status-register value 0x00 to 0xFF for a mix.
std::uint8_t LinesValue(std::string_view text) {
  if (text == "high") return TVirtualPlayer::LinesHigh;
  if (text == "low") return TVirtualPlayer::LinesLow;
  std::uint8_t value = 0;
  const std::string_view digits = text.starts_with("0x") ? text.substr(2) : std::string_view{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size())
    throw TUsageError("--lines needs high, low or a status register value 0x00 to 0xFF, not '" + std::string(text) +
                      "'");
  return value;
}

// The value of an option given as "NAME VALUE" or "NAME=VALUE" at args[at]
// (at moves past it), or nothing when args[at] is another word.
std::optional<std::string_view> OptionValue(std::span<const std::string_view> args, std::size_t& at,
                                            std::string_view name, std::string_view what) {
  const std::string_view arg = args[at];
  if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
    return arg.substr(name.size() + 1);
  if (arg != name) return std::nullopt;
  if (++at >= args.size() || args[at] == "--") throw TUsageError(std::string(name) + " needs " + std::string(what));
  return args[at];
}

// Leaves the keyboard's interrupt and quit signals to the program while it
// runs: it decides what they do, and voqsim reports how it ended.
class TKeyboardSignalsIgnored {
 public:
  TKeyboardSignalsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &SavedInterrupt);
    sigaction(SIGQUIT, &ignore, &SavedQuit);
  }
  ~TKeyboardSignalsIgnored() {
    sigaction(SIGINT, &SavedInterrupt, nullptr);
    sigaction(SIGQUIT, &SavedQuit, nullptr);
  }
  TKeyboardSignalsIgnored(const TKeyboardSignalsIgnored&) = delete;
  TKeyboardSignalsIgnored& operator=(const TKeyboardSignalsIgnored&) = delete;

 private:
  struct sigaction SavedInterrupt {};
  struct sigaction SavedQuit {};
};

}  // namespace

TRunOptions ParseRunArguments(std::span<const std::string_view> args) {
  TRunOptions options;
  bool haveImage = false;
  std::size_t at = 0;
  for (; at < args.size() && args[at] != "--"; ++at) {
    const std::string_view arg = args[at];
    if (arg == "--off") {
      options.Off = true;
    } else if (arg == "--ppdev") {
      options.Ways.Ppdev = true;
    } else if (arg == "--direct-for-root") {
      options.Ways.DirectForRoot = true;
    } else if (const auto pages = OptionValue(args, at, UnplugOption, "a number of pages")) {
      if (options.UnplugAfterPages) throw TUsageError("--unplug-after is given twice");
      options.UnplugAfterPages = PageCount(*pages);
    } else if (const auto reads = OptionValue(args, at, MidPageOption, "a number of status reads")) {
      if (options.MidPageReads) throw TUsageError("--mid-page is given twice");
      options.MidPageReads = Number<std::uint32_t>(*reads, "--mid-page needs a number of status reads");
    } else if (const auto accesses = OptionValue(args, at, BackAfterOption, "a number of port accesses")) {
      if (options.BackAfterAccesses) throw TUsageError("--back-after is given twice");
      options.BackAfterAccesses = Number<std::uint32_t>(*accesses, "--back-after needs a number of port accesses");
    } else if (const auto lines = OptionValue(args, at, LinesOption, "high, low or a status register value")) {
      if (options.UnpluggedLines) throw TUsageError("--lines is given twice");
      options.UnpluggedLines = LinesValue(*lines);
    } else if (const auto base = OptionValue(args, at, BaseOption, "a port address")) {
      options.Base = BaseAddress(*base);
    } else if (const auto rate = OptionValue(args, at, FlakyOption, "a rate")) {
      options.FlakyRate = FlakyRate(*rate);
    } else if (const auto seed = OptionValue(args, at, SeedOption, "a seed")) {
      options.FlakySeed = Number<std::uint64_t>(*seed, "--seed needs a whole number");
    } else if (arg == "--flaky-exchanges") {
      options.FlakyExchanges = true;
    } else if (arg.starts_with("-") && arg != "-") {
      throw TUsageError("unknown option '" + std::string(arg) + "'");
    } else if (haveImage) {
      throw TUsageError("one image only ('" + options.Image + "', then '" + std::string(arg) +
                        "'); the program comes after '--'");
    } else {
      options.Image = arg;
      haveImage = true;
    }
  }
  if (!haveImage) throw TUsageError("no image given");
  if (options.UnpluggedLines && !options.UnplugAfterPages)
    throw TUsageError("--lines says what an unplugged port reads; it needs --unplug-after");
  if (options.MidPageReads && !options.UnplugAfterPages)
    throw TUsageError("--mid-page says when the cable comes out; it needs --unplug-after");
  if (options.BackAfterAccesses && !options.UnplugAfterPages)
    throw TUsageError("--back-after says when the player is back; it needs --unplug-after");
  if ((options.FlakySeed || options.FlakyExchanges) && !options.FlakyRate)
    throw TUsageError(std::string(options.FlakySeed ? "--seed" : "--flaky-exchanges") +
                      " shapes the faults of a flaky cable; it needs --flaky");
  if (at == args.size()) throw TUsageError("'--' must come before the program");
  if (++at == args.size()) throw TUsageError("no program given after '--'");
  options.Command.assign(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
  return options;
}

int RunProgram(std::span<const std::string> command, TPortBackend& port, std::uint16_t base, TPortWays ways) {
  try {
    const TMachineFiles machine(ways.Ppdev, base);
    TPortTracerOptions options;
    options.Ports.First = base;
    options.Machine = &machine;
    options.DirectAccess = ways.DirectForRoot ? TDirectAccessRule::RawIo
                           : ways.Ppdev       ? TDirectAccessRule::Nobody
                                              : TDirectAccessRule::Everyone;
    TPortTracer tracer(command, options);
    TRelocatedPort relocated(port, base);
    const TKeyboardSignalsIgnored keyboard;
    return tracer.Serve(relocated);
  } catch (const std::system_error& failure) {
    std::fprintf(stderr, "voqsim: %s\n", failure.what());
    // As a shell answers a command it cannot run.
    if (failure.code() == std::errc::no_such_file_or_directory) return 127;
    if (failure.code() == std::errc::permission_denied || failure.code() == std::errc::executable_format_error)
      return 126;
    return 1;
  }
}

}  // namespace voq::sim
