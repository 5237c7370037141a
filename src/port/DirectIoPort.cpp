#include "port/DirectIoPort.h"

#include <sys/io.h>

#include <cerrno>

namespace voq {

TPortPermission RequestPortPermission() noexcept {
  if (ioperm(PortBase, PortCount, 1) == 0) return {};
  return {errno};
}

TDirectIoPort::TDirectIoPort(TPortPermission permission) {
  if (!permission.Granted()) {
    const char* reason = permission.Error == ENOSYS
                             ? "cannot use the parallel port at 0x378: this kernel offers no direct port access"
                             : "cannot use the parallel port at 0x378: direct port access needs root";
    throw std::system_error(permission.Error, std::generic_category(), reason);
  }
}

void TDirectIoPort::Out(std::uint16_t port, std::uint8_t value) {
  asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

std::uint8_t TDirectIoPort::In(std::uint16_t port) {
  std::uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

std::unique_ptr<TPortBackend> OpenPlayerPort(TPortPermission permission) {
  return std::make_unique<TDirectIoPort>(permission);
}

}  // namespace voq
