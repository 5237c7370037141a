#pragma once
// The processor's own port instructions, after ioperm() has granted the
// process the three registers at 0x378.

#include <memory>
#include <system_error>

#include "port/PortBackend.h"

namespace voq {

// The outcome of the start-up permission request.
struct TPortPermission {
  int Error = 0;  // 0 when granted, else the errno of ioperm()
  bool Granted() const noexcept { return Error == 0; }
};

// ioperm(0x378, 3, 1). Made once at start-up, on every run, before the
// command line is looked at; it never fails by itself: the outcome is kept and
// only a command that needs the port has to care.
TPortPermission RequestPortPermission() noexcept;

class TDirectIoPort final : public TPortBackend {
 public:
  // Refuses (std::system_error) when the permission was not granted: an in or
  // out instruction without it would kill the process.
  explicit TDirectIoPort(TPortPermission permission);

  void Out(std::uint16_t port, std::uint8_t value) override;
  std::uint8_t In(std::uint16_t port) override;
};

// The backend a command uses to reach the player.
std::unique_ptr<TPortBackend> OpenPlayerPort(TPortPermission permission);

}  // namespace voq
