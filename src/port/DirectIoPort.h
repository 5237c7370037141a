#pragma once
// The processor's own port instructions, after ioperm() has granted the
// process the three registers of the chosen port.

#include <cstdint>

#include "port/PortBackend.h"

namespace voq {

struct TPortPermission;  // PortAccess.h

// The ioperm() request for the three registers at base: 0 or its errno.
int RequestDirectPortAccess(std::uint16_t base) noexcept;

class TDirectIoPort final : public TPortBackend {
 public:
  // Refuses (std::system_error) when the permission was not granted: an in or
  // out instruction without it would kill the process.
  explicit TDirectIoPort(const TPortPermission& permission);

  // DataPort, StatusPort and ControlPort reach the registers at the chosen
  // base address.
  void Out(std::uint16_t port, std::uint8_t value) override;
  std::uint8_t In(std::uint16_t port) override;

 private:
  std::uint16_t Address(std::uint16_t port) const noexcept {
    return static_cast<std::uint16_t>(Base + (port - PortBase));
  }

  std::uint16_t Base;
};

}  // namespace voq
