#pragma once
// Which parallel port the player is on. A PC may have none, one or several,
// at the classic address 0x378 or, on an expansion card, at an address given
// out at boot (0xD010, 0xE000, ...). The user may name the port, by its
// ppdev device or its base I/O address; otherwise the program takes the port
// at 0x378 when the kernel knows one, else the only port the kernel knows,
// else 0x378 all the same (for direct access on a system without the parport
// drivers).
//
// A setuid or setgid install must not become a way to reach any I/O address:
// with raised privileges, a port named by the user is taken only when the
// kernel lists it as a parallel port.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "port/PpdevPort.h"

namespace voq {

// A port as the user names it: a base address or a device, one of the two.
struct TPortName {
  std::optional<std::uint16_t> Base;
  std::filesystem::path Device;
};

// "0x" or "0X" with hexadecimal digits, or decimal digits: a base address
// whose three registers lie in the I/O space. A text with a '/' in it: a
// device. Anything else: none.
std::optional<TPortName> ParsePortName(std::string_view text);

// The port the program is to use.
struct TChosenPort {
  std::uint16_t Base = PortBase;
  std::filesystem::path Device;     // its ppdev device; empty when the kernel lists none at Base
  std::vector<TKernelPort> Known;   // every port the kernel knows, for the error lines
};

// Chooses among the ports the kernel knows (see the top of this file).
// Throws TPortError naming the port asked for and the ports the kernel knows
// when a device that the kernel does not list is asked for, or when, with
// raised privileges, anything but a listed port is.
TChosenPort ChoosePort(const std::optional<TPortName>& asked, std::vector<TKernelPort> known,
                       bool raisedPrivileges);

// An address as the error lines show it: "0x378", "0xE010".
std::string PortAddressText(std::uint32_t base);
// The ports the kernel knows, for the end of an error line.
std::string KnownPortsText(const std::vector<TKernelPort>& known);

}  // namespace voq
