#pragma once
// The player controller's side of the parallel-port protocol: the register
// table shared with the device link, and what only the controller knows.

#include <cstdint>

#include "link/Registers.h"
#include "port/PortBackend.h"

namespace voq::sim::protocol {

using namespace voq::registers;

// Status port: a nibble on bits 4-7, the ready line on bit 3, and three lines
// (bits 0-2) the controller does not drive.
inline constexpr unsigned StatusNibbleShift = 4;
inline constexpr std::uint8_t StatusFloatingBits = 0x07;

// Address bytes after each command.
inline constexpr unsigned ReadIdAddressBytes = 1;
inline constexpr unsigned PageAddressBytes = 3;  // column, page low, page high
inline constexpr unsigned ReadIdBytes = 2;

// A status-word high byte is valid when its low nibble is all ones.
inline constexpr std::uint8_t StatusHighValidNibble = 0x0F;

// The chip's status byte (read-status command); its fail bit is
// ChipStatusFailBit.
inline constexpr std::uint8_t ChipStatusNotProtected = 0x80;
inline constexpr std::uint8_t ChipStatusReady = 0x40;

}  // namespace voq::sim::protocol
