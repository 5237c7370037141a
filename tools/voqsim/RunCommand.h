#pragma once
// voqsim run IMAGE [--off]
//                [--unplug-after PAGES [--mid-page READS] [--back-after ACCESSES] [--lines high|low|VALUE]]
//                [--base ADDRESS] [--flaky RATE [--seed N] [--flaky-exchanges]]
//                [--ppdev] [--direct-for-root] -- PROGRAM [ARGS...]
// Runs PROGRAM with its parallel-port instructions, or its requests to the
// port's ppdev device, served by the virtual player that holds IMAGE, on the
// port at ADDRESS (0x378 unless given).

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "port/PortBackend.h"

namespace voq::sim {

// The ways to the port that the program's machine offers. The machine's own
// files (MachineFiles.h) are those of its kernel: no parallel port, or with
// Ppdev the player's port as parport0 with its device.
struct TPortWays {
  bool Ppdev = false;          // --ppdev: the port's ppdev device; direct access refused (EPERM)
  bool DirectForRoot = false;  // --direct-for-root: direct access for processes with CAP_SYS_RAWIO only
};

struct TRunOptions {
  std::string Image;
  bool Off = false;                             // --off
  std::optional<std::uint32_t> UnplugAfterPages;  // --unplug-after PAGES
  // --mid-page READS: the cable comes out in the middle of the page transfer
  // after those PAGES instead, this many status-port reads into it.
  std::optional<std::uint32_t> MidPageReads;
  // --back-after ACCESSES: the player is back this many port accesses after
  // the cable came out, started afresh (a dip in the power).
  std::optional<std::uint32_t> BackAfterAccesses;
  std::uint16_t Base = PortBase;                // --base ADDRESS
  TPortWays Ways;
  // --lines: what the port's status register reads once the cable is out.
  std::optional<std::uint8_t> UnpluggedLines;
  // --flaky RATE: each byte of page data read with a wrong nibble with this
  // probability; --seed N makes another run of faults; --flaky-exchanges
  // garbles the status and identification exchanges too.
  std::optional<double> FlakyRate;
  std::optional<std::uint64_t> FlakySeed;
  bool FlakyExchanges = false;
  std::vector<std::string> Command;             // PROGRAM [ARGS...]
};

// A command line that does not say what to do; the text names the fault.
class TUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The words after "run". Throws TUsageError.
TRunOptions ParseRunArguments(std::span<const std::string_view> args);

// Runs the program, on a machine of its own (MachineFiles.h) offering the
// ways to the port given, with the port instructions it addresses to the
// three registers at base, and its requests to the ppdev device, served by
// port, which sees them as those of the port at 0x378 (same order, same
// offsets). Returns the status voqsim exits with: the program's own, 128 +
// signal when a signal ended it, 127 when it could not be found and 126 when
// it could not be started otherwise. Failures are reported on standard error.
int RunProgram(std::span<const std::string> command, TPortBackend& port, std::uint16_t base = PortBase,
               TPortWays ways = {});

}  // namespace voq::sim
