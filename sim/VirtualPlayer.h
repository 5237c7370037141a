#pragma once
// The virtual player: a strict model of the player's controller and its flash
// chips behind the port interface. It answers the register protocol on the
// three parallel-port registers exactly as the device does (nibble reads on
// the status lines, the status word with its 0x85/0x80 latch, the NAND
// command set of the flash chips), adds noise on the status lines the
// controller does not drive, and reports every access that breaks the
// protocol. Faults of the real world can be switched on: power off, a slow
// ready line, a cable pulled after a number of page transfers (the port's
// lines then floating high, low or to a given mix), a page whose programming
// fails, a flaky cable that garbles a nibble now and then, a page its chip
// never gets ready to read, a worn cell that reads wrong every time, a chip
// that does not answer.
//
// Everything runs on the caller's thread, inside Out() and In(); nothing
// allocates per access unless access recording is on.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "link/Registers.h"
#include "port/PortBackend.h"
#include "sim/FlashChips.h"

namespace voq::sim {

// One port access as the model saw it: the byte written, or the byte it
// answered to a read.
struct TPortAccess {
  std::uint16_t Port = 0;
  TPortDirection Direction = TPortDirection::Out;
  std::uint8_t Value = 0;
  friend bool operator==(const TPortAccess&, const TPortAccess&) = default;
};

// An output access only: what the client drove onto the port.
struct TPortWrite {
  std::uint16_t Port = 0;
  std::uint8_t Value = 0;
  friend bool operator==(const TPortWrite&, const TPortWrite&) = default;
};

enum class TFlashOpKind : std::uint8_t { StatusWord, ReadId, PageRead, PageProgram, ReadStatus };

// One entry of the log of flash operations. Fields a kind does not use stay 0.
//   StatusWord:  Value = the word served (high byte << 8 | low byte), Passed = valid.
//   ReadId:      Chip, Value = the identification served (0xFFFF: no chip),
//                Bytes = identification bytes read out.
//   PageRead:    Chip, Page, Bytes = data bytes read out.
//   PageProgram: Chip, Page, Passed = the chip reported success.
//   ReadStatus:  Chip, Value = the status byte served.
struct TFlashOp {
  TFlashOpKind Kind = TFlashOpKind::StatusWord;
  std::uint8_t Chip = 0;
  std::uint16_t Page = 0;
  std::uint16_t Bytes = 0;
  std::uint16_t Value = 0;
  bool Passed = false;
  friend bool operator==(const TFlashOp&, const TFlashOp&) = default;
};

// An access that broke the protocol. Access counts from 0 at the model's
// creation or at the last ClearAccesses().
struct TViolation {
  std::uint64_t Access = 0;
  std::string What;
  std::string Text() const;  // "access 17: <what>"
};

std::ostream& operator<<(std::ostream& out, const TPortAccess& access);
std::ostream& operator<<(std::ostream& out, const TPortWrite& write);
std::ostream& operator<<(std::ostream& out, const TFlashOp& op);
std::ostream& operator<<(std::ostream& out, const TViolation& violation);

class TVirtualPlayer final : public TPortBackend {
 public:
  // The status byte of a player that is on (the low byte of the status word).
  static constexpr std::uint8_t DefaultStatusByte = 0x55;
  // The high byte of the status word: valid after the 0x85/0x80 latch (low
  // nibble all ones, high nibble deliberately not 0), invalid otherwise.
  static constexpr std::uint8_t ValidStatusHigh = 0x5F;
  static constexpr std::uint8_t InvalidStatusHigh = 0x50;
  // Identification of every chip unless configured: first byte high.
  static constexpr std::uint16_t DefaultFlashId = 0x5AC3;
  // A chip's status byte after a successful and a failed program.
  static constexpr std::uint8_t ChipStatusPass = 0xC0;
  static constexpr std::uint8_t ChipStatusFailed = ChipStatusPass | ChipStatusFailBit;
  static constexpr std::uint8_t ChipStatusBusy = 0x80;
  static constexpr std::uint8_t AbsentChipStatus = 0xFF;
  static constexpr std::uint32_t DefaultNoiseSeed = 0x2545F491;
  // Violations beyond this many are counted but not kept.
  static constexpr std::size_t MaxKeptViolations = 1000;

  // The chips are not owned and must outlive the player. The player starts
  // switched on, with no ready delay and recording on.
  explicit TVirtualPlayer(TFlashChips& flash, std::uint32_t noiseSeed = DefaultNoiseSeed);
  TVirtualPlayer(const TVirtualPlayer&) = delete;
  TVirtualPlayer& operator=(const TVirtualPlayer&) = delete;

  void Out(std::uint16_t port, std::uint8_t value) override;
  std::uint8_t In(std::uint16_t port) override;

  TFlashChips& Flash() const noexcept { return Chips; }

  // ---- Configuration and faults

  // Off, the controller ignores everything and the status port carries noise
  // only: never a valid status word, never ready. Switching on resets the
  // controller (no register selected, no chip enabled, no chip busy).
  void SetPoweredOn(bool on) noexcept;
  bool PoweredOn() const noexcept { return Powered; }
  // Switched on and not unplugged.
  bool Answering() const noexcept { return Powered && !CableOut; }

  // The ready line stays low for this many status-port reads after a page
  // load or a program starts.
  void SetReadyDelay(std::uint32_t statusReads) noexcept { ReadyDelayReads = statusReads; }
  std::uint32_t ReadyDelay() const noexcept { return ReadyDelayReads; }

  // The cable comes out as the exchange of the last of this many more page
  // transfers (page loads and programs) ends, when the chip is deselected; at
  // once for 0. From then on the controller hears nothing and the status port
  // reads the unplugged port's lines. Replug() reconnects (and resets the
  // controller, as switching on does).
  void UnplugAfter(std::uint32_t transfers) noexcept;
  // The cable comes out in the middle of a page transfer, as when power goes
  // mid-page: once the last of this many more page transfers has begun, after
  // statusReads further reads of the status port (a page read's data phase
  // makes two for each byte).
  void UnplugDuring(std::uint32_t transfers, std::uint32_t statusReads) noexcept;
  void Replug() noexcept;
  bool Unplugged() const noexcept { return CableOut; }
  // The next time the cable comes out (UnplugAfter, UnplugDuring), it is
  // back this many port accesses later, as Replug() puts it back: a contact
  // that bounces, or a dip in the power that the controller does not
  // survive. The data strobes that then find no register selected, the rest
  // of the exchange the dip broke, get no answer; the program cannot know,
  // so until it selects a register they do not count as violations.
  void ReplugAfter(std::uint32_t accesses) noexcept { ReplugAccesses = accesses; }

  // What the status register of the PC's port reads with the cable out, the
  // same on every read. The port inverts the Busy line (bit 7), so lines
  // pulled up read 0x7F (the usual unconnected port: every nibble reads 7 and
  // the ready bit is set) and lines all low read 0x80 (every nibble 8, never
  // ready). Any other value stands for a mix. Lines low unless set.
  static constexpr std::uint8_t LinesHigh = 0x7F;
  static constexpr std::uint8_t LinesLow = 0x80;
  void SetUnpluggedLines(std::uint8_t statusRegister) noexcept { UnpluggedStatus = statusRegister; }
  std::uint8_t UnpluggedLines() const noexcept { return UnpluggedStatus; }

  // Every program of this page fails: the page is left as it was and the
  // chip's status byte reports the failure.
  void InjectProgramFailure(std::uint8_t chip, std::uint16_t page);
  void ClearProgramFailures() noexcept { FailingPages.clear(); }

  // A flaky cable: each byte of page data read out reaches the PC with one
  // nibble wrong (the other fifteen values of that nibble equally likely)
  // with probability rate, 0 to 1; with exchanges, so does each byte of a
  // status word and of a chip's identification. Which bytes go wrong, and
  // how, follows from the seed and the traffic alone. The flash keeps its
  // bytes. A rate of 0 mends the cable. Throws std::invalid_argument for a
  // rate outside 0 to 1.
  void SetFlakyCable(double rate, std::uint64_t seed, bool exchanges = false);
  static constexpr std::uint64_t DefaultFlakySeed = 1;
  double FlakyRate() const noexcept { return GarbleRate; }
  // Bytes delivered with a wrong nibble since creation or ClearOperations().
  std::uint64_t GarbledBytes() const noexcept { return GarbledCount; }

  // Whenever this page is loaded, its chip never gets ready: the ready line
  // stays low, the chip's status reads busy, until another command starts.
  void SetNeverReady(std::uint8_t chip, std::uint16_t page);
  // A worn cell: this byte of the page (0 to 527) always reads with its top
  // bit (0x80) flipped, the same wrong value at every read. The flash keeps
  // its true byte; a program of the page programs it as asked.
  void SetWornByte(std::uint8_t chip, std::uint16_t page, std::uint16_t byte);
  static constexpr std::uint8_t WornBit = 0x80;
  // The chip place does not answer, though its chip holds its pages: its
  // identification reads FF FF and a load or program of its pages never gets
  // ready, as if no chip were fitted there.
  void SetSilentChip(std::uint8_t chip, bool silent = true);
  // A fitted chip that is not silent.
  bool ChipAnswers(std::uint8_t chip) const noexcept { return Chips.Present(chip) && (SilentChips >> chip & 1) == 0; }

  void SetFlashId(std::uint8_t chip, std::uint16_t id);
  std::uint16_t FlashId(std::uint8_t chip) const;
  void SetStatusByte(std::uint8_t status) noexcept { StatusByte = status; }
  // Restarts the noise on status bits 0-2 from a seed.
  void SetNoiseSeed(std::uint32_t seed) noexcept;

  // ---- Records

  // Recording of port accesses and of flash operations; both on at first.
  void SetRecordAccesses(bool on) noexcept { RecordAccesses = on; }
  void SetRecordOperations(bool on) noexcept { RecordOperations = on; }

  std::span<const TPortAccess> Accesses() const noexcept { return AccessLog; }
  // The output accesses of the recording, in order.
  std::vector<TPortWrite> OutWrites() const;
  // Accesses since creation or ClearAccesses(), recorded or not.
  std::uint64_t AccessCount() const noexcept { return AccessIndex; }
  void ClearAccesses() noexcept;

  std::span<const TFlashOp> Operations() const noexcept { return OperationLog; }
  // Page loads and programs since creation or ClearOperations(), logged or not.
  std::uint64_t PageReads() const noexcept { return PageReadCount; }
  std::uint64_t PagePrograms() const noexcept { return PageProgramCount; }
  void ClearOperations() noexcept;

  const std::vector<TViolation>& Violations() const noexcept { return ViolationLog; }
  std::uint64_t ViolationCount() const noexcept { return ViolationTotal; }
  void ClearViolations() noexcept;

  // Clears accesses, operations and violations.
  void ClearRecords() noexcept;

 private:
  enum class TFlashState : std::uint8_t {
    Idle,          // chip enabled, no command yet
    IdAddress,     // read ID: awaits its address byte
    IdData,        // read ID: identification bytes readable
    ReadAddress,   // read: awaits column, page low, page high
    ReadData,      // read: page loaded into the page register
    InputAddress,  // data input: awaits column, page low, page high
    InputData,     // data input: bytes go into the page register
    Programmed,    // program started; only read status makes sense now
    Status,        // read status: status byte readable
  };

  struct TChipState {
    std::uint16_t Id = DefaultFlashId;
    std::uint64_t ReadyAt = 0;  // the first status-port read that shows ready
    bool Failed = false;        // outcome of the last program
  };

  static constexpr std::uint8_t NoRegister = 0x00;
  static constexpr std::uint8_t NoChip = 0xFF;
  static constexpr std::uint64_t Never = ~std::uint64_t{0};
  static constexpr std::size_t NoOperation = ~std::size_t{0};

  // Port side.
  void WriteControl(std::uint8_t value);
  std::uint8_t ReadStatusLines();
  std::uint8_t NextNoise() noexcept;
  // The byte as the flaky cable delivers it.
  std::uint8_t Garble(std::uint8_t byte) noexcept;
  std::uint64_t NextFlaky() noexcept;

  // Controller side.
  void ResetController() noexcept;
  void SelectRegister(std::uint8_t reg);
  void AssertDataStrobe();
  void ReleaseDataStrobe() noexcept;
  std::uint8_t FetchRegister(std::uint8_t reg);
  void StoreRegister(std::uint8_t reg, std::uint8_t value);
  void WriteChipSelect(std::uint8_t value);
  void EndExchange();

  // Flash side.
  bool ChipReady(std::uint8_t chip) const noexcept;
  std::uint8_t ChipStatus(std::uint8_t chip) const noexcept;
  void CheckExchangeComplete(const char* before);
  void FlashCommand(std::uint8_t command);
  void FlashAddress(std::uint8_t value);
  void PageAddressComplete();
  void FlashWrite(std::uint8_t value);
  std::uint8_t FlashRead();
  void CountTransfer() noexcept;
  void StartPageLoad();
  void StartProgram();

  // Records.
  // Returns the entry's index, or NoOperation when operations are not recorded.
  std::size_t LogOperation(const TFlashOp& op);
  void Violation(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Counts a port access, and one with the cable out towards ReplugAfter.
  void CountAccess() noexcept;

  TFlashChips& Chips;

  // Configuration.
  bool Powered = true;
  bool CableOut = false;
  bool UnplugArmed = false;
  std::uint32_t TransfersBeforeUnplug = 0;
  bool UnplugAtExchangeEnd = false;
  std::optional<std::uint32_t> UnplugMidTransferReads;  // UnplugDuring, while armed
  std::uint64_t CableOutAtStatusRead = Never;
  std::optional<std::uint32_t> ReplugAccesses;  // ReplugAfter, until the cable is back
  std::uint32_t AccessesUnplugged = 0;
  bool AfterDip = false;  // back from ReplugAfter, no register selected since
  std::uint8_t UnpluggedStatus = LinesLow;
  std::uint32_t ReadyDelayReads = 0;
  std::uint8_t StatusByte = DefaultStatusByte;
  std::set<std::uint32_t> FailingPages;
  std::set<std::uint32_t> NeverReadyPages;
  std::map<std::uint32_t, std::vector<std::uint16_t>> WornBytes;  // by page, the worn bytes
  std::uint8_t SilentChips = 0;  // a bit for each silent chip place
  std::uint32_t Noise = DefaultNoiseSeed;
  double GarbleRate = 0.0;
  bool GarbleExchanges = false;
  std::uint64_t FlakyState = 0;

  // The port registers as the client left them.
  std::uint8_t DataLatch = 0;
  std::uint8_t Control = 0;
  bool DataWrittenSinceStrobe = false;
  std::uint64_t StatusReads = 0;

  // The controller.
  std::uint8_t Selected = NoRegister;
  bool StrobeOnWriteRegister = false;
  bool FetchPending = false;
  std::uint8_t Nibble = 0;         // on status bits 4-7
  std::uint8_t PendingNibble = 0;  // the high nibble, shown when the strobe is released
  int LatchStage = 0;              // 1 after 0x85, 2 after 0x85 then 0x80
  std::uint8_t LastStatusLow = 0;

  // The enabled chip and its exchange.
  std::uint8_t Enabled = NoChip;
  TFlashState State = TFlashState::Idle;
  unsigned AddressBytes = 0;
  std::array<std::uint8_t, 3> Address{};
  std::uint16_t Page = 0;
  std::size_t Column = 0;
  std::size_t InputBytes = 0;
  unsigned IdBytesRead = 0;
  TPage PageRegister{};
  std::array<TChipState, MaxChips> ChipStates{};

  // Records.
  bool RecordAccesses = true;
  bool RecordOperations = true;
  std::uint64_t AccessIndex = 0;
  std::vector<TPortAccess> AccessLog;
  std::vector<TFlashOp> OperationLog;
  std::size_t CurrentOp = NoOperation;
  std::uint64_t PageReadCount = 0;
  std::uint64_t PageProgramCount = 0;
  std::uint64_t GarbledCount = 0;
  std::vector<TViolation> ViolationLog;
  std::uint64_t ViolationTotal = 0;
};

}  // namespace voq::sim
