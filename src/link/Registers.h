#pragma once
// The register protocol spoken over the parallel port: the control strobes,
// the status lines, the controller's registers, the chip-select values and
// the flash command bytes. The device link speaks it; the virtual player
// answers it.

#include <cstdint>

namespace voq {
inline namespace registers {

// Control port values.
inline constexpr std::uint8_t ControlIdle = 0x00;
inline constexpr std::uint8_t ControlSelectStrobe = 0x08;
inline constexpr std::uint8_t ControlDataStrobe = 0x02;

// Status port bits.
inline constexpr std::uint8_t StatusNibbleMask = 0xF0;
inline constexpr std::uint8_t StatusReadyBit = 0x08;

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

// The identification a chip place without a chip answers with: nobody
// drives the lines. A place that answers so, or whose answer does not stand
// when asked again, has no chip.
inline constexpr std::uint16_t NoChipId = 0xFFFF;

// The chip's status byte (read-status command): set when the last program
// failed.
inline constexpr std::uint8_t ChipStatusFailBit = 0x01;

}  // namespace registers
}  // namespace voq
