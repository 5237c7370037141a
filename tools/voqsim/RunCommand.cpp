/*
 * Turns the words after "run" into a TRunOptions and runs the program on the player of an image.
 * ParseRunArguments fills the options word by word, then checks those that depend on each other.
 * RunOnPlayer opens the image, refuses one with missing or damaged pages unless they may read as
 * erased, and picks a runner from the choice given, the program's file and the presence of the
 * library. Both runners work on the same TImageFile, sync it after the run and hand what the
 * player saw to the reporting functions, which give the exit status.
 */
#include "RunCommand.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "ImageFile.h"
#include "PageArgument.h"
#include "ProgramFile.h"
#include "ProgramStart.h"
#include "inprocess/InProcessRun.h"
#include "player/FilesystemLayout.h"
#include "port/PortChoice.h"
#include "ptrace/TracedRun.h"
#include "rescue/ImagePlan.h"
#include "sim/VirtualPlayer.h"

namespace voq::sim {

namespace {

// These options take a value and are matched by OptionValue; flags without a value are compared as
// literals in ParseRunArguments.
constexpr std::string_view UnplugOption = "--unplug-after";
constexpr std::string_view BaseOption = "--base";
constexpr std::string_view LinesOption = "--lines";
constexpr std::string_view MidPageOption = "--mid-page";
constexpr std::string_view BackAfterOption = "--back-after";
constexpr std::string_view FlakyOption = "--flaky";
constexpr std::string_view SeedOption = "--seed";
constexpr std::string_view RunnerOption = "--runner";
constexpr std::string_view OtherPortOption = "--other-port";
constexpr std::string_view NeverReadyOption = "--never-ready";
constexpr std::string_view WornOption = "--worn";
constexpr std::string_view SilentChipOption = "--silent-chip";

// Room for one more fault of the option in the run's faults.
void CheckRoom(std::uint8_t count, std::string_view option) {
  // Must be called before the fault is stored, since the count is also the index of the next free
  // slot.
  if (count >= TPlayerFaults::MaxPageFaults)
    throw TUsageError(std::string(option) + " is given more than " + std::to_string(TPlayerFaults::MaxPageFaults) +
                      " times");
}

// The whole text as a number of type T, or a usage error: needs, then the text.
template <typename T>
T Number(std::string_view text, std::string_view needs) {
  T value{};
  // from_chars skips no leading space and takes no plus sign, and for an unsigned T no minus sign
  // either. A value too large for T comes back as an error, not wrapped: 4294967296 is refused for
  // a 32-bit count.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing text: "12x" parses as 12 but stops at the x.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size())
    throw TUsageError(std::string(needs) + ", not '" + std::string(text) + "'");
  return value;
}

std::uint32_t PageCount(std::string_view text) {
  return Number<std::uint32_t>(text, "--unplug-after needs a number of pages");
}

std::uint16_t BaseAddress(std::string_view option, std::string_view text) {
  const auto name = ParsePortName(text);
  // A name can parse without giving a base address; that is refused too, as the caller needs the
  // number.
  if (!name || !name->Base)
    throw TUsageError(std::string(option) + " needs a port address such as 0xE010, not '" + std::string(text) + "'");
  return *name->Base;
}

// A probability from 0 to 1: "0.001", "1e-3".
double FlakyRate(std::string_view text) {
  constexpr std::string_view Needs = "--flaky needs a rate from 0 to 1 such as 0.001";
  const auto rate = Number<double>(text, Needs);
  // Written as a negated range so that "nan", which from_chars accepts, is refused: both
  // comparisons are false for it.
  if (!(rate >= 0 && rate <= 1)) throw TUsageError(std::string(Needs) + ", not '" + std::string(text) + "'");
  return rate;
}

// "high", "low", or a status-register value 0x00 to 0xFF for a mix.
std::uint8_t LinesValue(std::string_view text) {
  if (text == "high") return TVirtualPlayer::LinesHigh;
  if (text == "low") return TVirtualPlayer::LinesLow;
  std::uint8_t value = 0;
  // from_chars takes no "0x" in base 16, so the prefix is cut off here. Text without it leaves
  // digits empty and is refused below, so "80" is not silently read as hexadecimal.
  const std::string_view digits = text.starts_with("0x") ? text.substr(2) : std::string_view{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  // The 8-bit type sets the upper limit: "0xFF" gives 255, while "0x100" is out of range and
  // fails.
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
  // The '=' must follow the name directly, so "--flaky-exchanges" is not taken for "--flaky". With
  // "--base=" the value is empty and is left to the option's own parser to refuse.
  if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
    return arg.substr(name.size() + 1);
  // at has not moved here, so the caller can try the same word against the next option.
  if (arg != name) return std::nullopt;
  // Moves at onto the value; the caller's loop then steps past it. "--" is not taken as a value,
  // because it ends voqsim's own options.
  if (++at >= args.size() || args[at] == "--") throw TUsageError(std::string(name) + " needs " + std::string(what));
  return args[at];
}

TRunner RunnerNamed(std::string_view name) {
  if (name == "auto") return TRunner::Auto;
  if (name == "in-process") return TRunner::InProcess;
  if (name == "ptrace") return TRunner::Ptrace;
  throw TUsageError("--runner needs auto, in-process or ptrace, not '" + std::string(name) + "'");
}

// Why an image whose pages are not all there as read is not served.
std::string NotServedWithoutErased(const std::string& image, std::uint32_t missing,
                                   std::span<const std::uint32_t> damaged) {
  // Expects missing pages, damaged pages or both; with neither, the text would give no reason.
  std::string why = "'" + image + "'";
  if (missing > 0)
    why += " does not hold " + std::to_string(missing) + " of the pages of its player (a dump that is not complete)";
  if (missing > 0 && !damaged.empty()) why += ", and";
  if (!damaged.empty()) {
    // Damaged pages are numbered through the whole image, so the quotient by PagesPerBlock is the
    // block and the remainder the page within it.
    const std::uint32_t first = damaged.front();
    why += " holds " + std::to_string(damaged.size()) + " page" + (damaged.size() == 1 ? "" : "s") +
           " whose bytes no longer match their checksum" + (damaged.size() == 1 ? "" : "s") + " (page " +
           std::to_string(first % PagesPerBlock) + " of block " + std::to_string(first / PagesPerBlock) +
           (damaged.size() == 1 ? "" : " the first") + "; the file was damaged since they were read)";
  }
  return why + ": dump the player into it again, or give --missing-as-erased to serve them as erased";
}

// The status of voqsim when a process the program started used the port,
// which the in-process runner does not serve.
constexpr int RefusedStatus = 4;

// Runs the program in its own process and reports what the player saw.
int RunServedInProcess(const TRunOptions& options, TImageFile& image, const std::string& library) {
  TInProcessRun run;
  try {
    run = RunInProcess(options.Command, image, options.Faults, options.Machine, library);
  } catch (const std::system_error& failure) {
    // A failed start is reported here and becomes the status a shell would give, so it does not
    // reach the caller as an exception.
    std::fprintf(stderr, "voqsim: %s\n", failure.what());
    return StartFailureStatus(failure);
  }
  // Done before the outcome is looked at, so every return below leaves the image synced.
  image.Sync();
  // A library that failed to start has said why on standard error.
  if (!run.Served && !run.LibraryFailed)
    std::fprintf(stderr, "voqsim: the library was not loaded into '%s': none of its port traffic was served\n",
                 options.Command.front().c_str());
  // The program did not end on its own: its status says nothing.
  if (run.ModelFailure) return ReportModelFailure(*run.ModelFailure, stderr);
  // What the player saw is told even when a process was refused.
  const int status = ReportViolations(run.Violations, run.ViolationCount, run.Status, stderr);
  // A refused process decides the status even when violations were found; those have been reported
  // by now.
  return run.Refused ? RefusedStatus : status;
}

int RunTracedOnPlayer(const TRunOptions& options, TImageFile& image) {
  // Built on the image's own page area, so image must stay open while the player is in use.
  TImagePlayer player(image.ChipsPresent(), image.PageArea(), options.Faults);
  int status = 0;
  try {
    // A std::system_error is not caught here and goes on to the caller, unlike in
    // RunServedInProcess.
    status = RunTraced(options.Command, player, options.Machine);
  } catch (const TModelFailure& failure) {
    // The tracer has ended every process of the run on the way out.
    image.Sync();
    return ReportModelFailure(failure.what(), stderr);
  }
  image.Sync();
  return ReportViolations(player.Player(), status, stderr);
}

}  // namespace

TRunOptions ParseRunArguments(std::span<const std::string_view> args) {
  TRunOptions options;
  bool haveImage = false;
  // Declared outside the loop because its final value tells where "--" stood, or that there was
  // none.
  std::size_t at = 0;
  for (; at < args.size() && args[at] != "--"; ++at) {
    const std::string_view arg = args[at];
    if (arg == "--off") {
      options.Faults.Off = true;
    } else if (arg == "--ppdev") {
      options.Machine.Ways.Ppdev = true;
    } else if (arg == "--direct-for-root") {
      options.Machine.Ways.DirectForRoot = true;
    } else if (arg == "--missing-as-erased") {
      options.MissingAsErased = true;
    } else if (arg == "--keep-programmed") {
      options.KeepProgrammed = true;
    } else if (const auto pages = OptionValue(args, at, UnplugOption, "a number of pages")) {
      // The faults of the unplugged cable may be given once each; a second one is an error rather
      // than a silent replacement.
      if (options.Faults.UnplugAfterPages) throw TUsageError("--unplug-after is given twice");
      options.Faults.UnplugAfterPages = PageCount(*pages);
    } else if (const auto reads = OptionValue(args, at, MidPageOption, "a number of status reads")) {
      if (options.Faults.MidPageReads) throw TUsageError("--mid-page is given twice");
      options.Faults.MidPageReads = Number<std::uint32_t>(*reads, "--mid-page needs a number of status reads");
    } else if (const auto accesses = OptionValue(args, at, BackAfterOption, "a number of port accesses")) {
      if (options.Faults.BackAfterAccesses) throw TUsageError("--back-after is given twice");
      options.Faults.BackAfterAccesses = Number<std::uint32_t>(*accesses, "--back-after needs a number of port accesses");
    } else if (const auto lines = OptionValue(args, at, LinesOption, "high, low or a status register value")) {
      if (options.Faults.UnpluggedLines) throw TUsageError("--lines is given twice");
      options.Faults.UnpluggedLines = LinesValue(*lines);
    } else if (const auto base = OptionValue(args, at, BaseOption, "a port address")) {
      // A repeated --base replaces the earlier value, as do --flaky, --seed and --runner, while
      // each --other-port adds a port.
      options.Machine.Base = BaseAddress(BaseOption, *base);
    } else if (const auto other = OptionValue(args, at, OtherPortOption, "a port address")) {
      options.Machine.OtherPorts.push_back(BaseAddress(OtherPortOption, *other));
    } else if (const auto rate = OptionValue(args, at, FlakyOption, "a rate")) {
      options.Faults.FlakyRate = FlakyRate(*rate);
    } else if (const auto seed = OptionValue(args, at, SeedOption, "a seed")) {
      options.Faults.FlakySeed = Number<std::uint64_t>(*seed, "--seed needs a whole number");
    } else if (arg == "--flaky-exchanges") {
      options.Faults.FlakyExchanges = true;
    } else if (const auto page = OptionValue(args, at, NeverReadyOption, "BLOCK:PAGE")) {
      CheckRoom(options.Faults.NeverReadyCount, NeverReadyOption);
      // The page is parsed before the count goes up, so the count covers filled slots.
      options.Faults.NeverReady[options.Faults.NeverReadyCount++] = PageArgument(NeverReadyOption, *page);
    } else if (const auto worn = OptionValue(args, at, WornOption, "BLOCK:PAGE:BYTE")) {
      CheckRoom(options.Faults.WornCount, WornOption);
      const TPageByte where = PageByteArgument(WornOption, *worn);
      options.Faults.Worn[options.Faults.WornCount++] = {where.Page, where.Byte};
    } else if (const auto chip = OptionValue(args, at, SilentChipOption, "a chip place 0 to 7")) {
      // Read as unsigned, so "-1" is refused by Number and the test below needs just an upper
      // bound.
      const auto place = Number<unsigned>(*chip, "--silent-chip needs a chip place 0 to 7");
      if (place >= MaxChips)
        throw TUsageError("--silent-chip needs a chip place 0 to 7, not '" + std::string(*chip) + "'");
      // One bit for each chip place: places 0 and 3 together give 0x09, and naming a place twice
      // changes nothing.
      options.Faults.SilentChips = static_cast<std::uint8_t>(options.Faults.SilentChips | 1u << place);
    } else if (const auto runner = OptionValue(args, at, RunnerOption, "auto, in-process or ptrace")) {
      options.Runner = RunnerNamed(*runner);
    } else if (arg.starts_with("-") && arg != "-") {
      // Reached after the known options have been tried, so a misspelled one ends here instead of
      // being taken for the image. A lone "-" passes as an image name.
      throw TUsageError("unknown option '" + std::string(arg) + "'");
    } else if (haveImage) {
      // haveImage is asked rather than whether Image is empty, since an empty word also counts as
      // the image given.
      throw TUsageError("one image only ('" + options.Image + "', then '" + std::string(arg) +
                        "'); the program comes after '--'");
    } else {
      options.Image = arg;
      haveImage = true;
    }
  }
  // What follows waits until all words are read, so the options may come in any order: --lines may
  // stand before the --unplug-after it needs.
  if (!haveImage) throw TUsageError("no image given");
  if (options.Faults.UnpluggedLines && !options.Faults.UnplugAfterPages)
    throw TUsageError("--lines says what an unplugged port reads; it needs --unplug-after");
  if (options.Faults.MidPageReads && !options.Faults.UnplugAfterPages)
    throw TUsageError("--mid-page says when the cable comes out; it needs --unplug-after");
  if (options.Faults.BackAfterAccesses && !options.Faults.UnplugAfterPages)
    throw TUsageError("--back-after says when the player is back; it needs --unplug-after");
  // When both --seed and --flaky-exchanges lack --flaky, the message names --seed.
  if ((options.Faults.FlakySeed || options.Faults.FlakyExchanges) && !options.Faults.FlakyRate)
    throw TUsageError(std::string(options.Faults.FlakySeed ? "--seed" : "--flaky-exchanges") +
                      " shapes the faults of a flaky cable; it needs --flaky");
  try {
    // Called for its check alone; the result is dropped. It has to wait for the end of the loop,
    // as --base may come after --other-port and change which ports collide.
    options.Machine.Served();
  } catch (const std::invalid_argument&) {
    throw TUsageError("--other-port adds up to three ports, each apart from the player's and the others");
  }
  // The loop stops either on "--" or past the last word; the latter means that no "--" was given.
  if (at == args.size()) throw TUsageError("'--' must come before the program");
  // Steps over "--". For "a.img -- prog x" at goes from 1 to 2, and the command becomes "prog",
  // "x".
  if (++at == args.size()) throw TUsageError("no program given after '--'");
  // Taken over unread, so the program's own options, even another "--", reach it unchanged.
  options.Command.assign(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
  return options;
}

int RunOnPlayer(const TRunOptions& options) {
  TImageFile image(options.Image, options.KeepProgrammed ? TImageUse::KeepProgrammed : TImageUse::Serve);
  // The pages the program's own dump plans and counts, and the checksums of
  // every page the image holds as read.
  const std::uint32_t missing = PagesMissingFrom(image.Opened());
  const std::vector<std::uint32_t> damaged = image.DamagedPages();
  // Decided before a runner is chosen, so that the program is not started on an incomplete image.
  if ((missing > 0 || !damaged.empty()) && !options.MissingAsErased)
    throw TImageError(NotServedWithoutErased(options.Image, missing, damaged));
  // An explicit choice of ptrace needs neither the look into the program's file nor the message
  // about being slower.
  if (options.Runner == TRunner::Ptrace) return RunTracedOnPlayer(options, image);
  const std::optional<std::string> program = FindProgram(options.Command.front());
  // A program that is not found counts as no obstacle; the failure then shows when the run tries
  // to start it.
  const std::optional<TInProcessObstacle> obstacle = program ? InProcessObstacle(*program) : std::nullopt;
  const std::optional<std::string> library = InProcessLibrary();
  constexpr std::string_view NoLibrary =
      "the in-process runner's library is not installed beside voqsim, or its path holds a space or a colon";
  if (options.Runner == TRunner::InProcess) {
    // Asked for: served so unless it cannot be at all.
    if (obstacle && obstacle->Absolute)
      throw TUsageError("'" + options.Command.front() + "' cannot be served in its own process: " + obstacle->Why);
    // This choice does not fall back to ptrace: without the library it is an error, where the
    // automatic choice goes on below.
    if (!library) throw TUsageError(std::string(NoLibrary));
    return RunServedInProcess(options, image, *library);
  }
  // For the automatic choice any obstacle leads to ptrace, also one that is not absolute, such as
  // an import of fork.
  if (obstacle || !library) {
    // The obstacle is named first when the library is missing too. NoLibrary views a whole string
    // literal, so its data() ends in a null byte as %s needs.
    std::fprintf(stderr, "voqsim: serving '%s' through ptrace, which is slower: %s\n", options.Command.front().c_str(),
                 obstacle ? obstacle->Why.c_str() : NoLibrary.data());
    return RunTracedOnPlayer(options, image);
  }
  return RunServedInProcess(options, image, *library);
}

}  // namespace voq::sim
