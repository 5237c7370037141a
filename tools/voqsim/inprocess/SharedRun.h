#pragma once
// What voqsim and the library it loads into the program share for a run
// served in the program's own process: a page of memory that voqsim fills
// with what the player and the machine are like before the program starts,
// and that the library fills with what happened while it ran (the protocol
// violations the player saw, the traffic it served), which voqsim reads once
// the program has ended, however it ended.

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "MachinePorts.h"
#include "ImageFile.h"
#include "PlayerBackend.h"
#include "sim/VirtualPlayer.h"

namespace voq::sim::inprocess {

// The environment variable that hands the library the descriptor of the
// shared memory; the library takes it out of the program's environment.
inline constexpr const char* SharedRunVariable = "VOQSIM_IN_PROCESS";

// Texts of the run, cut to fit.
inline constexpr std::size_t TextSize = 1024;
inline constexpr std::size_t ViolationTextSize = 192;

template <std::size_t N>
void PutText(char (&field)[N], std::string_view text) noexcept {
  const std::size_t size = text.size() < N - 1 ? text.size() : N - 1;
  for (std::size_t i = 0; i < size; ++i) field[i] = text[i];
  field[size] = '\0';
}

struct TSharedRun {
  static constexpr std::uint64_t ExpectedMagic = 0x4E55525051534F56;  // "VOQSPRUN"
  std::uint64_t Magic = ExpectedMagic;
  std::uint32_t Size = sizeof(TSharedRun);

  // ---- Written by voqsim before the program starts.
  TPlayerFaults Faults;
  std::uint8_t ChipsPresent = 0;
  int ImageFd = -1;                  // the image, open as TImageFile holds it
  TImageUse ImageUse = TImageUse::Serve;
  std::uint16_t Base = PortBase;     // the player's port
  TPortWays Ways;
  std::array<std::uint16_t, TServedPorts::MaxRanges - 1> OtherPorts{};  // the machine's others
  std::uint8_t OtherPortCount = 0;
  char ImageName[TextSize] = {};     // for messages
  char MachineRoot[TextSize] = {};   // the machine's files (MachineFiles.h)
  bool HadPreload = false;           // the program's own LD_PRELOAD, put back for it
  char ProgramPreload[TextSize] = {};

  // ---- Written by the program's process.
  std::atomic<pid_t> Served{0};          // the process the library serves: the program
  std::atomic<std::uint32_t> Failed{0};   // the library could not set up the player
  std::atomic<std::uint32_t> Refused{0};  // another process of the run used the port
  std::atomic<std::uint32_t> ModelFailed{0};  // the player failed serving the program, which was ended
  char ModelFailure[TextSize] = {};           // what it threw
  std::atomic<std::uint64_t> Instructions{0};  // port instructions carried out
  std::atomic<std::uint64_t> Requests{0};      // requests to the ppdev device served
  std::atomic<std::uint64_t> Violations{0};    // protocol violations the player saw
  std::atomic<std::uint32_t> KeptViolations{0};
  char ViolationTexts[TVirtualPlayer::MaxKeptViolations][ViolationTextSize] = {};
};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free);

// What the run's memory says of the machine, and what voqsim puts there.
inline TMachine MachineOf(const TSharedRun& run) {
  TMachine machine;
  machine.Base = run.Base;
  machine.Ways = run.Ways;
  machine.OtherPorts.assign(run.OtherPorts.begin(), run.OtherPorts.begin() + run.OtherPortCount);
  return machine;
}

// Throws std::invalid_argument for a machine of more ports than it holds.
inline void PutMachine(TSharedRun& run, const TMachine& machine) {
  if (machine.OtherPorts.size() > run.OtherPorts.size()) throw std::invalid_argument("too many ports");
  run.Base = machine.Base;
  run.Ways = machine.Ways;
  std::copy(machine.OtherPorts.begin(), machine.OtherPorts.end(), run.OtherPorts.begin());
  run.OtherPortCount = static_cast<std::uint8_t>(machine.OtherPorts.size());
}

}  // namespace voq::sim::inprocess
