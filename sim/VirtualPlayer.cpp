/*
 * Simulates the player's controller and flash chips one port access at a time. Out() and In()
 * first number the access. Writes to the control port then act on strobe edges: one strobe selects
 * a register, the other moves a byte through it, and chip select, command, address and data bytes
 * drive a flash state machine for one enabled chip. Time is measured in status-port reads, which
 * decide when a chip is ready and when a planned cable pull happens. Protocol errors are logged
 * rather than thrown, and the model carries on from a defined state.
 */
#include "sim/VirtualPlayer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ostream>
#include <stdexcept>

#include "sim/ControllerProtocol.h"

namespace voq::sim {

using namespace protocol;

namespace {

constexpr std::uint8_t FloatingByte = 0xFF;  // what a bus nobody drives reads as

// Gives each page of each chip its own number, as long as page is below PagesPerChip: chip 2, page
// 5 becomes 2 * PagesPerChip + 5. A larger page would run into the next chip's keys, so the
// setters check the range and PageAddressComplete() reduces it.
std::uint32_t PageKey(std::uint8_t chip, std::uint16_t page) noexcept {
  return static_cast<std::uint32_t>(chip) * PagesPerChip + page;
}

const char* OpName(TFlashOpKind kind) {
  switch (kind) {
    case TFlashOpKind::StatusWord: return "StatusWord";
    case TFlashOpKind::ReadId: return "ReadId";
    case TFlashOpKind::PageRead: return "PageRead";
    case TFlashOpKind::PageProgram: return "PageProgram";
    case TFlashOpKind::ReadStatus: return "ReadStatus";
  }
  return "?";
}

// Formats apart from the stream so that its base and fill settings stay untouched. The buffer
// holds "0x", up to five digits and the terminator; callers here ask for at most four.
void PrintHex(std::ostream& out, unsigned value, int digits) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  out << text;
}

}  // namespace

std::string TViolation::Text() const { return "access " + std::to_string(Access) + ": " + What; }

std::ostream& operator<<(std::ostream& out, const TPortAccess& access) {
  out << (access.Direction == TPortDirection::Out ? "out " : "in ");
  PrintHex(out, access.Port, 3);
  out << (access.Direction == TPortDirection::Out ? " <- " : " -> ");
  PrintHex(out, access.Value, 2);
  return out;
}

std::ostream& operator<<(std::ostream& out, const TPortWrite& write) {
  return out << TPortAccess{write.Port, TPortDirection::Out, write.Value};
}

std::ostream& operator<<(std::ostream& out, const TFlashOp& op) {
  // Chip is widened because a stream prints an 8-bit integer as a character.
  out << OpName(op.Kind) << "{chip " << unsigned{op.Chip} << ", page " << op.Page << ", bytes "
      << op.Bytes << ", value ";
  PrintHex(out, op.Value, 4);
  return out << (op.Passed ? ", passed}" : ", not passed}");
}

std::ostream& operator<<(std::ostream& out, const TViolation& violation) { return out << violation.Text(); }

TVirtualPlayer::TVirtualPlayer(TFlashChips& flash, std::uint32_t noiseSeed) : Chips(flash) {
  SetNoiseSeed(noiseSeed);
}

// ---- Port side

void TVirtualPlayer::Out(std::uint16_t port, std::uint8_t value) {
  // Must come first: Violation() takes the number of the current access from this count, and a due
  // replug takes effect before the access is served.
  CountAccess();
  if (RecordAccesses) AccessLog.push_back({port, TPortDirection::Out, value});
  switch (port) {
    case DataPort:
      // The lines have to hold still while a strobe is asserted. The new value is latched all the
      // same, as the port register belongs to the PC and keeps it even with the player off or
      // unplugged.
      if (Control != ControlIdle) {
        Violation("data port set to 0x%02X while strobe 0x%02X is asserted", value, Control);
      }
      DataLatch = value;
      DataWrittenSinceStrobe = true;
      return;
    case ControlPort:
      WriteControl(value);
      return;
    case StatusPort:
      Violation("write of 0x%02X to the status port 0x379, which is input only", value);
      return;
    default:
      Violation("write of 0x%02X to port 0x%03X, which is not a player port", value, port);
  }
}

std::uint8_t TVirtualPlayer::In(std::uint16_t port) {
  CountAccess();
  std::uint8_t value = FloatingByte;
  switch (port) {
    case StatusPort:
      value = ReadStatusLines();
      break;
    case DataPort:
      Violation("read of the data port 0x378, which is output only");
      value = DataLatch;
      break;
    case ControlPort:
      Violation("read of the control port 0x37A, which is output only");
      value = Control;
      break;
    default:
      Violation("read of port 0x%03X, which is not a player port", port);
  }
  // Logged last because the answer is part of the entry. Its position in the log still matches the
  // access number that a violation raised above has used.
  if (RecordAccesses) AccessLog.push_back({port, TPortDirection::In, value});
  return value;
}

// Turns control values into strobe edges. An unknown value is reported and leaves the current
// strobe as it was; writing idle again while idle does nothing.
void TVirtualPlayer::WriteControl(std::uint8_t value) {
  if (value != ControlIdle && value != ControlDataStrobe && value != ControlSelectStrobe) {
    Violation("control value 0x%02X (the controller knows 0x00, 0x02 and 0x08)", value);
    return;
  }
  if (value == ControlIdle) {
    if (Control == ControlDataStrobe) ReleaseDataStrobe();
    Control = ControlIdle;
    return;
  }
  // This also catches the same strobe written twice. The old strobe counts as released first, so a
  // pending high nibble is moved out before the new strobe acts.
  if (Control != ControlIdle) {
    Violation("strobe 0x%02X asserted while strobe 0x%02X was not released to 0x00", value, Control);
    if (Control == ControlDataStrobe) ReleaseDataStrobe();
  }
  Control = value;
  if (value == ControlSelectStrobe) {
    SelectRegister(DataLatch);
  } else {
    AssertDataStrobe();
  }
  // Cleared only now because AssertDataStrobe() still reads it. The select strobe clears it too,
  // so the register number put on the data port does not count as data written before a read
  // strobe.
  DataWrittenSinceStrobe = false;
}

std::uint8_t TVirtualPlayer::ReadStatusLines() {
  // The first read has number 0. ReadyAt and CableOutAtStatusRead are compared with this number,
  // so changing where it is incremented shifts every ready delay and mid-transfer unplug by one
  // read.
  const std::uint64_t read = StatusReads++;
  if (read >= CableOutAtStatusRead) {
    CableOutAtStatusRead = Never;
    CableOut = true;
  }
  // Returns before drawing noise, so reads with the cable out do not advance the noise sequence.
  if (CableOut) return UnpluggedStatus;
  auto lines = NextNoise();
  if (!Powered) return lines;
  if (Control == ControlDataStrobe && StrobeOnWriteRegister) {
    Violation("status read during a data strobe on write-only register 0x%02X", Selected);
  }
  lines = static_cast<std::uint8_t>(lines | Nibble << StatusNibbleShift);
  // The test for NoChip has to come first: it is 0xFF, which is no valid index into ChipStates.
  if (Enabled != NoChip && ChipAnswers(Enabled) && read >= ChipStates[Enabled].ReadyAt) {
    lines |= StatusReadyBit;
  }
  return lines;
}

void TVirtualPlayer::SetNoiseSeed(std::uint32_t seed) noexcept {
  Noise = seed != 0 ? seed : DefaultNoiseSeed;  // the generator must not start at 0
}

std::uint8_t TVirtualPlayer::NextNoise() noexcept {
  // xorshift32: cheap, deterministic for a seed, never 0.
  Noise ^= Noise << 13;
  Noise ^= Noise >> 17;
  Noise ^= Noise << 5;
  return static_cast<std::uint8_t>((Noise >> 8) & StatusFloatingBits);
}

// Draws one random number for each byte and a second only for a byte it garbles. At rate 0 nothing
// is drawn, so such bytes do not shift the sequence; at rate 1 every byte is garbled, because the
// fraction stays below 1.
std::uint8_t TVirtualPlayer::Garble(std::uint8_t byte) noexcept {
  if (GarbleRate <= 0.0) return byte;
  // 53 random bits as a fraction in [0, 1).
  if (static_cast<double>(NextFlaky() >> 11) * 0x1.0p-53 >= GarbleRate) return byte;
  const std::uint64_t how = NextFlaky();
  const unsigned shift = (how & 1) != 0 ? 4 : 0;
  // From 1 to 15, never 0, so the XOR below always changes the nibble. With how = 9 the shift is 4
  // and wrong is 1 + 4 % 15 = 5, which turns 0x3C into 0x6C.
  const auto wrong = static_cast<std::uint8_t>(1 + (how >> 1) % 15);
  ++GarbledCount;
  return static_cast<std::uint8_t>(byte ^ wrong << shift);
}

std::uint64_t TVirtualPlayer::NextFlaky() noexcept {
  // splitmix64: every seed, 0 included, gives a sequence of its own.
  std::uint64_t z = FlakyState += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// ---- Configuration

void TVirtualPlayer::SetFlakyCable(double rate, std::uint64_t seed, bool exchanges) {
  // Written as a negated range so that NaN, for which every comparison is false, is refused too.
  // Throwing before the assignments keeps the previous setting.
  if (!(rate >= 0.0 && rate <= 1.0)) throw std::invalid_argument("a flaky cable's rate lies from 0 to 1");
  GarbleRate = rate;
  GarbleExchanges = exchanges;
  FlakyState = seed;
}

void TVirtualPlayer::SetPoweredOn(bool on) noexcept {
  // Only the change from off to on resets; switching on a player that is already on leaves a
  // running exchange alone.
  if (on && !Powered) ResetController();
  Powered = on;
}

// Replaces any earlier unplug plan, which is why every field of one is reset here. CountTransfer()
// does the counting down.
void TVirtualPlayer::UnplugAfter(std::uint32_t transfers) noexcept {
  UnplugArmed = transfers > 0;
  TransfersBeforeUnplug = transfers;
  UnplugAtExchangeEnd = false;
  UnplugMidTransferReads.reset();
  CableOutAtStatusRead = Never;
  if (transfers == 0) CableOut = true;
}

void TVirtualPlayer::UnplugDuring(std::uint32_t transfers, std::uint32_t statusReads) noexcept {
  // Has to run before the assignment below, since it clears UnplugMidTransferReads.
  UnplugAfter(transfers);
  UnplugMidTransferReads = statusReads;
}

// Drops any pending unplug plan even when the cable is in; the controller is reset only if it was
// out, so CableOut must be tested before it is cleared.
void TVirtualPlayer::Replug() noexcept {
  UnplugArmed = false;
  UnplugAtExchangeEnd = false;
  UnplugMidTransferReads.reset();
  CableOutAtStatusRead = Never;
  if (CableOut) ResetController();
  CableOut = false;
}

void TVirtualPlayer::CountAccess() noexcept {
  ++AccessIndex;
  // With ReplugAccesses at 3, two accesses after the cable came out pass unheard; the third
  // reconnects first and is already served by the reset controller. AfterDip then excuses data
  // strobes until the next register select.
  if (!CableOut || !ReplugAccesses || ++AccessesUnplugged < *ReplugAccesses) return;
  ReplugAccesses.reset();
  AccessesUnplugged = 0;
  Replug();
  AfterDip = true;
}

void TVirtualPlayer::InjectProgramFailure(std::uint8_t chip, std::uint16_t page) {
  if (chip >= MaxChips || page >= PagesPerChip) throw std::out_of_range("no such flash page");
  FailingPages.insert(PageKey(chip, page));
}

void TVirtualPlayer::SetNeverReady(std::uint8_t chip, std::uint16_t page) {
  if (chip >= MaxChips || page >= PagesPerChip) throw std::out_of_range("no such flash page");
  NeverReadyPages.insert(PageKey(chip, page));
}

void TVirtualPlayer::SetWornByte(std::uint8_t chip, std::uint16_t page, std::uint16_t byte) {
  if (chip >= MaxChips || page >= PagesPerChip) throw std::out_of_range("no such flash page");
  if (byte >= PageBytes) throw std::out_of_range("no such byte of a page");
  std::vector<std::uint16_t>& bytes = WornBytes[PageKey(chip, page)];
  // A byte must be listed once only: StartPageLoad() flips its bit by XOR, and a second flip would
  // restore the true value.
  if (std::find(bytes.begin(), bytes.end(), byte) == bytes.end()) bytes.push_back(byte);
}

void TVirtualPlayer::SetSilentChip(std::uint8_t chip, bool silent) {
  if (chip >= MaxChips) throw std::out_of_range("no such chip place");
  const auto bit = static_cast<std::uint8_t>(1u << chip);
  // One bit for each chip place: with SilentChips 0x05, chip 2 has bit 0x04, and making it answer
  // again leaves 0x01.
  SilentChips = static_cast<std::uint8_t>(silent ? SilentChips | bit : SilentChips & ~bit);
}

void TVirtualPlayer::SetFlashId(std::uint8_t chip, std::uint16_t id) {
  // at() throws std::out_of_range for a chip place that does not exist.
  ChipStates.at(chip).Id = id;
}

std::uint16_t TVirtualPlayer::FlashId(std::uint8_t chip) const { return ChipStates.at(chip).Id; }

// ---- Records

std::vector<TPortWrite> TVirtualPlayer::OutWrites() const {
  std::vector<TPortWrite> writes;
  for (const TPortAccess& access : AccessLog) {
    if (access.Direction == TPortDirection::Out) writes.push_back({access.Port, access.Value});
  }
  return writes;
}

// Numbering restarts at 0, while violations already kept hold their old numbers.
void TVirtualPlayer::ClearAccesses() noexcept {
  AccessLog.clear();
  AccessIndex = 0;
}

void TVirtualPlayer::ClearOperations() noexcept {
  OperationLog.clear();
  // CurrentOp is an index into the log just emptied, and FlashRead() would use it to count bytes.
  // An exchange in progress goes on, but its further bytes are no longer counted in any entry.
  CurrentOp = NoOperation;
  PageReadCount = 0;
  PageProgramCount = 0;
  GarbledCount = 0;
}

void TVirtualPlayer::ClearViolations() noexcept {
  ViolationLog.clear();
  ViolationTotal = 0;
}

void TVirtualPlayer::ClearRecords() noexcept {
  ClearAccesses();
  ClearOperations();
  ClearViolations();
}

// Returns an index rather than a pointer, because an entry may move when the log grows.
std::size_t TVirtualPlayer::LogOperation(const TFlashOp& op) {
  if (!RecordOperations) return NoOperation;
  OperationLog.push_back(op);
  return OperationLog.size() - 1;
}

// The total goes up before the limit is tested, so it stays exact when texts are no longer kept.
// Texts are cut to 159 characters.
void TVirtualPlayer::Violation(const char* format, ...) {
  ++ViolationTotal;
  if (ViolationLog.size() >= MaxKeptViolations) return;
  char text[160];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  // CountAccess() has already moved on, so the current access is one less: the first access has
  // made AccessIndex 1 and is reported as access 0.
  ViolationLog.push_back({AccessIndex - 1, text});
}

// ---- Controller side

void TVirtualPlayer::ResetController() noexcept {
  Selected = NoRegister;
  StrobeOnWriteRegister = false;
  FetchPending = false;
  Nibble = 0;
  PendingNibble = 0;
  LatchStage = 0;
  LastStatusLow = 0;
  Enabled = NoChip;
  State = TFlashState::Idle;
  AddressBytes = 0;
  CurrentOp = NoOperation;
  for (TChipState& chip : ChipStates) {
    chip.ReadyAt = 0;
    chip.Failed = false;
  }
}

void TVirtualPlayer::SelectRegister(std::uint8_t reg) {
  if (!Answering()) return;
  // Even an unknown register number ends the grace after a dip. It also leaves NoRegister
  // selected, so a data strobe that follows is reported as well.
  AfterDip = false;
  switch (reg) {
    case StatusLowReg:
    case StatusHighReg:
    case ChipSelectReg:
    case FlashReadReg:
    case FlashWriteReg:
    case FlashCommandReg:
    case FlashAddressReg:
      Selected = reg;
      return;
    default:
      Selected = NoRegister;
      Violation("select of 0x%02X, which is no controller register", reg);
  }
}

// Does the whole work of a strobe on its leading edge: a read fetches its byte here, once, with
// side effects such as moving to the next page byte, and a write is stored here. The release only
// swaps nibbles.
void TVirtualPlayer::AssertDataStrobe() {
  StrobeOnWriteRegister = false;
  if (!Answering()) return;
  switch (Selected) {
    case NoRegister:
      if (!AfterDip) Violation("data strobe with no register selected");
      return;
    case StatusLowReg:
    case StatusHighReg:
    case FlashReadReg: {
      if (DataWrittenSinceStrobe) {
        Violation("data port written before a data strobe on read-only register 0x%02X", Selected);
      }
      // The byte's low nibble goes out now, its high nibble when the strobe
      // is released; a flaky cable may garble either on the way.
      const bool pageData = Selected == FlashReadReg && State == TFlashState::ReadData;
      // Covers the two status word registers and identification bytes. A chip's status byte is
      // neither this nor page data, so the flaky cable never changes it.
      const bool exchange = Selected != FlashReadReg || State == TFlashState::IdData;
      std::uint8_t byte = FetchRegister(Selected);
      if (pageData || (exchange && GarbleExchanges)) byte = Garble(byte);
      // For byte 0xA7 the lines show 7 while the strobe is asserted and 0xA after its release.
      Nibble = byte & 0x0F;
      PendingNibble = static_cast<std::uint8_t>(byte >> 4);
      FetchPending = true;
      return;
    }
    default:
      // Lets ReadStatusLines() report a status read made while this strobe is held.
      StrobeOnWriteRegister = true;
      StoreRegister(Selected, DataLatch);
  }
}

void TVirtualPlayer::ReleaseDataStrobe() noexcept {
  // After a write strobe, or one that fetched nothing, no nibble is pending and the lines keep the
  // last one shown.
  if (FetchPending) Nibble = PendingNibble;
  FetchPending = false;
  StrobeOnWriteRegister = false;
}

std::uint8_t TVirtualPlayer::FetchRegister(std::uint8_t reg) {
  switch (reg) {
    case StatusLowReg:
      // Reading the low byte voids an earlier latch, so the order must be low byte, 0x85, 0x80,
      // high byte. By default that gives the word 0x5F55; without the latch in between it is
      // 0x5055 and logged as not passed.
      LatchStage = 0;
      LastStatusLow = StatusByte;
      return StatusByte;
    case StatusHighReg: {
      const bool valid = LatchStage == 2;
      const std::uint8_t high = valid ? ValidStatusHigh : InvalidStatusHigh;
      LogOperation({.Kind = TFlashOpKind::StatusWord,
                    .Value = static_cast<std::uint16_t>(high << 8 | LastStatusLow),
                    .Passed = valid});
      return high;
    }
    default:
      return FlashRead();
  }
}

void TVirtualPlayer::StoreRegister(std::uint8_t reg, std::uint8_t value) {
  switch (reg) {
    case ChipSelectReg:
      WriteChipSelect(value);
      return;
    case FlashCommandReg:
      FlashCommand(value);
      return;
    case FlashAddressReg:
      FlashAddress(value);
      return;
    // Only FlashWriteReg is left here, as SelectRegister() admits no other register and
    // AssertDataStrobe() handles the readable ones.
    default:
      FlashWrite(value);
  }
}

void TVirtualPlayer::WriteChipSelect(std::uint8_t value) {
  // Matches the enable bit plus a chip number and nothing else: 0x43 enables chip 3. Each accepted
  // value ends the running exchange first, even when it names the same chip; a rejected one
  // changes neither the exchange nor the latch.
  if ((value & ~ChipNumberMask) == ChipEnableBit) {
    EndExchange();
    Enabled = static_cast<std::uint8_t>(value & ChipNumberMask);
    LatchStage = 0;
    return;
  }
  switch (value) {
    case NoChipEnabled:
      EndExchange();
      LatchStage = 0;
      return;
    case StatusLatchFirst:
      EndExchange();
      LatchStage = 1;
      return;
    case StatusLatchSecond:
      EndExchange();
      // The second step counts only straight after the first. A lone 0x80, or a second one in a
      // row, puts the latch back to the start.
      LatchStage = LatchStage == 1 ? 2 : 0;
      return;
    default:
      Violation("chip select 0x%02X is no chip (0x40-0x47), nor 0x00, 0x85 or 0x80", value);
  }
}

void TVirtualPlayer::EndExchange() {
  if (Enabled == NoChip) return;
  // Needs State as the exchange left it, so it comes before the reset to Idle. ChipStates is not
  // touched: a program started in this exchange stays busy, and its outcome can be read after the
  // chip is enabled again.
  CheckExchangeComplete("chip deselected");
  Enabled = NoChip;
  State = TFlashState::Idle;
  CurrentOp = NoOperation;
  // Acting here rather than in CountTransfer() lets the last transfer's data phase finish with the
  // cable in.
  if (UnplugAtExchangeEnd) {
    UnplugAtExchangeEnd = false;
    CableOut = true;
  }
}

// ---- Flash side

bool TVirtualPlayer::ChipReady(std::uint8_t chip) const noexcept {
  // StatusReads is the number the next status read will get, so this is true as soon as that read
  // would show ready.
  return ChipAnswers(chip) && StatusReads >= ChipStates[chip].ReadyAt;
}

std::uint8_t TVirtualPlayer::ChipStatus(std::uint8_t chip) const noexcept {
  if (!ChipAnswers(chip)) return AbsentChipStatus;
  // Busy is tested before the outcome, so a failed program does not show until the chip is ready.
  if (!ChipReady(chip)) return ChipStatusBusy;
  return ChipStates[chip].Failed ? ChipStatusFailed : ChipStatusPass;
}

// Reports an exchange dropped while bytes were still due from the client. Identification, page
// data and status may be left at any point, since a client need not read them to the end.
void TVirtualPlayer::CheckExchangeComplete(const char* before) {
  switch (State) {
    case TFlashState::IdAddress:
      Violation("%s before the read ID address byte", before);
      return;
    case TFlashState::ReadAddress:
    case TFlashState::InputAddress:
      Violation("%s after %u of %u address bytes", before, AddressBytes, PageAddressBytes);
      return;
    case TFlashState::InputData:
      Violation("%s after %zu data bytes with no program command", before, InputBytes);
      return;
    default:
      return;
  }
}

void TVirtualPlayer::FlashCommand(std::uint8_t command) {
  if (Enabled == NoChip) {
    Violation("flash command 0x%02X with no chip enabled", command);
    return;
  }
  // Handled before the check below, which would report a data input that ends without a program
  // command; this command is its proper end.
  if (command == FlashCmdProgram) {
    if (State != TFlashState::InputData) {
      Violation("program command with no complete data input before it");
      State = TFlashState::Idle;
      return;
    }
    // A short page is reported and still programmed, with 0xFF in the places not sent.
    if (InputBytes < PageBytes) {
      Violation("program command after %zu of %zu data bytes", InputBytes, PageBytes);
    }
    StartProgram();
    return;
  }
  char what[32];
  std::snprintf(what, sizeof what, "flash command 0x%02X", command);
  CheckExchangeComplete(what);
  // Comes after the check, whose message gives the old count.
  AddressBytes = 0;
  switch (command) {
    case FlashCmdReadId:
      State = TFlashState::IdAddress;
      return;
    case FlashCmdRead:
      State = TFlashState::ReadAddress;
      return;
    case FlashCmdDataInput:
      // The page register starts erased: bytes not sent are not programmed.
      PageRegister.fill(0xFF);
      InputBytes = 0;
      State = TFlashState::InputAddress;
      return;
    case FlashCmdReadStatus:
      State = TFlashState::Status;
      return;
    default:
      Violation("unknown flash command 0x%02X", command);
      State = TFlashState::Idle;
  }
}

void TVirtualPlayer::FlashAddress(std::uint8_t value) {
  if (Enabled == NoChip) {
    Violation("address byte 0x%02X with no chip enabled", value);
    return;
  }
  switch (State) {
    case TFlashState::IdAddress: {
      if (value != 0x00) Violation("read ID address byte 0x%02X (it is 0x00)", value);
      State = TFlashState::IdData;
      IdBytesRead = 0;
      const std::uint16_t id = ChipAnswers(Enabled) ? ChipStates[Enabled].Id : NoChipId;
      CurrentOp = LogOperation({.Kind = TFlashOpKind::ReadId, .Chip = Enabled, .Value = id});
      return;
    }
    case TFlashState::ReadAddress:
    case TFlashState::InputAddress:
      // The index stays in bounds because the last byte leads to PageAddressComplete(), which
      // leaves these two states; a further byte lands in the cases below.
      Address[AddressBytes++] = value;
      if (AddressBytes == PageAddressBytes) PageAddressComplete();
      return;
    case TFlashState::IdData:
      Violation("address byte 0x%02X after the read ID address (it takes %u)", value, ReadIdAddressBytes);
      return;
    case TFlashState::ReadData:
    case TFlashState::InputData:
      Violation("address byte 0x%02X after a complete page address (it takes %u)", value, PageAddressBytes);
      return;
    default:
      Violation("address byte 0x%02X with no command awaiting an address", value);
  }
}

void TVirtualPlayer::PageAddressComplete() {
  const unsigned column = Address[0];
  // Low byte first: address bytes 0x00, 0x10, 0x02 give column 0 and page 0x0210, which is 528.
  unsigned page = Address[1] | static_cast<unsigned>(Address[2]) << 8;
  if (column != 0) Violation("column address 0x%02X (transfers start at column 0)", column);
  if (page >= PagesPerChip) {
    Violation("page %u beyond the %u pages of a chip", page, PagesPerChip);
    page %= PagesPerChip;  // the chip ignores the address bit it does not have
  }
  Page = static_cast<std::uint16_t>(page);
  // A column other than 0 is reported but honoured: from column 16 only 512 of the 528 bytes can
  // be moved before the end of the page.
  Column = column;
  if (State == TFlashState::ReadAddress) {
    StartPageLoad();
  } else {
    State = TFlashState::InputData;
  }
}

void TVirtualPlayer::FlashWrite(std::uint8_t value) {
  if (Enabled == NoChip) {
    Violation("data byte 0x%02X to 0xDC with no chip enabled", value);
    return;
  }
  switch (State) {
    case TFlashState::InputData:
      // Bytes past the end are dropped, which keeps the write below inside PageRegister.
      if (Column >= PageBytes) {
        Violation("data byte 0x%02X beyond the %zu bytes of a page", value, PageBytes);
        return;
      }
      PageRegister[Column++] = value;
      ++InputBytes;
      return;
    case TFlashState::InputAddress:
      Violation("data byte 0x%02X after %u of %u address bytes", value, AddressBytes, PageAddressBytes);
      return;
    default:
      Violation("data byte 0x%02X to 0xDC with no data input command", value);
  }
}

std::uint8_t TVirtualPlayer::FlashRead() {
  if (Enabled == NoChip) {
    Violation("flash read with no chip enabled");
    return FloatingByte;
  }
  // Null when the exchange has no log entry. The pointer must not be used after LogOperation(),
  // which may move the entries.
  TFlashOp* op = CurrentOp != NoOperation ? &OperationLog[CurrentOp] : nullptr;
  switch (State) {
    case TFlashState::IdData: {
      if (IdBytesRead >= ReadIdBytes) {
        Violation("identification byte %u read (a chip gives %u)", IdBytesRead + 1, ReadIdBytes);
        return FloatingByte;
      }
      const std::uint16_t id = ChipStates[Enabled].Id;
      const bool present = ChipAnswers(Enabled);
      // High byte first: 0x5AC3 is served as 0x5A, then 0xC3.
      const auto byte = static_cast<std::uint8_t>(IdBytesRead == 0 ? id >> 8 : id & 0xFF);
      ++IdBytesRead;
      if (op) ++op->Bytes;
      return present ? byte : FloatingByte;
    }
    case TFlashState::ReadData:
      // Column does not move on a read that comes too early, so the first byte is still there once
      // the chip is ready.
      if (!ChipReady(Enabled)) {
        Violation("page data read before the chip was ready");
        return FloatingByte;
      }
      if (Column >= PageBytes) {
        Violation("page data read beyond the %zu bytes of a page", PageBytes);
        return FloatingByte;
      }
      if (op) ++op->Bytes;
      return PageRegister[Column++];
    case TFlashState::Status: {
      const std::uint8_t status = ChipStatus(Enabled);
      LogOperation({.Kind = TFlashOpKind::ReadStatus, .Chip = Enabled, .Value = status});
      return status;
    }
    case TFlashState::IdAddress:
      Violation("flash read before the read ID address byte");
      break;
    case TFlashState::ReadAddress:
      Violation("flash read after %u of %u address bytes", AddressBytes, PageAddressBytes);
      break;
    case TFlashState::InputAddress:
    case TFlashState::InputData:
      Violation("flash read during a data input");
      break;
    case TFlashState::Programmed:
      Violation("flash read after a program command with no read status command");
      break;
    case TFlashState::Idle:
      Violation("flash read with no flash command");
      break;
  }
  return FloatingByte;
}

void TVirtualPlayer::CountTransfer() noexcept {
  // While armed the count is at least 1, so it cannot wrap. After UnplugAfter(2) the first
  // transfer leaves 1 and the second reaches 0, which sets up the pull.
  if (!UnplugArmed || --TransfersBeforeUnplug > 0) return;
  UnplugArmed = false;
  if (UnplugMidTransferReads) {
    // Turns a relative count into a read number: with StatusReads at 10 and 4 further reads asked
    // for, reads 10 to 13 are answered and read 14 finds the cable out.
    CableOutAtStatusRead = StatusReads + *UnplugMidTransferReads;
    UnplugMidTransferReads.reset();
  } else {
    UnplugAtExchangeEnd = true;
  }
}

void TVirtualPlayer::StartPageLoad() {
  State = TFlashState::ReadData;
  CountTransfer();
  ++PageReadCount;
  TChipState& chip = ChipStates[Enabled];
  const std::uint32_t key = PageKey(Enabled, Page);
  if (ChipAnswers(Enabled) && !NeverReadyPages.contains(key)) {
    Chips.ReadPage(Enabled, Page, PageRegister);
    if (const auto worn = WornBytes.find(key); worn != WornBytes.end()) {
      // Flips the bit in the loaded copy only, so the flash keeps its true byte.
      for (const std::uint16_t byte : worn->second) PageRegister[byte] ^= WornBit;
    }
    // With StatusReads at 10 and a delay of 2, reads 10 and 11 show the chip busy and read 12
    // shows it ready.
    chip.ReadyAt = StatusReads + ReadyDelayReads;
  } else {
    // PageRegister still holds older bytes here, but a chip that never gets ready keeps
    // FlashRead() from serving them.
    chip.ReadyAt = Never;
  }
  CurrentOp = LogOperation({.Kind = TFlashOpKind::PageRead, .Chip = Enabled, .Page = Page});
}

void TVirtualPlayer::StartProgram() {
  State = TFlashState::Programmed;
  CurrentOp = NoOperation;
  CountTransfer();
  ++PageProgramCount;
  TChipState& chip = ChipStates[Enabled];
  bool passed = false;
  if (ChipAnswers(Enabled)) {
    // Set afresh by each program of an answering chip, so a failure stays in its status through
    // later page loads until the next program or a controller reset.
    chip.Failed = FailingPages.contains(PageKey(Enabled, Page));
    // The flash changes as soon as the program starts; the ready delay only postpones when that
    // shows. A cable pulled during the wait therefore does not undo the page.
    if (!chip.Failed) Chips.Program(Enabled, Page, PageRegister);
    chip.ReadyAt = StatusReads + ReadyDelayReads;
    passed = !chip.Failed;
  } else {
    chip.ReadyAt = Never;
  }
  LogOperation({.Kind = TFlashOpKind::PageProgram, .Chip = Enabled, .Page = Page, .Passed = passed});
}

}  // namespace voq::sim
