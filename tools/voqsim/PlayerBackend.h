#pragma once
// The port backend that `voqsim run` serves the program's port instructions
// with: a virtual player whose flash chips are those of a player image.

#include <cstdint>
#include <cstdio>
#include <memory>

#include "ImageFile.h"
#include "RunCommand.h"
#include "port/PortBackend.h"
#include "sim/FlashChips.h"
#include "sim/VirtualPlayer.h"

namespace voq::sim {

// The exit status of voqsim when the player saw a protocol violation.
inline constexpr int ViolationStatus = 3;

class TImagePlayer final : public TPortBackend {
 public:
  // Opens and locks the image and loads it into a player that is switched on
  // unless options.Off, and unplugged after options.UnplugAfterPages page
  // transfers when given (options.MidPageReads status reads into the next
  // one when given; back options.BackAfterAccesses port accesses later when
  // given), its lines then floating as options.UnpluggedLines
  // says (low unless given), with a flaky cable when options.FlakyRate is
  // given. Every page the program programs is written through to the image.
  // Throws TImageError and std::system_error.
  explicit TImagePlayer(const TRunOptions& options);
  TImagePlayer(const TImagePlayer&) = delete;
  TImagePlayer& operator=(const TImagePlayer&) = delete;

  void Out(std::uint16_t port, std::uint8_t value) override { Model.Out(port, value); }
  std::uint8_t In(std::uint16_t port) override { return Model.In(port); }

  const TVirtualPlayer& Player() const noexcept { return Model; }

  // Puts the pages programmed so far on disk.
  void Sync() { Image.Sync(); }

 private:
  TImageFile Image;
  TFlashChips Chips;
  TVirtualPlayer Model;
};

std::unique_ptr<TImagePlayer> CreatePlayerBackend(const TRunOptions& options);

// Writes each protocol violation the player saw to out and returns
// ViolationStatus; returns programStatus when there was none.
int ReportViolations(const TVirtualPlayer& player, int programStatus, std::FILE* out);

// voqsim run: runs the program on the player of the image and returns the
// status voqsim exits with.
int RunOnPlayer(const TRunOptions& options);

}  // namespace voq::sim
