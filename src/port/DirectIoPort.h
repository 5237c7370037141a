#pragma once
// The processor's own port instructions, after ioperm() has granted the
// process the three registers at 0x378.

#include <cstdint>

#include "port/PortAccess.h"
#include "port/PortBackend.h"

namespace voq {

// The ioperm() request for the three registers: 0 or its errno.
int RequestDirectPortAccess() noexcept;

class TDirectIoPort final : public TPortBackend {
 public:
  // Refuses (std::system_error) when the permission was not granted: an in or
  // out instruction without it would kill the process.
  explicit TDirectIoPort(const TPortPermission& permission);

  void Out(std::uint16_t port, std::uint8_t value) override;
  std::uint8_t In(std::uint16_t port) override;
};

}  // namespace voq
