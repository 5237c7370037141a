#pragma once
// The player `voqsim run` serves the program's port traffic with: a virtual
// player whose flash chips are those of a player image, with the faults the
// run asks for. Both ways of serving a program (in its own process, or
// through ptrace) use it.

#include <cstdint>
#include <array>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ImageFile.h"
#include "MachinePorts.h"
#include "port/PortBackend.h"
#include "sim/FlashChips.h"
#include "sim/VirtualPlayer.h"

namespace voq::sim {

// The exit status of voqsim when the player saw a protocol violation.
inline constexpr int ViolationStatus = 3;
// The exit status of voqsim when the player model failed while it served
// the program (an error of voqsim's own), which then was ended.
inline constexpr int ModelFailureStatus = 5;

// A failure of the player model itself while it carried out a port access:
// what it threw, in its text.
class TModelFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the player and its cable do wrong in a run.
struct TPlayerFaults {
  // Pages never ready, and worn bytes, a run can have each.
  static constexpr std::size_t MaxPageFaults = 64;

  bool Off = false;                               // --off
  std::optional<std::uint32_t> UnplugAfterPages;  // --unplug-after PAGES
  // --mid-page READS: the cable comes out in the middle of the page transfer
  // after those PAGES instead, this many status-port reads into it.
  std::optional<std::uint32_t> MidPageReads;
  // --back-after ACCESSES: the player is back this many port accesses after
  // the cable came out, started afresh (a dip in the power).
  std::optional<std::uint32_t> BackAfterAccesses;
  // --lines: what the port's status register reads once the cable is out.
  std::optional<std::uint8_t> UnpluggedLines;
  // --flaky RATE: each byte of page data read with a wrong nibble with this
  // probability; --seed N makes another run of faults; --flaky-exchanges
  // garbles the status and identification exchanges too.
  std::optional<double> FlakyRate;
  std::optional<std::uint64_t> FlakySeed;
  bool FlakyExchanges = false;
  // --never-ready BLOCK:PAGE: the pages (linear numbers) whose chip never
  // gets ready when they are read.
  std::array<std::uint32_t, MaxPageFaults> NeverReady{};
  std::uint8_t NeverReadyCount = 0;
  // --worn BLOCK:PAGE:BYTE: the bytes that always read with one bit wrong.
  struct TWornByte {
    std::uint32_t Page = 0;  // linear
    std::uint16_t Byte = 0;
  };
  std::array<TWornByte, MaxPageFaults> Worn{};
  std::uint8_t WornCount = 0;
  // --silent-chip N: a bit for each chip place that does not answer.
  std::uint8_t SilentChips = 0;

  // Not on the command line: the model fails at this port access (from 1),
  // as an error of voqsim's own would make it; for the tests of the runners.
  std::optional<std::uint64_t> ModelFailureAt;

  std::span<const std::uint32_t> NeverReadyPages() const noexcept { return std::span(NeverReady).first(NeverReadyCount); }
  std::span<const TWornByte> WornBytes() const noexcept { return std::span(Worn).first(WornCount); }
};
// Handed to the program's process as it is.
static_assert(std::is_trivially_copyable_v<TPlayerFaults>);

class TImagePlayer final : public TPortBackend {
 public:
  // A player holding the chips 0 to chipsPresent - 1 of a player image,
  // kept in the image's page area (ImageFile.h), which must outlive it: every
  // page the program programs is in the image at once. The pages the image
  // does not hold as read good read erased. The player answers with the
  // status byte and the chips' identifications the image recorded. It is switched
  // on unless faults.Off, unplugged after faults.UnplugAfterPages page
  // transfers when given (faults.MidPageReads status reads into the next one
  // when given; back faults.BackAfterAccesses port accesses later when
  // given), its lines then floating as faults.UnpluggedLines says (low unless
  // given), with a flaky cable when faults.FlakyRate is given, with the pages
  // never ready, the worn bytes and the silent chips of faults.
  TImagePlayer(std::uint8_t chipsPresent, const TImageView& image, const TPlayerFaults& faults);
  TImagePlayer(const TImagePlayer&) = delete;
  TImagePlayer& operator=(const TImagePlayer&) = delete;

  // Throw TModelFailure when the model fails.
  void Out(std::uint16_t port, std::uint8_t value) override;
  std::uint8_t In(std::uint16_t port) override;

  const TVirtualPlayer& Player() const noexcept { return Model; }

 private:
  // Counts the access towards ModelFailureAt.
  void CountAccess();

  TFlashChips Chips;
  TVirtualPlayer Model;
  std::optional<std::uint64_t> FailAt;
  std::uint64_t Accesses = 0;
};

// The machine's ports behind one backend, at their own addresses: the
// accesses to the player's port (the first of the served ports) reach player
// as those of the port at 0x378 (same order, same offsets); every other port
// has nothing attached, its status lines floating high (the register reads
// 0x7F), its data and control registers reading back what was written last.
class TMachineBackend final : public TPortBackend {
 public:
  static constexpr std::uint8_t NothingAttached = TVirtualPlayer::LinesHigh;

  TMachineBackend(TPortBackend& player, TServedPorts served) : Player(player), Served(std::move(served)) {}
  void Out(std::uint16_t port, std::uint8_t value) override;
  std::uint8_t In(std::uint16_t port) override;

 private:
  // The register latches of the ports with nothing attached.
  struct TLatches {
    std::uint8_t Data = 0;
    std::uint8_t Control = 0;
  };

  TPortBackend& Player;
  TServedPorts Served;
  std::array<TLatches, TServedPorts::MaxRanges> Latches{};
};

// Writes each protocol violation the player saw to out (the texts kept, and
// how many more there were of count in all) and returns ViolationStatus;
// returns programStatus when there was none.
int ReportViolations(std::span<const std::string> kept, std::uint64_t count, int programStatus, std::FILE* out);
int ReportViolations(const TVirtualPlayer& player, int programStatus, std::FILE* out);

// Writes the failure of the player model to out and returns
// ModelFailureStatus.
int ReportModelFailure(std::string_view what, std::FILE* out);

}  // namespace voq::sim
