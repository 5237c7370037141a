#pragma once
// voqsim run IMAGE [--off]
//                [--unplug-after PAGES [--mid-page READS] [--back-after ACCESSES] [--lines high|low|VALUE]]
//                [--base ADDRESS] [--other-port ADDRESS]... [--flaky RATE [--seed N] [--flaky-exchanges]]
//                [--never-ready BLOCK:PAGE]... [--worn BLOCK:PAGE:BYTE]... [--silent-chip N]...
//                [--ppdev] [--direct-for-root] [--runner auto|in-process|ptrace] [--missing-as-erased]
//                [--keep-programmed] -- PROGRAM [ARGS...]
// Runs PROGRAM with its parallel-port instructions, or its requests to the
// port's ppdev device, served by the virtual player that holds IMAGE, on the
// port at ADDRESS (0x378 unless given), on a machine with other ports with
// nothing attached when given: in the program's own process when it can be
// served there, else through ptrace. An image that does not hold every page
// of its chips as read good (a dump of a failing player) is served only with
// --missing-as-erased, those pages then reading erased. IMAGE is only read:
// the pages the program programs stay in the run's memory, unless
// --keep-programmed writes them into IMAGE (which one run at a time holds).

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "MachinePorts.h"
#include "PlayerBackend.h"
#include "port/PortBackend.h"

namespace voq::sim {

// How the program's port traffic reaches the player.
enum class TRunner : std::uint8_t {
  Auto,       // in the program's process when it can be served there, else through ptrace
  InProcess,  // a library loaded into the program serves it where it is made
  Ptrace,     // voqsim traces the program and every program it starts
};

struct TRunOptions {
  std::string Image;
  TPlayerFaults Faults;
  // --base ADDRESS, --other-port ADDRESS (at most three), --ppdev,
  // --direct-for-root.
  TMachine Machine;
  TRunner Runner = TRunner::Auto;  // --runner
  bool MissingAsErased = false;    // --missing-as-erased
  bool KeepProgrammed = false;     // --keep-programmed
  std::vector<std::string> Command;  // PROGRAM [ARGS...]
};

// A command line that does not say what to do; the text names the fault.
class TUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The words after "run". Throws TUsageError.
TRunOptions ParseRunArguments(std::span<const std::string_view> args);

// voqsim run: runs the program on the player of the image and returns the
// status voqsim exits with: the program's own, 128 + signal when a signal
// ended it, 127 when it could not be found and 126 when it could not be
// started otherwise, or ViolationStatus when the player saw the protocol
// broken (each violation reported on standard error). Says on standard
// error why when the program must be served through ptrace although the
// runner was not chosen. Throws TImageError (also for an image with pages
// not read good, without MissingAsErased), TUsageError (a runner that
// cannot serve the program) and std::system_error.
int RunOnPlayer(const TRunOptions& options);

}  // namespace voq::sim
