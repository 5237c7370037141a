#pragma once
// The parallel port of the machine voqsim runs a program on: the ports the
// player answers on, the ways the machine offers to reach them, and the I/O
// permission a process holds, as the kernel keeps it. Both ways of serving a
// program (in its own process, or through ptrace) keep to these rules.

#include <cerrno>
#include <cstdint>

#include "port/PortBackend.h"

namespace voq::sim {

// A run of consecutive I/O ports, at most 64.
struct TPortRange {
  std::uint16_t First = PortBase;
  std::uint16_t Count = PortCount;

  // Whether every byte of a width-byte access at port falls in the range.
  bool Contains(std::uint32_t port, std::uint32_t width) const noexcept {
    return port >= First && port + width <= std::uint32_t{First} + Count;
  }
};

// The ways to the port that the program's machine offers. The machine's own
// files (MachineFiles.h) are those of its kernel: no parallel port, or with
// Ppdev the player's port as parport0 with its device.
struct TPortWays {
  bool Ppdev = false;          // --ppdev: the port's ppdev device; direct access refused (EPERM)
  bool DirectForRoot = false;  // --direct-for-root: direct access for processes with CAP_SYS_RAWIO only
};

// Whom ioperm() and iopl() grant ports to.
enum class TDirectAccessRule : std::uint8_t {
  Everyone,  // every process, as if each were root
  Nobody,    // nobody (EPERM), as for a user who is not root
  RawIo,     // the processes with CAP_SYS_RAWIO (root), as the kernel does
};

constexpr TDirectAccessRule DirectAccessRuleOf(TPortWays ways) noexcept {
  return ways.DirectForRoot ? TDirectAccessRule::RawIo
         : ways.Ppdev       ? TDirectAccessRule::Nobody
                            : TDirectAccessRule::Everyone;
}

// The I/O permission of one thread, as far as the served ports go.
struct TIoPermission {
  std::uint64_t Ports = 0;  // bit i: port First + i granted by ioperm()
  bool Iopl3 = false;       // iopl(3): every port

  bool Allows(const TPortRange& range, std::uint32_t port, std::uint32_t width) const noexcept {
    if (Iopl3) return true;
    const std::uint64_t wanted = ((std::uint64_t{1} << width) - 1) << (port - range.First);
    return (Ports & wanted) == wanted;
  }

  // ioperm(from, count, turnOn) with the kernel's checks, the range first,
  // then the right to turn ports on (mayUsePorts is asked only then): 0 or
  // -errno.
  template <typename TMayUsePorts>
  long Ioperm(const TPortRange& range, std::uint64_t from, std::uint64_t count, bool turnOn,
              TMayUsePorts mayUsePorts) {
    if (count == 0 || from >= 0x10000 || count > 0x10000 - from) return -EINVAL;
    if (turnOn && !mayUsePorts()) return -EPERM;
    for (std::uint64_t port = from; port < from + count; ++port) {
      if (!range.Contains(static_cast<std::uint32_t>(port), 1)) continue;
      const std::uint64_t bit = std::uint64_t{1} << (port - range.First);
      Ports = turnOn ? Ports | bit : Ports & ~bit;
    }
    return 0;
  }

  // iopl(level): raising the level needs the right (only level 3 counts
  // here). 0 or -errno.
  template <typename TMayUsePorts>
  long Iopl(std::uint64_t level, TMayUsePorts mayUsePorts) {
    if (level > 3) return -EINVAL;
    if (level > (Iopl3 ? 3u : 0u) && !mayUsePorts()) return -EPERM;
    Iopl3 = level == 3;
    return 0;
  }
};

}  // namespace voq::sim
