#pragma once
// The device link: the register cycles over the parallel port, the ready
// wait, the keep-alive poll, the controller's status and identification
// exchanges and the flash page transfers. Trouble is reported in results (a
// ready flag, a status byte, bit 0x0200 of a status word, a TLinkFault), never
// by throwing.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "link/FlashGeometry.h"
#include "link/LinkClock.h"
#include "link/Registers.h"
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

inline constexpr std::chrono::milliseconds FlashTimeout{3000};
inline constexpr std::chrono::microseconds KeepAliveInterval{64000};
inline constexpr int StatusAttempts = 11;
inline constexpr std::uint32_t StatusRetryDelay = 100;  // milliseconds

// What the link found out about the player in a check or a page read.
//
// A player that is switched off or whose cable is out leaves the status lines
// floating: high, low or a mix. Whatever they float to, every nibble then
// reads alike, so a status word is invalid (or carries a status byte the
// player did not give before) and a chip's identification differs from the
// one it gave while the player was there; the ready bit either never comes or
// is there at once, with page data that is only the floating lines.
enum class TLinkFault : std::uint8_t {
  None,          // nothing says the player is gone
  NotReady,      // a flash chip did not get ready within FlashTimeout
  NotAnswering,  // no valid status word in StatusAttempts attempts
  Changed,       // a status byte or chip identification other than earlier in the run
  Unreliable,    // the reads of a page never agreed (TReadCheck::Verified)
};

// How the reads of a run are checked. The protocol carries no checksum: a
// nibble read wrong on the status lines of a poor cable goes unnoticed
// unless the page is read again and compared.
enum class TReadCheck : std::uint8_t {
  // Each page read once, each answer taken as it comes: the protocol alone.
  Once,
  // Each page read twice, and taken when the two reads agree; when they
  // differ, read again until three reads agree, at most VerifyReadLimit
  // reads in all. A status byte or identification that
  // disagrees with the run's first is asked once more before the player is
  // taken for gone, and those first answers are themselves taken only once
  // two answers in a row agree.
  Verified,
};

// The most reads of one page under TReadCheck::Verified.
inline constexpr int VerifyReadLimit = 24;

// What the checks of a verified run found.
struct TVerifyTally {
  std::uint64_t Pages = 0;              // pages read
  std::uint64_t PagesReadAgain = 0;     // pages that needed more than two reads
  std::uint64_t ExtraReads = 0;         // reads beyond the two of every page
  std::uint64_t AnswersAskedAgain = 0;  // status bytes and identifications asked again
};

// The reason a transfer failed, to follow a sentence about the player:
// "because it stopped answering" and so on; empty for TLinkFault::None.
std::string_view LinkFaultReason(TLinkFault fault) noexcept;

class TVoqLink {
 public:
  // Neither the port nor the clock is owned; both must outlive the link.
  TVoqLink(TPortBackend& port, TLinkClock& clock, TReadCheck check = TReadCheck::Once) noexcept
      : Port(port), Clock(clock), Check(check) {}

  TReadCheck ReadCheck() const noexcept { return Check; }
  // The clock the link times its waits by, for callers that time their own
  // work by it too.
  TLinkClock& LinkClock() noexcept { return Clock; }
  // Kept by the page-read path and the checks below.
  TVerifyTally& Tally() noexcept { return VerifyTally; }
  const TVerifyTally& Tally() const noexcept { return VerifyTally; }

  // One byte to or from one I/O port.
  void PortOut(std::uint16_t port, std::uint8_t value) { Port.Out(port, value); }
  std::uint8_t PortIn(std::uint16_t port) { return Port.In(port); }

  // Register cycles. Each leaves the control port idle (0x00).
  void SelectRegister(std::uint8_t reg);
  void WriteDataByte(std::uint8_t value);
  std::uint8_t ReadDataByte();

  // Busy-polls the ready bit for less than FlashTimeout; false on time-out.
  bool WaitFlashReady();

  // Polls the player (CheckPlayer) when more than KeepAliveInterval has
  // passed on the monotonic clock since the last poll began (the first call
  // of a run always polls), and reports what the poll found; otherwise
  // touches no port and reports TLinkFault::None.
  TLinkFault KeepLinkAlive();
  // One ReadPlayerStatus: NotAnswering when no valid status word came,
  // Changed when its status byte is not the one of the run's first valid
  // status word, None otherwise. Verified, a status byte that disagrees is
  // asked once more.
  TLinkFault CheckPlayer();

  // One status exchange, no retry. Each exchange, and each identification
  // exchange below, writes a trace line when a handler is installed:
  // "ReadStatusWord() = 5F55 (valid)", "ReadFlashId(00) = EC 73".
  std::uint16_t ReadStatusWord();
  // The status byte of the first valid status word in up to 11 attempts, or
  // the last word's low byte with StatusInvalidFlag set. The first status
  // byte of a run is kept; verified, it is asked again until two in a row
  // agree, and the agreed one is returned and kept.
  std::uint16_t ReadPlayerStatus();
  // The two identification bytes of a chip, the first one high. The first
  // identification each chip (by its low three bits) gives in a run is kept;
  // verified, it is asked again until two in a row agree, and the agreed one
  // is returned and kept.
  std::uint16_t ReadFlashId(std::uint8_t chip);
  // ReadFlashId, then Changed when the chip gave another identification
  // earlier in the run, None otherwise. Verified, an identification that
  // disagrees is asked once more.
  TLinkFault CheckFlashId(std::uint8_t chip);
  // What ReadFlashId gave for the chip (by its low three bits) when it was
  // last asked in this run, if it was.
  std::optional<std::uint16_t> LastFlashId(std::uint8_t chip) const noexcept {
    return LastFlashIds[chip & ChipNumberMask];
  }

  // Reads count bytes from the start of a page into buffer (which must hold
  // them). False when the chip did not get ready; the buffer is then untouched.
  // Its trace line names the transfer, then how long the chip took to get
  // ready and a digest of the bytes read:
  // "ReadFlashRam(00, 64, 512, <ptr>): ready after 0.004 ms, bytes 3F1A09C2".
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
  // ReadPlayerStatus and ReadFlashId without keeping or settling anything.
  std::uint16_t StatusWithRetries();
  std::uint16_t IdentificationExchange(std::uint8_t chip);
  // The answer that becomes a reference of the run: verified, asked again
  // until two in a row agree (VerifyReadLimit answers at most, the last then
  // standing) or until ask gives an answer stop refuses.
  template <typename TAsk, typename TStop>
  std::uint16_t Settle(std::uint16_t answer, TAsk ask, TStop stop);
  // Verified, the check once more when the first answer disagreed.
  template <typename TAsk>
  TLinkFault AskAgainIfChanged(TLinkFault fault, TAsk ask);

  TPortBackend& Port;
  TLinkClock& Clock;
  TReadCheck Check;
  TVerifyTally VerifyTally;
  std::optional<std::chrono::nanoseconds> LastPollStart;
  std::chrono::nanoseconds ReadyWait{};
  // What the player said first in this run: the status byte of a valid
  // status word and each chip's identification.
  std::optional<std::uint8_t> FirstStatusByte;
  std::array<std::optional<std::uint16_t>, ChipNumberMask + 1> FirstFlashIds{};
  std::array<std::optional<std::uint16_t>, ChipNumberMask + 1> LastFlashIds{};
};

}  // namespace voq
