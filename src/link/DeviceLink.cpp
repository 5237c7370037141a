/*
 * Turns single port writes and reads into flash page transfers and into checks that the player is
 * still the same one. An exchange first names a register with SelectRegister, then moves bytes
 * through it, and flash work is bracketed by EnableChip and DisableChips. The first valid status
 * byte and each chip's first identification are kept as references, and later checks compare new
 * answers with them. The page transfers make no such check themselves, so a caller that needs one
 * has to ask for it.
 */
#include "link/DeviceLink.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "common/TraceLog.h"

namespace voq {

namespace {

// "ReadFlashRam(00, 64, 512, <ptr>)": the chip as two hex digits (the whole
// byte), the page and the count in decimal; the buffer's address is never
// shown. Callers test LogEnabled() first.
std::string TransferText(const char* operation, std::uint8_t chip, std::uint16_t page, std::int32_t count) {
  char line[64];
  const int length = std::snprintf(line, sizeof line, "%s(%02X, %u, %d, <ptr>)", operation,
                                   static_cast<unsigned>(chip), static_cast<unsigned>(page),
                                   static_cast<int>(count));
  // snprintf returns the length of the full text even when it was cut, so this relies on the text
  // staying below 64 characters. WriteFlashRam with the widest page and count takes 44.
  return std::string(line, static_cast<std::size_t>(length));
}

// What a page read delivered, in a few characters: "all FF" when every byte
// is the same (an erased page, or a port whose lines float), else a 32-bit
// FNV-1a digest of the bytes in hexadecimal.
std::string BytesDigest(std::span<const std::uint8_t> bytes) {
  char text[16];
  // Must come first: all_of is true for an empty range, and front() needs at least one byte.
  if (bytes.empty()) return "none";
  if (std::ranges::all_of(bytes, [&](std::uint8_t byte) { return byte == bytes.front(); })) {
    std::snprintf(text, sizeof text, "all %02X", static_cast<unsigned>(bytes.front()));
    return text;
  }
  std::uint32_t digest = 0x811C9DC5U;
  for (const std::uint8_t byte : bytes) digest = (digest ^ byte) * 0x01000193U;
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(digest));
  return text;
}

// The milliseconds of a wait, to the microsecond: "0.004".
std::string MillisecondsText(std::chrono::nanoseconds wait) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double, std::milli>(wait).count());
  return text;
}

}  // namespace

std::string_view LinkFaultReason(TLinkFault fault) noexcept {
  switch (fault) {
    case TLinkFault::None: return "";
    case TLinkFault::NotReady: return "because its flash chip did not get ready";
    case TLinkFault::NotAnswering: return "because it stopped answering";
    case TLinkFault::Changed: return "because it went away (it no longer answers as it did)";
    case TLinkFault::Unreliable:
      return "because a page gave different bytes on every read: the cable or the player is unreliable";
  }
  return "";
}

// The number has to be on the data lines before the strobe rises. The selection then holds for the
// data bytes that follow, so several can be sent after one call.
void TVoqLink::SelectRegister(std::uint8_t reg) {
  PortOut(DataPort, reg);
  PortOut(ControlPort, ControlSelectStrobe);
  PortOut(ControlPort, ControlIdle);
}

void TVoqLink::WriteDataByte(std::uint8_t value) {
  PortOut(DataPort, value);
  PortOut(ControlPort, ControlDataStrobe);
  PortOut(ControlPort, ControlIdle);
}

std::uint8_t TVoqLink::ReadDataByte() {
  // While the strobe is asserted the status lines carry the low nibble, after
  // its release the high nibble, both on bits 4-7.
  PortOut(ControlPort, ControlDataStrobe);
  const std::uint8_t first = PortIn(StatusPort);
  PortOut(ControlPort, ControlIdle);
  const std::uint8_t second = PortIn(StatusPort);
  // For 0xA7 the first read carries 7 in its top nibble and the second carries A: 0x70 >> 4 gives
  // 0x07, 0xA0 is masked in, and the result is 0xA7. The mask also drops the ready bit, which
  // shares the status port.
  return static_cast<std::uint8_t>((second & StatusNibbleMask) | (first >> 4));
}

bool TVoqLink::WaitFlashReady() {
  const auto start = Clock.Monotonic();
  // ReadyWait is stored on every turn, so the trace line of ReadFlashRam can show it after success
  // and time-out alike. At exactly 3000 ms the loop ends without another look at the port.
  while ((ReadyWait = Clock.Monotonic() - start) < FlashTimeout) {
    if (PortIn(StatusPort) & StatusReadyBit) return true;
  }
  return false;
}

TLinkFault TVoqLink::KeepLinkAlive() {
  const auto now = Clock.Monotonic();
  // A gap of exactly 64 ms does not poll yet. None from this line means that the player was not
  // asked, not that it answered.
  if (LastPollStart && now - *LastPollStart <= KeepAliveInterval) return TLinkFault::None;
  // The interval runs from the start of this poll, however long it takes.
  LastPollStart = now;
  return CheckPlayer();
}

template <typename TAsk>
TLinkFault TVoqLink::AskAgainIfChanged(TLinkFault fault, TAsk ask) {
  // NotAnswering is not asked again, since StatusWithRetries has already spent all its attempts on
  // it. The second answer stands, whatever it is.
  if (fault != TLinkFault::Changed || Check != TReadCheck::Verified) return fault;
  ++VerifyTally.AnswersAskedAgain;
  return ask();
}

template <typename TAsk, typename TStop>
std::uint16_t TVoqLink::Settle(std::uint16_t answer, TAsk ask, TStop stop) {
  if (Check != TReadCheck::Verified) return answer;
  // asked counts the answers held, the one passed in included, so ask runs at most 23 times. Each
  // answer is compared only with the one just before it: 55, 57, 57 settles on 57 and adds one to
  // the tally, while 55, 57, 55 has not settled.
  for (int asked = 1; asked < VerifyReadLimit && !stop(answer); ++asked) {
    // Two answers are the least; the count is of those beyond.
    if (asked > 1) ++VerifyTally.AnswersAskedAgain;
    const std::uint16_t again = ask();
    if (again == answer) break;
    answer = again;
  }
  return answer;
}

TLinkFault TVoqLink::CheckPlayer() {
  const auto check = [this] {
    const std::uint16_t status = ReadPlayerStatus();
    // The flag is tested before the reference is used: ReadPlayerStatus guarantees that
    // FirstStatusByte is set only when it returns a valid status.
    if (status & StatusInvalidFlag) return TLinkFault::NotAnswering;
    return status == *FirstStatusByte ? TLinkFault::None : TLinkFault::Changed;
  };
  return AskAgainIfChanged(check(), check);
}

std::uint16_t TVoqLink::ReadStatusWord() {
  SelectRegister(StatusLowReg);
  const std::uint8_t low = ReadDataByte();
  SelectRegister(ChipSelectReg);
  // The latch values go to the same register that enables the flash chips, so a status exchange
  // must not fall between EnableChip and DisableChips. They are written after the low byte is read
  // and before the high one.
  WriteDataByte(StatusLatchFirst);
  SelectRegister(ChipSelectReg);
  WriteDataByte(StatusLatchSecond);
  SelectRegister(StatusHighReg);
  const std::uint8_t high = ReadDataByte();
  const auto word = static_cast<std::uint16_t>(high << 8 | low);
  if (LogEnabled()) {
    char line[48];
    std::snprintf(line, sizeof line, "ReadStatusWord() = %04X (%s)", static_cast<unsigned>(word),
                  (word & StatusValidMask) == StatusValidMask ? "valid" : "invalid");
    LogMessage(line);
  }
  return word;
}

std::uint16_t TVoqLink::StatusWithRetries() {
  std::uint16_t word = 0;
  for (int attempt = 0; attempt < StatusAttempts; ++attempt) {
    word = ReadStatusWord();
    // 0x5F55 is valid and comes back as 0x0055. The high byte has to go, because a valid one
    // contains the very bit that StatusInvalidFlag uses.
    if ((word & StatusValidMask) == StatusValidMask) return word & 0x00FF;
    // The pause follows the last failed attempt too, so a player that never answers costs about
    // 1.1 s.
    Clock.SleepMilliseconds(StatusRetryDelay);
  }
  return static_cast<std::uint16_t>((word & 0x00FF) | StatusInvalidFlag);
}

std::uint16_t TVoqLink::ReadPlayerStatus() {
  std::uint16_t status = StatusWithRetries();
  if (!FirstStatusByte && !(status & StatusInvalidFlag)) {
    // A player that stops answering is not asked on.
    status = Settle(status, [this] { return StatusWithRetries(); },
                    [](std::uint16_t answer) { return (answer & StatusInvalidFlag) != 0; });
    // If settling ended on an invalid answer, no reference is kept and the next call starts
    // afresh.
    if (!(status & StatusInvalidFlag)) FirstStatusByte = static_cast<std::uint8_t>(status);
  }
  return status;
}

void TVoqLink::EnableChip(std::uint8_t chip) {
  SelectRegister(ChipSelectReg);
  WriteDataByte(static_cast<std::uint8_t>((chip & ChipNumberMask) | ChipEnableBit));
}

void TVoqLink::DisableChips() {
  SelectRegister(ChipSelectReg);
  WriteDataByte(NoChipEnabled);
}

// The page goes out low byte first: 0x1234 is sent as 00, 34, 12.
void TVoqLink::SendPageAddress(std::uint16_t page) {
  SelectRegister(FlashAddressReg);
  WriteDataByte(0x00);  // column: transfers always start at the page's first byte
  WriteDataByte(static_cast<std::uint8_t>(page & 0xFF));
  WriteDataByte(static_cast<std::uint8_t>(page >> 8));
}

std::uint16_t TVoqLink::IdentificationExchange(std::uint8_t chip) {
  EnableChip(chip);
  SelectRegister(FlashCommandReg);
  WriteDataByte(FlashCmdReadId);
  SelectRegister(FlashAddressReg);
  WriteDataByte(0x00);
  SelectRegister(FlashReadReg);
  const std::uint8_t first = ReadDataByte();
  const std::uint8_t second = ReadDataByte();
  DisableChips();
  if (LogEnabled()) {
    char line[48];
    std::snprintf(line, sizeof line, "ReadFlashId(%02X) = %02X %02X", static_cast<unsigned>(chip),
                  static_cast<unsigned>(first), static_cast<unsigned>(second));
    LogMessage(line);
  }
  return static_cast<std::uint16_t>(first << 8 | second);
}

std::uint16_t TVoqLink::ReadFlashId(std::uint8_t chip) {
  std::uint16_t id = IdentificationExchange(chip);
  // A reference into the array, so the assignment below fills the chip's slot. The mask keeps the
  // index within the eight slots, and chips 1 and 9 share one.
  std::optional<std::uint16_t>& firstId = FirstFlashIds[chip & ChipNumberMask];
  if (!firstId) {
    firstId = Settle(id, [this, chip] { return IdentificationExchange(chip); }, [](std::uint16_t) { return false; });
    id = *firstId;
  }
  // Recorded even when it differs from the reference, which stays as it was.
  LastFlashIds[chip & ChipNumberMask] = id;
  return id;
}

TLinkFault TVoqLink::CheckFlashId(std::uint8_t chip) {
  const auto check = [this, chip] {
    // The slot is bound by reference and read only after ReadFlashId has filled it, so a chip's
    // first check in a run finds None.
    return ReadFlashId(chip) == FirstFlashIds[chip & ChipNumberMask] ? TLinkFault::None : TLinkFault::Changed;
  };
  return AskAgainIfChanged(check(), check);
}

bool TVoqLink::ReadFlashRam(std::uint8_t chip, std::uint16_t page, std::int32_t count,
                            std::span<std::uint8_t> buffer) {
  // Checked before any port is touched, so a throw leaves no chip enabled. A count of zero or less
  // moves no bytes, but the command and the ready wait still run.
  if (count > 0 && buffer.size() < static_cast<std::size_t>(count)) {
    throw std::length_error("ReadFlashRam: buffer smaller than count");
  }
  EnableChip(chip);
  SelectRegister(FlashCommandReg);
  WriteDataByte(FlashCmdRead);
  SendPageAddress(page);
  SelectRegister(FlashReadReg);
  const bool ready = WaitFlashReady();
  if (ready) {
    for (std::int32_t i = 0; i < count; ++i) buffer[static_cast<std::size_t>(i)] = ReadDataByte();
  }
  // Reached after a time-out as well, so the next exchange does not find this chip still enabled.
  DisableChips();
  if (LogEnabled()) {
    std::string line = TransferText("ReadFlashRam", chip, page, count);
    if (ready) {
      const auto read = buffer.first(static_cast<std::size_t>(std::max<std::int32_t>(count, 0)));
      line += ": ready after " + MillisecondsText(ReadyWait) + " ms, bytes " + BytesDigest(read);
    } else {
      line += ": not ready after " + MillisecondsText(ReadyWait) + " ms";
    }
    LogMessage(line);
  }
  return ready;
}

std::uint8_t TVoqLink::WriteFlashRam(std::uint8_t chip, std::uint16_t page, std::int32_t count,
                                     std::span<const std::uint8_t> buffer) {
  if (buffer.size() < static_cast<std::size_t>(FlashPageSize)) {
    throw std::length_error("WriteFlashRam: buffer smaller than a page");
  }
  const auto pageBytes = buffer.first(static_cast<std::size_t>(FlashPageSize));
  bool ready = false;
  std::uint8_t status = 0;
  // Only a missed ready wait leads to another pass, and each pass sends the whole page again. A
  // failure the chip reports in its status byte is not retried but handed to the caller. With no
  // ready bit at all, the waits alone add up to 33 s.
  for (int pass = 0; pass < StatusAttempts && !ready; ++pass) {
    EnableChip(chip);
    SelectRegister(FlashCommandReg);
    WriteDataByte(FlashCmdDataInput);
    SendPageAddress(page);
    SelectRegister(FlashWriteReg);
    for (const std::uint8_t byte : pageBytes) WriteDataByte(byte);
    SelectRegister(FlashCommandReg);
    WriteDataByte(FlashCmdProgram);
    ready = WaitFlashReady();
    WriteDataByte(FlashCmdReadStatus);  // the command register is still selected
    SelectRegister(FlashReadReg);
    status = ReadDataByte();
    DisableChips();
  }
  // The chip's own value of this bit is overwritten by the outcome of the wait: 0xC0 becomes 0xC2
  // when ready, and 0x43 becomes 0x41 when not.
  const std::uint8_t result = ready ? static_cast<std::uint8_t>(status | ProgramReadyBit)
                                    : static_cast<std::uint8_t>(status & ~ProgramReadyBit);
  if (LogEnabled()) LogMessage(TransferText("WriteFlashRam", chip, page, count));
  return result;
}

}  // namespace voq
