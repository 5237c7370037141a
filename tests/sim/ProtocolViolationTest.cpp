// The virtual player as a protocol checker: every kind of bad access is
// reported at the access that breaks the protocol, and nothing the device
// link does is reported.

#include <string>
#include <vector>

#include "PlayerFixture.h"

namespace voq::sim::test {
namespace {

// Builds sequences of port accesses that are correct up to their last step, replays each on a
// fresh virtual player and checks that exactly one violation comes out, at that last step. Small
// builders return step lists that + joins, so register cycles grow into chip commands, addresses
// and whole page inputs. A table pairs each sequence with the text its violation must contain, and
// gtest runs one case per row. The second suite turns the question round: it drives the device
// link through slow, failing, switched-off and unplugged players and expects no violation.
struct TStep {
  TPortDirection Direction;
  std::uint16_t Port;
  std::uint8_t Value;
};
using TSteps = std::vector<TStep>;

// Takes the left side by value, so a chain of + appends to one growing temporary and leaves named
// operands such as Repeat's steps unchanged.
TSteps operator+(TSteps first, const TSteps& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

TSteps Out(std::uint16_t port, std::uint8_t value) { return {{TPortDirection::Out, port, value}}; }
// The 0 only fills the Value field; the replay ignores it for reads.
TSteps In(std::uint16_t port) { return {{TPortDirection::In, port, 0}}; }
TSteps Repeat(const TSteps& steps, int times) {
  TSteps all;
  for (int i = 0; i < times; ++i) all = all + steps;
  return all;
}

// Correct cycles.
TSteps Select(std::uint8_t reg) { return Out(DataPort, reg) + Out(ControlPort, 0x08) + Out(ControlPort, 0x00); }
// The byte goes out before the strobe and the strobe is released last: changing the data port
// under an asserted strobe, or asserting a strobe over another, is itself a violation.
TSteps Write(std::uint8_t value) { return Out(DataPort, value) + Out(ControlPort, 0x02) + Out(ControlPort, 0x00); }
// Four accesses, with one status reading while the strobe is asserted and one after its release,
// as each carries one nibble of the byte.
TSteps Read() { return Out(ControlPort, 0x02) + In(StatusPort) + Out(ControlPort, 0x00) + In(StatusPort); }
// Chip 1 is enabled by 0x41, that is 0x40 | 1; a plain 0x00 in the same register deselects.
TSteps Enable(std::uint8_t chip) { return Select(0xD0) + Write(static_cast<std::uint8_t>(0x40 | chip)); }
// Enables chip 0 first, so it opens an exchange from scratch in 12 steps. A second command inside
// an open exchange is written as Select(0xDD) and a strobe instead, to keep the chip select out of
// it.
TSteps Command(std::uint8_t command) { return Enable(0) + Select(0xDD) + Write(command); }
// A page address is the column, then the page's low byte, then its high byte. Register 0xDE stays
// selected afterwards, so a following Strobe(value) delivers one more address byte.
TSteps Address(std::initializer_list<std::uint8_t> bytes) {
  TSteps steps = Select(0xDE);
  for (const std::uint8_t byte : bytes) steps = steps + Write(byte);
  return steps;
}
// Addresses page 0 and leaves 0xDC selected, so DataInput(528) + Strobe(0x00) offers byte 529 of a
// 528-byte page.
TSteps DataInput(int bytes) {
  return Command(0x80) + Address({0x00, 0x00, 0x00}) + Select(0xDC) + Repeat(Write(0x3C), bytes);
}

// The access that breaks the protocol: a data strobe, with or without a
// fresh byte on the data port, left asserted.
TSteps Strobe() { return Out(ControlPort, 0x02); }
// For writes. Reads need the form without a value, since putting a byte on the data port before
// strobing a read-only register is a violation of its own.
TSteps Strobe(std::uint8_t value) { return Out(DataPort, value) + Strobe(); }

struct TBadSequence {
  std::string Name;
  TSteps Steps;  // the last step is the one that breaks the protocol
  // Only a part of the violation's text, found by substring search.
  std::string Expected;
  // Counted in status reads that still show the chip busy. With 1, a data strobe straight after
  // the address comes too early; with 0 the page is ready at once.
  std::uint32_t ReadyDelay = 0;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TBadSequence; failures then show the name instead of raw bytes.
void PrintTo(const TBadSequence& sequence, std::ostream* out) { *out << sequence.Name; }

// A new row must keep every step before the last one correct, because a second violation or an
// earlier one fails the test. The strobe is usually the offence, but in ReadFromWriteOnlyRegister
// it is the status read after it. ColumnNotZero is reported only at the third address byte, and
// PageBeyondTheChip gets its number from the high byte: 0x80 << 8 is 32768.
std::vector<TBadSequence> BadSequences() {
  return {
      // The port registers.
      {"WriteToStatusPort", Out(StatusPort, 0x00), "status port 0x379, which is input only"},
      {"ReadOfDataPort", In(DataPort), "data port 0x378, which is output only"},
      {"ReadOfControlPort", In(ControlPort), "control port 0x37A, which is output only"},
      {"ForeignPort", Out(0x3BC, 0x01), "port 0x3BC, which is not a player port"},
      {"ControlValueWithTwoStrobes", Out(ControlPort, 0x0A), "control value 0x0A"},
      {"ControlValueStrobeLine", Out(ControlPort, 0x01), "control value 0x01"},
      {"DataStrobeOverSelectStrobe", Out(DataPort, 0xC0) + Out(ControlPort, 0x08) + Out(ControlPort, 0x02),
       "strobe 0x02 asserted while strobe 0x08 was not released"},
      {"SelectStrobeTwice", Out(DataPort, 0xC0) + Out(ControlPort, 0x08) + Out(ControlPort, 0x08),
       "strobe 0x08 asserted while strobe 0x08 was not released"},
      {"DataChangedDuringStrobe", Out(DataPort, 0xD0) + Out(ControlPort, 0x08) + Out(DataPort, 0x40),
       "data port set to 0x40 while strobe 0x08 is asserted"},
      // The controller's registers.
      {"UnknownRegister", Out(DataPort, 0xD4) + Out(ControlPort, 0x08), "select of 0xD4, which is no controller"},
      {"DataStrobeWithNoRegister", Strobe(0x40), "data strobe with no register selected"},
      {"WriteToReadOnlyRegister", Select(0xC0) + Strobe(0x12), "data port written before a data strobe on read-only"},
      {"ReadFromWriteOnlyRegister", Select(0xD0) + Write(0x00) + Strobe() + In(StatusPort),
       "status read during a data strobe on write-only register 0xD0"},
      {"UnknownChipSelectValue", Select(0xD0) + Strobe(0x20), "chip select 0x20 is no chip"},
      // Flash exchanges with no chip enabled.
      {"CommandWithNoChip", Select(0xDD) + Strobe(0x90), "flash command 0x90 with no chip enabled"},
      {"AddressWithNoChip", Select(0xDE) + Strobe(0x00), "address byte 0x00 with no chip enabled"},
      {"DataWithNoChip", Select(0xDC) + Strobe(0x00), "to 0xDC with no chip enabled"},
      {"FlashReadWithNoChip", Select(0xD8) + Strobe(), "flash read with no chip enabled"},
      {"CommandAfterDeselect", Enable(1) + Select(0xD0) + Write(0x00) + Select(0xDD) + Strobe(0x00),
       "flash command 0x00 with no chip enabled"},
      // Commands and their sequence.
      {"UnknownCommand", Enable(0) + Select(0xDD) + Strobe(0x33), "unknown flash command 0x33"},
      {"FlashReadWithNoCommand", Enable(0) + Select(0xD8) + Strobe(), "flash read with no flash command"},
      {"AddressWithNoCommand", Enable(0) + Select(0xDE) + Strobe(0x00), "no command awaiting an address"},
      {"IdReadBeforeAddress", Command(0x90) + Select(0xD8) + Strobe(), "flash read before the read ID address"},
      {"IdAddressNotZero", Command(0x90) + Select(0xDE) + Strobe(0x01), "read ID address byte 0x01"},
      {"SecondIdAddressByte", Command(0x90) + Address({0x00}) + Strobe(0x00), "after the read ID address"},
      {"ThirdIdByte", Command(0x90) + Address({0x00}) + Select(0xD8) + Read() + Read() + Strobe(),
       "identification byte 3 read"},
      {"PageDataBeforeFullAddress", Command(0x00) + Address({0x00, 0x05}) + Select(0xD8) + Strobe(),
       "flash read after 2 of 3 address bytes"},
      {"CommandBeforeFullAddress", Command(0x00) + Address({0x00}) + Select(0xDD) + Strobe(0x70),
       "flash command 0x70 after 1 of 3 address bytes"},
      {"DeselectBeforeFullAddress", Command(0x00) + Address({0x00, 0x01}) + Select(0xD0) + Strobe(0x00),
       "chip deselected after 2 of 3 address bytes"},
      {"DeselectBeforeIdAddress", Command(0x90) + Select(0xD0) + Strobe(0x00),
       "chip deselected before the read ID address"},
      {"FourthAddressByte", Command(0x00) + Address({0x00, 0x01, 0x00}) + Strobe(0x00),
       "after a complete page address"},
      {"ColumnNotZero", Command(0x00) + Address({0x05, 0x00}) + Strobe(0x00), "column address 0x05"},
      {"PageBeyondTheChip", Command(0x00) + Address({0x00, 0x00}) + Strobe(0x80), "page 32768 beyond"},
      {"PageDataBeforeReady", Command(0x00) + Address({0x00, 0x01, 0x00}) + Select(0xD8) + Strobe(),
       "page data read before the chip was ready", 1},
      {"PageDataBeyondThePage", Command(0x00) + Address({0x00, 0x01, 0x00}) + Select(0xD8) +
                                    Repeat(Read(), 528) + Strobe(),
       "page data read beyond the 528 bytes"},
      {"DataWithNoDataInput", Enable(0) + Select(0xDC) + Strobe(0x00), "to 0xDC with no data input command"},
      {"DataBeforeFullAddress", Command(0x80) + Address({0x00}) + Select(0xDC) + Strobe(0x00),
       "after 1 of 3 address bytes"},
      {"FlashReadDuringDataInput", DataInput(3) + Select(0xD8) + Strobe(), "flash read during a data input"},
      {"DataBeyondThePage", DataInput(528) + Strobe(0x00), "beyond the 528 bytes of a page"},
      {"ProgramWithShortData", DataInput(527) + Select(0xDD) + Strobe(0x10), "after 527 of 528 data bytes"},
      {"ProgramWithNoDataInput", Enable(0) + Select(0xDD) + Strobe(0x10), "program command with no complete data"},
      {"ProgramBeforeFullAddress", Command(0x80) + Address({0x00, 0x00}) + Select(0xDD) + Strobe(0x10),
       "program command with no complete data"},
      {"DataInputLeftForAnotherCommand", DataInput(10) + Select(0xDD) + Strobe(0x00),
       "flash command 0x00 after 10 data bytes with no program"},
      {"DataInputLeftByDeselect", DataInput(10) + Select(0xD0) + Strobe(0x00),
       "chip deselected after 10 data bytes with no program"},
      {"FlashReadAfterProgram", DataInput(528) + Select(0xDD) + Write(0x10) + Select(0xD8) + Strobe(),
       "after a program command with no read status"},
  };
}

class TProtocolViolationTest : public ::testing::TestWithParam<TBadSequence> {};

TEST_P(TProtocolViolationTest, ReportedOnceAtTheOffendingAccess) {
  const TBadSequence& sequence = GetParam();
  TFlashChips flash;
  TVirtualPlayer player{flash};
  player.SetReadyDelay(sequence.ReadyDelay);
  for (const TStep& step : sequence.Steps) {
    if (step.Direction == TPortDirection::Out) {
      player.Out(step.Port, step.Value);
    } else {
      player.In(step.Port);
    }
  }
  // Must be an ASSERT, since the next line indexes the first violation.
  ASSERT_EQ(player.ViolationCount(), 1u) << ::testing::PrintToString(player.Violations());
  const TViolation& violation = player.Violations()[0];
  // Accesses count from 0 and include reads. ThirdIdByte has 12 + 6 + 3 + 4 + 4 + 1 = 30 steps, so
  // its violation must name access 29.
  EXPECT_EQ(violation.Access, sequence.Steps.size() - 1) << violation;
  EXPECT_NE(violation.What.find(sequence.Expected), std::string::npos) << violation;
  // Searching backwards from position 0 makes this a prefix test.
  EXPECT_EQ(violation.Text().rfind("access " + std::to_string(violation.Access) + ": ", 0), 0u);
}

// gtest takes the result as part of the test's name, so row names must be unique and made of
// letters, digits or underscores.
std::string SequenceName(const ::testing::TestParamInfo<TBadSequence>& sequence) { return sequence.param.Name; }

INSTANTIATE_TEST_SUITE_P(Sequences, TProtocolViolationTest, ::testing::ValuesIn(BadSequences()), SequenceName);

// Everything the device link does, in the player's good and bad moods.
class TLinkExchangeTest : public TPlayerTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(TLinkExchangeTest, LinkNeverBreaksTheProtocol) {
  Player.SetReadyDelay(GetParam());
  // Divides the delays the link waits out, up to 1500, from 5000, which outlasts its time limit.
  const bool quick = GetParam() < 2000;
  Flash.Store(0, 7, Pattern(1));
  TPage buffer{};

  EXPECT_EQ(Link.ReadPlayerStatus(), voq::PlayerReadyStatus);
  Clock.Advance(std::chrono::seconds(1));
  Link.KeepLinkAlive();
  // Runs past the six fitted chips; the results are dropped, as only violations matter here.
  for (std::uint8_t chip = 0; chip < 16; ++chip) Link.ReadFlashId(chip);
  for (const std::int32_t count : {0, 1, 512, 527, 528}) {
    EXPECT_EQ(Link.ReadFlashRam(0, 7, count, buffer), quick) << count;
  }
  EXPECT_FALSE(Link.ReadFlashRam(MissingChip, 7, 528, buffer));
  Link.WriteFlashRam(1, 9, 528, Pattern(2));
  Link.WriteFlashRam(MissingChip, 9, 528, Pattern(2));
  Player.InjectProgramFailure(1, 10);
  // The player faults a program command after fewer than 528 data bytes, so a count of 100 must
  // not reach it as a short page.
  Link.WriteFlashRam(1, 10, 100, Pattern(3));
  Link.ReadFlashRam(1, 9, 528, buffer);
  // A read that times out leaves the buffer alone, so in the slow run it still holds its initial
  // zeros.
  EXPECT_EQ(quick, buffer == Pattern(2));

  Player.SetPoweredOn(false);
  Link.ReadPlayerStatus();
  Link.ReadFlashId(0);
  Link.ReadFlashRam(0, 7, 528, buffer);
  Link.WriteFlashRam(0, 8, 528, Pattern(4));
  Player.SetPoweredOn(true);

  // In the quick runs the read uses up the one transfer, so the write and the status read meet a
  // dead port.
  Player.UnplugAfter(1);
  Link.ReadFlashRam(0, 7, 528, buffer);
  Link.WriteFlashRam(0, 8, 528, Pattern(4));
  Link.ReadPlayerStatus();
  EXPECT_TRUE(Player.Unplugged());
  Player.Replug();
  EXPECT_EQ(Link.ReadPlayerStatus(), voq::PlayerReadyStatus);

  ExpectNoViolations();
}

INSTANTIATE_TEST_SUITE_P(ReadyDelays, TLinkExchangeTest, ::testing::Values(0u, 3u, 1500u, 5000u));

}  // namespace
}  // namespace voq::sim::test
