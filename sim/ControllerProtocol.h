#pragma once
// The player controller's side of the parallel-port protocol: the control
// strobes, the status lines, the controller registers, the chip-select values
// and the flash command bytes, as the virtual player understands them. The
// model keeps its own copy of this table rather than borrowing the device
// link's, so that it stays a model of the device and not of its client; a
// test checks that both tables agree.

#include <cstdint>

#include "port/PortBackend.h"

namespace voq::sim::protocol {

// Control port values.
inline constexpr std::uint8_t ControlIdle = 0x00;
inline constexpr std::uint8_t ControlDataStrobe = 0x02;
inline constexpr std::uint8_t ControlSelectStrobe = 0x08;

// Status port: a nibble on bits 4-7, the ready line on bit 3, and three lines
// (bits 0-2) the controller does not drive.
inline constexpr unsigned StatusNibbleShift = 4;
inline constexpr std::uint8_t StatusReadyBit = 0x08;
inline constexpr std::uint8_t StatusFloatingBits = 0x07;

// Controller registers.
inline constexpr std::uint8_t StatusLowReg = 0xC0;
inline constexpr std::uint8_t StatusHighReg = 0xC8;
inline constexpr std::uint8_t ChipSelectReg = 0xD0;
inline constexpr std::uint8_t FlashReadReg = 0xD8;
inline constexpr std::uint8_t FlashWriteReg = 0xDC;
inline constexpr std::uint8_t FlashCommandReg = 0xDD;
inline constexpr std::uint8_t FlashAddressReg = 0xDE;

// Values of the chip-select register.
inline constexpr std::uint8_t ChipEnableBit = 0x40;
inline constexpr std::uint8_t ChipNumberMask = 0x07;
inline constexpr std::uint8_t NoChipEnabled = 0x00;
inline constexpr std::uint8_t StatusLatchFirst = 0x85;
inline constexpr std::uint8_t StatusLatchSecond = 0x80;

// Flash command bytes.
inline constexpr std::uint8_t FlashCmdRead = 0x00;
inline constexpr std::uint8_t FlashCmdProgram = 0x10;
inline constexpr std::uint8_t FlashCmdReadStatus = 0x70;
inline constexpr std::uint8_t FlashCmdDataInput = 0x80;
inline constexpr std::uint8_t FlashCmdReadId = 0x90;

// Address bytes after each command.
inline constexpr unsigned ReadIdAddressBytes = 1;
inline constexpr unsigned PageAddressBytes = 3;  // column, page low, page high
inline constexpr unsigned ReadIdBytes = 2;

// A status-word high byte is valid when its low nibble is all ones.
inline constexpr std::uint8_t StatusHighValidNibble = 0x0F;

// The chip's status byte (read-status command).
inline constexpr std::uint8_t ChipStatusNotProtected = 0x80;
inline constexpr std::uint8_t ChipStatusReady = 0x40;
inline constexpr std::uint8_t ChipStatusFail = 0x01;

}  // namespace voq::sim::protocol
