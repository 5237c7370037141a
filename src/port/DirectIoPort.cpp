/*
 * Runs port I/O with the processor's own instructions: the ioperm() grant comes first, the
 * constructor checks it, and Out and In then shift each register name onto the chosen base.
 */
#include "port/DirectIoPort.h"

#include <sys/io.h>

#include <cerrno>
#include <system_error>

#include "port/PortAccess.h"

namespace voq {

int RequestDirectPortAccess(std::uint16_t base) noexcept {
  if (ioperm(base, PortCount, 1) == 0) return 0;
  return errno;
}

TDirectIoPort::TDirectIoPort(const TPortPermission& permission) : Base(permission.Port.Base) {
  if (!permission.Granted()) {
    throw std::system_error(permission.Direct.Error, std::generic_category(),
                            "TDirectIoPort: no permission for the port registers");
  }
}

void TDirectIoPort::Out(std::uint16_t port, std::uint8_t value) {
  // With a base of 0xD010, ControlPort (0x37A) becomes 0xD010 + 2 = 0xD012.
  asm volatile("outb %0, %1" : : "a"(value), "Nd"(Address(port)));
}

std::uint8_t TDirectIoPort::In(std::uint16_t port) {
  std::uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(Address(port)));
  return value;
}

}  // namespace voq
