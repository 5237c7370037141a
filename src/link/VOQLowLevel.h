#pragma once
// The device link: the register cycles over the parallel port, the ready
// wait, the keep-alive poll, the controller's status and identification
// exchanges and the flash page transfers. Trouble is reported in results (a
// ready flag, a status byte, bit 0x0200 of a status word), never by throwing.

#include <chrono>
#include <cstdint>
#include <span>

#include "link/LinkClock.h"
#include "link/VOQRegisters.h"
#include "port/PortBackend.h"

namespace voq {

// A status word is valid when the low four bits of its high byte are all set.
inline constexpr std::uint16_t StatusValidMask = 0x0F00;
// Set in the result of ReadPlayerStatus when no valid status word came.
inline constexpr std::uint16_t StatusInvalidFlag = 0x0200;
// The status byte of a player that is switched on and ready.
inline constexpr std::uint16_t PlayerReadyStatus = 0x0055;
// Bit of the WriteFlashRam result that carries the outcome of the ready wait.
inline constexpr std::uint8_t ProgramReadyBit = 0x02;

// A flash page: 528 bytes, read from its first byte, programmed whole.
inline constexpr std::int32_t FlashPageSize = 528;

inline constexpr std::chrono::milliseconds FlashTimeout{3000};
inline constexpr std::int32_t KeepAliveInterval = 64000;  // microseconds
inline constexpr int StatusAttempts = 11;
inline constexpr std::uint32_t StatusRetryDelay = 100;  // milliseconds

class TVoqLink {
 public:
  // Neither the port nor the clock is owned; both must outlive the link.
  TVoqLink(TPortBackend& port, TLinkClock& clock) noexcept : Port(port), Clock(clock) {}

  // One byte to or from one I/O port.
  void PortOut(std::uint16_t port, std::uint8_t value) { Port.Out(port, value); }
  std::uint8_t PortIn(std::uint16_t port) { return Port.In(port); }

  // Register cycles. Each leaves the control port idle (0x00).
  void SelectRegister(std::uint8_t reg);
  void WriteDataByte(std::uint8_t value);
  std::uint8_t ReadDataByte();

  // Busy-polls the ready bit for less than FlashTimeout; false on time-out.
  bool WaitFlashReady();

  // Polls the player's status when more than 64 ms have passed since the last
  // poll (the first call always polls); otherwise touches no port.
  void KeepLinkAlive();

  std::uint16_t ReadStatusWord();
  // The status byte of the first valid status word in up to 11 attempts, or
  // the last word's low byte with StatusInvalidFlag set.
  std::uint16_t ReadPlayerStatus();
  // The two identification bytes of a chip, the first one high.
  std::uint16_t ReadFlashId(std::uint8_t chip);

  // Reads count bytes from the start of a page into buffer (which must hold
  // them). False when the chip did not get ready; the buffer is then untouched.
  bool ReadFlashRam(std::uint8_t chip, std::uint16_t page, std::int32_t count,
                    std::span<std::uint8_t> buffer);
  // Programs the whole page (528 bytes of buffer, whatever count says; count
  // is shown in the trace line only). Returns the chip's status byte with
  // ProgramReadyBit set when the chip got ready, clear when none of the 11
  // passes saw it.
  std::uint8_t WriteFlashRam(std::uint8_t chip, std::uint16_t page, std::int32_t count,
                             std::span<const std::uint8_t> buffer);

 private:
  void EnableChip(std::uint8_t chip);
  void DisableChips();
  void SendPageAddress(std::uint16_t page);

  TPortBackend& Port;
  TLinkClock& Clock;
  TTimeOfDay LastPollTime{};
};

}  // namespace voq
