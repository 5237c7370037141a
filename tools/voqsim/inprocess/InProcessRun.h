#pragma once
// Serving a program in its own process: voqsim starts it with a library
// loaded into it (LD_PRELOAD; Preload.cpp) that holds the virtual player and
// serves the program's port instructions and its requests to the ppdev
// device where they are made, with no switch to another process, and hands
// back what the player saw (SharedRun.h).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ImageFile.h"
#include "MachinePorts.h"
#include "PlayerBackend.h"

namespace voq::sim {

// What a run served in the program's process comes to.
struct TInProcessRun {
  int Status = 0;  // the program's exit status, 128 + signal when a signal ended it
  bool Served = false;  // the library served the program's process
  std::vector<std::string> Violations;  // those the player kept, as TViolation::Text() gives them
  std::uint64_t ViolationCount = 0;
  std::uint64_t Instructions = 0;  // port instructions carried out
  std::uint64_t Requests = 0;      // requests to the ppdev device served
  bool Refused = false;            // a process the program started used the port, and was ended
  bool LibraryFailed = false;      // the library could not set up the player (and said why)
  // The player failed while it served the program, which was ended: what it threw.
  std::optional<std::string> ModelFailure;
};

// The library, beside voqsim (in its build) or where it is installed; none
// when it cannot be found, or when its path holds a space or a colon, which
// LD_PRELOAD cannot name.
std::optional<std::string> InProcessLibrary();

// Runs the program with library loaded into it, on machine, with its files
// (MachineFiles.h): its traffic to the player's port is served by a player
// holding the chips of image with the faults given, that to the machine's
// other ports by ports with nothing attached (TMachineBackend). Throws
// std::system_error when the program cannot be started (errno of execvp:
// ENOENT, EACCES...) or the run cannot be set up.
TInProcessRun RunInProcess(std::span<const std::string> command, TImageFile& image, const TPlayerFaults& faults,
                           const TMachine& machine, const std::string& library);

}  // namespace voq::sim
