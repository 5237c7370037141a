#pragma once
// The parallel ports of the machine voqsim runs a program on: the ports it
// serves (the player's, and others with nothing attached), the ways the
// machine offers to reach them, and the I/O permission a process holds, as
// the kernel keeps it. Both ways of serving a program (in its own process,
// or through ptrace) keep to these rules.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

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

// The ports served: a few runs of consecutive ports that do not overlap, the
// first the player's.
class TServedPorts {
 public:
  static constexpr std::size_t MaxRanges = 4;

  // One run, by default the player's port at 0x378. Throws
  // std::invalid_argument for a run of no port or more than 64.
  TServedPorts(std::uint16_t first = PortBase, std::uint16_t count = PortCount) { Add({first, count}); }

  // Throws std::invalid_argument for a run of no port or more than 64, one
  // past 0xFFFF, one that overlaps another, or one too many.
  void Add(TPortRange range) {
    if (range.Count == 0 || range.Count > 64 || std::uint32_t{range.First} + range.Count > 0x10000)
      throw std::invalid_argument("a run of served ports holds 1 to 64 ports up to 0xFFFF");
    for (const TPortRange& other : Ranges) {
      if (range.First < other.First + other.Count && other.First < range.First + range.Count)
        throw std::invalid_argument("served ports overlap");
    }
    if (Ranges.size() == MaxRanges) throw std::invalid_argument("too many runs of served ports");
    Ranges.push_back(range);
  }

  std::span<const TPortRange> All() const noexcept { return Ranges; }

  // The run that holds every byte of a width-byte access at port; none when
  // no run does.
  std::optional<std::size_t> Find(std::uint32_t port, std::uint32_t width) const noexcept {
    for (std::size_t i = 0; i < Ranges.size(); ++i) {
      if (Ranges[i].Contains(port, width)) return i;
    }
    return std::nullopt;
  }

 private:
  std::vector<TPortRange> Ranges;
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

// The machine a program runs on, as far as the parallel ports go: the
// player's port at Base, the ports at OtherPorts with nothing attached, and
// the ways it offers to reach them.
struct TMachine {
  std::uint16_t Base = PortBase;
  std::vector<std::uint16_t> OtherPorts;
  TPortWays Ways;

  // The ports served: the player's first, then the others.
  TServedPorts Served() const {
    TServedPorts served(Base);
    for (const std::uint16_t other : OtherPorts) served.Add({other, PortCount});
    return served;
  }
  // The base addresses of the machine's ports, the player's first.
  std::vector<std::uint16_t> Bases() const {
    std::vector<std::uint16_t> bases{Base};
    bases.insert(bases.end(), OtherPorts.begin(), OtherPorts.end());
    return bases;
  }
};

constexpr TDirectAccessRule DirectAccessRuleOf(TPortWays ways) noexcept {
  return ways.DirectForRoot ? TDirectAccessRule::RawIo
         : ways.Ppdev       ? TDirectAccessRule::Nobody
                            : TDirectAccessRule::Everyone;
}

// Whether the rule grants ports to a process; effectiveCapabilities() gives
// the process's effective capability set (nothing when it cannot be read)
// and is asked only when the rule depends on it.
template <typename TEffectiveCapabilities>
bool RuleGrantsPorts(TDirectAccessRule rule, TEffectiveCapabilities effectiveCapabilities) {
  switch (rule) {
    case TDirectAccessRule::Everyone:
      return true;
    case TDirectAccessRule::Nobody:
      return false;
    case TDirectAccessRule::RawIo:
      break;
  }
  constexpr unsigned CapSysRawIo = 17;  // CAP_SYS_RAWIO
  const std::optional<std::uint64_t> effective = effectiveCapabilities();
  return effective && (*effective >> CapSysRawIo & 1) != 0;
}

// The I/O permission of one thread, as far as the served ports go.
struct TIoPermission {
  // Bit i of Ports[r]: port First + i of the served run r granted by ioperm().
  std::array<std::uint64_t, TServedPorts::MaxRanges> Ports{};
  bool Iopl3 = false;  // iopl(3): every port

  // Whether a width-byte access at port, which the run range of the served
  // ports holds, is allowed.
  bool Allows(const TServedPorts& served, std::size_t range, std::uint32_t port, std::uint32_t width) const noexcept {
    if (Iopl3) return true;
    const std::uint64_t wanted = ((std::uint64_t{1} << width) - 1) << (port - served.All()[range].First);
    return (Ports[range] & wanted) == wanted;
  }

  // ioperm(from, count, turnOn) with the kernel's checks, the range first,
  // then the right to turn ports on (mayUsePorts is asked only then): 0 or
  // -errno.
  template <typename TMayUsePorts>
  long Ioperm(const TServedPorts& served, std::uint64_t from, std::uint64_t count, bool turnOn,
              TMayUsePorts mayUsePorts) {
    if (count == 0 || from >= 0x10000 || count > 0x10000 - from) return -EINVAL;
    if (turnOn && !mayUsePorts()) return -EPERM;
    for (std::size_t r = 0; r < served.All().size(); ++r) {
      const TPortRange& range = served.All()[r];
      for (std::uint64_t port = std::max<std::uint64_t>(from, range.First);
           port < std::min<std::uint64_t>(from + count, std::uint64_t{range.First} + range.Count); ++port) {
        const std::uint64_t bit = std::uint64_t{1} << (port - range.First);
        Ports[r] = turnOn ? Ports[r] | bit : Ports[r] & ~bit;
      }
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
