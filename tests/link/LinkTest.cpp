// The device link: the register cycles access by access, the status
// exchange with its retries, the ready wait's limit, the keep-alive interval
// and what its poll and the identification checks tell of the player, and the
// page transfers with their time-outs, retries and trace lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <vector>

#include "link/DeviceLink.h"
#include "sim/FlashChips.h"
#include "sim/VirtualPlayer.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

namespace voq {
namespace {

using ::testing::ElementsAre;
using sim::TFlashOp;
using sim::TFlashOpKind;
using sim::TPortWrite;
using namespace std::chrono_literals;

using Writes = std::vector<TPortWrite>;

Writes Select(std::uint8_t reg) { return {{DataPort, reg}, {ControlPort, 0x08}, {ControlPort, 0x00}}; }
Writes Data(std::uint8_t value) { return {{DataPort, value}, {ControlPort, 0x02}, {ControlPort, 0x00}}; }
Writes ReadByteWrites() { return {{ControlPort, 0x02}, {ControlPort, 0x00}}; }
Writes Join(std::initializer_list<Writes> parts) {
  Writes all;
  for (const Writes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A port that answers the link's nibble reads from a list of bytes and keeps
// every access; the ready bit is up unless told otherwise.
class TScriptedPort final : public TPortBackend {
 public:
  void Out(std::uint16_t port, std::uint8_t value) override {
    Accesses.push_back({port, true, value});
    if (port == DataPort) Latch = value;
    if (port == ControlPort && value == 0x08) Selected = Latch;
    const bool readRegister = Selected == StatusLowReg || Selected == StatusHighReg || Selected == FlashReadReg;
    if (port == ControlPort && value == 0x02 && readRegister) {
      Current = Bytes.empty() ? 0 : Bytes.front();
      if (!Bytes.empty()) Bytes.pop_front();
      StrobeLow = true;
    } else if (port == ControlPort && value == 0x00) {
      StrobeLow = false;
    }
  }
  std::uint8_t In(std::uint16_t port) override {
    std::uint8_t value = StrobeLow ? static_cast<std::uint8_t>(Current << 4) : static_cast<std::uint8_t>(Current & 0xF0);
    if (!RawReadings.empty()) {
      value = RawReadings.front();
      RawReadings.pop_front();
    }
    value |= Ready ? 0x08 : 0x00;
    value |= 0x07;  // the lines the link must ignore
    Accesses.push_back({port, false, value});
    return value;
  }

  struct Access {
    std::uint16_t Port;
    bool IsOut;
    std::uint8_t Value;
  };
  std::deque<std::uint8_t> Bytes;
  std::deque<std::uint8_t> RawReadings;  // overrides the nibble lines, bits 4-7 only
  bool Ready = true;
  std::vector<Access> Accesses;

 private:
  std::uint8_t Latch = 0;
  std::uint8_t Selected = 0;
  std::uint8_t Current = 0;
  bool StrobeLow = false;
};

// The link on the virtual player with a fake clock.
class LinkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const sim::TViolation& violation : Player.Violations()) ADD_FAILURE() << violation;
  }
  // The read command and address of a page, up to the ready wait.
  void StartPageRead(std::uint8_t chip, std::uint16_t page) {
    Link.SelectRegister(ChipSelectReg);
    Link.WriteDataByte(static_cast<std::uint8_t>(0x40 | chip));
    Link.SelectRegister(FlashCommandReg);
    Link.WriteDataByte(FlashCmdRead);
    Link.SelectRegister(FlashAddressReg);
    Link.WriteDataByte(0);
    Link.WriteDataByte(static_cast<std::uint8_t>(page & 0xFF));
    Link.WriteDataByte(static_cast<std::uint8_t>(page >> 8));
    Link.SelectRegister(FlashReadReg);
  }
  std::vector<TFlashOp> Operations(TFlashOpKind kind) const {
    std::vector<TFlashOp> found;
    for (const TFlashOp& op : Player.Operations()) {
      if (op.Kind == kind) found.push_back(op);
    }
    return found;
  }

  sim::TFlashChips Flash;
  sim::TVirtualPlayer Player{Flash};
  test::TFakeClock Clock;
  TVoqLink Link{Player, Clock};
};

TEST_F(LinkTest, RegisterCyclesAreExactlyTheirPortWrites) {
  Link.SelectRegister(0xD0);
  EXPECT_EQ(Player.OutWrites(), Select(0xD0));
  Player.ClearAccesses();
  Link.WriteDataByte(0x40);
  EXPECT_EQ(Player.OutWrites(), Data(0x40));
  Player.ClearAccesses();
  Link.SelectRegister(0xC0);
  Player.ClearAccesses();
  Link.ReadDataByte();
  const auto accesses = Player.Accesses();
  ASSERT_EQ(accesses.size(), 4u);
  EXPECT_EQ(accesses[0].Port, ControlPort);
  EXPECT_EQ(accesses[0].Value, 0x02);
  EXPECT_EQ(accesses[1].Port, StatusPort);
  EXPECT_EQ(accesses[1].Direction, TPortDirection::In);
  EXPECT_EQ(accesses[2].Port, ControlPort);
  EXPECT_EQ(accesses[2].Value, 0x00);
  EXPECT_EQ(accesses[3].Port, StatusPort);
}

TEST(LinkNibbleTest, ByteIsAssembledFromTheHighLinesOfBothReadings) {
  struct Case {
    std::uint8_t First, Second, Byte;
  };
  for (const Case& c : {Case{0x5F, 0xA7, 0xA5}, Case{0x0F, 0x07, 0x00}, Case{0xF0, 0x00, 0x0F}, Case{0x00, 0xF0, 0xF0}}) {
    TScriptedPort port;
    port.RawReadings = {static_cast<std::uint8_t>(c.First & 0xF0), static_cast<std::uint8_t>(c.Second & 0xF0)};
    port.Ready = (c.First & 0x08) != 0;
    test::TFakeClock clock;
    TVoqLink link(port, clock);
    EXPECT_EQ(link.ReadDataByte(), c.Byte) << std::hex << int{c.First} << " " << int{c.Second};
  }
}

TEST_F(LinkTest, StatusWordExchangeIs26Accesses) {
  EXPECT_EQ(Link.ReadStatusWord(), 0x5F55);
  EXPECT_EQ(Player.Accesses().size(), 26u);
  EXPECT_EQ(Player.OutWrites(), Join({Select(0xC0), ReadByteWrites(), Select(0xD0), Data(0x85), Select(0xD0),
                                      Data(0x80), Select(0xC8), ReadByteWrites()}));
}

TEST(LinkStatusTest, RetriesUntilAValidWordAndSleepsAfterEveryInvalidOne) {
  struct Case {
    const char* Name;
    std::vector<std::uint16_t> Words;
    std::uint16_t Result;
    std::size_t Sleeps;
  };
  const std::vector<std::uint16_t> tenInvalid(10, 0x0E55);
  std::vector<std::uint16_t> tenThenValid = tenInvalid;
  tenThenValid.push_back(0x0F55);
  std::vector<std::uint16_t> elevenInvalid = tenInvalid;
  elevenInvalid.push_back(0x0755);
  const std::vector<Case> cases = {
      {"valid at once", {0x0F55}, 0x0055, 0},
      {"high nibble of the high byte ignored", {0xFF55}, 0x0055, 0},
      {"valid but another status", {0x0F00}, 0x0000, 0},
      {"ten invalid, then valid", tenThenValid, 0x0055, 10},
      {"eleven invalid", elevenInvalid, 0x0255, 11},
      {"0xF0 is invalid too", std::vector<std::uint16_t>(11, 0xF012), 0x0212, 11},
  };
  for (const Case& c : cases) {
    TScriptedPort port;
    for (const std::uint16_t word : c.Words) {
      port.Bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
      port.Bytes.push_back(static_cast<std::uint8_t>(word >> 8));
    }
    test::TFakeClock clock;
    TVoqLink link(port, clock);
    EXPECT_EQ(link.ReadPlayerStatus(), c.Result) << c.Name;
    EXPECT_EQ(clock.Sleeps, std::vector<std::uint32_t>(c.Sleeps, 100)) << c.Name;
    EXPECT_EQ(port.Accesses.size(), 26 * std::min<std::size_t>(c.Words.size(), 11)) << c.Name;
  }
}

TEST_F(LinkTest, PlayerSwitchedOffGivesTheInvalidFlagAfterElevenAttempts) {
  Player.SetPoweredOn(false);
  EXPECT_NE(Link.ReadPlayerStatus() & StatusInvalidFlag, 0);
  EXPECT_EQ(Clock.Sleeps, std::vector<std::uint32_t>(11, 100));
}

TEST_F(LinkTest, ReadyWaitTakesTheBitOnlyWhileLessThanThreeSecondsHavePassed) {
  // The clock moves 1 ms per reading; the wait reads it once at the start and
  // once before every status reading.
  struct Case {
    std::uint32_t Delay;  // status reads that show busy
    bool Ready;
    std::uint32_t StatusReads;
  };
  for (const Case& c : {Case{0, true, 1}, Case{1, true, 2}, Case{2998, true, 2999}, Case{2999, false, 2999},
                        Case{100000, false, 2999}}) {
    Player.SetReadyDelay(c.Delay);
    StartPageRead(0, 7);
    Player.ClearAccesses();
    const int readingsBefore = Clock.MonotonicReadings;
    EXPECT_EQ(Link.WaitFlashReady(), c.Ready) << "delay " << c.Delay;
    EXPECT_EQ(Player.Accesses().size(), c.StatusReads) << "delay " << c.Delay;
    EXPECT_EQ(Clock.MonotonicReadings - readingsBefore, static_cast<int>(c.StatusReads) + (c.Ready ? 1 : 2));
    for (const auto& access : Player.Accesses()) EXPECT_EQ(access.Port, StatusPort);
    Link.SelectRegister(ChipSelectReg);
    Link.WriteDataByte(NoChipEnabled);
  }
}

TEST_F(LinkTest, KeepAlivePollsFirstThenOnlyWhenMoreThan64msHavePassed) {
  Clock.MonotonicStep = 0ns;  // only the test moves the clock
  const auto polls = [&] { return Operations(TFlashOpKind::StatusWord).size(); };
  Link.KeepLinkAlive();
  EXPECT_EQ(polls(), 1u) << "the first call of a run always polls";

  struct Step {
    std::chrono::microseconds Advance;
    std::size_t PollsAfter;
  };
  // Each advance counts from the previous poll's start.
  for (const Step& step : {Step{64000us, 1}, Step{1us, 2}, Step{63999us, 2}, Step{2us, 3},
                           Step{5000000us, 4}, Step{64000us, 4}, Step{936000us, 5}}) {
    Player.ClearAccesses();
    Clock.Advance(step.Advance);
    Link.KeepLinkAlive();
    EXPECT_EQ(polls(), step.PollsAfter) << "after " << step.Advance.count() << " us more";
  }
}

TEST_F(LinkTest, KeepAliveWithoutPollTouchesNoPort) {
  Clock.MonotonicStep = 0ns;
  Link.KeepLinkAlive();
  Player.ClearAccesses();
  Clock.Advance(64ms);
  Link.KeepLinkAlive();
  EXPECT_TRUE(Player.Accesses().empty());
}

// The interval is measured on the monotonic clock alone: the time of day
// may be set back or run past 2038 without the polls stopping. A fake clock
// starting near the end of 32-bit seconds still polls every 64 ms.
TEST_F(LinkTest, KeepAliveKeepsPollingPastThirtyTwoBitSeconds) {
  Clock.MonotonicStep = 0ns;
  Clock.Now = std::chrono::seconds(0x7FFFFFFF) - 30ms;
  for (int call = 1; call <= 4; ++call) {
    Link.KeepLinkAlive();
    EXPECT_EQ(Operations(TFlashOpKind::StatusWord).size(), static_cast<std::size_t>(call));
    Clock.Advance(65ms);
  }
}

// What the poll tells: a player that answers as before, one that no longer
// gives a valid status word, and one whose status byte is no longer the one
// it gave first in the run (floating lines can make a valid-looking word).
TEST_F(LinkTest, KeepAliveReportsWhatItsPollFound) {
  Clock.MonotonicStep = 0ns;
  EXPECT_EQ(Link.KeepLinkAlive(), TLinkFault::None);
  Player.SetPoweredOn(false);
  Clock.Advance(63ms);
  EXPECT_EQ(Link.KeepLinkAlive(), TLinkFault::None) << "no poll due, no port touched";
  Clock.Advance(2ms);
  EXPECT_EQ(Link.KeepLinkAlive(), TLinkFault::NotAnswering);
  EXPECT_EQ(Clock.Sleeps.size(), static_cast<std::size_t>(StatusAttempts));
  Player.SetPoweredOn(true);
  Player.SetStatusByte(0x77);
  Clock.Advance(2s);
  EXPECT_EQ(Link.KeepLinkAlive(), TLinkFault::Changed);
  Player.SetStatusByte(0x55);
  EXPECT_EQ(Link.CheckPlayer(), TLinkFault::None);
  // The player logs only the words it served: three polls while it was on.
  EXPECT_EQ(Operations(TFlashOpKind::StatusWord).size(), 3u);
}

// The first identification a chip gives in the run is the one later reads
// are held against, whichever exchange read it; chips are told apart by the
// low three bits that reach the controller.
TEST_F(LinkTest, FlashIdCheckHoldsEachChipToItsFirstIdentification) {
  Player.SetFlashId(1, 0x1111);
  Player.SetFlashId(2, 0x2222);
  EXPECT_EQ(Link.ReadFlashId(1), 0x1111);
  EXPECT_EQ(Link.CheckFlashId(9), TLinkFault::None) << "chip 9 is chip 1";
  EXPECT_EQ(Link.CheckFlashId(2), TLinkFault::None) << "first seen here";
  Player.SetFlashId(2, 0x2223);
  EXPECT_EQ(Link.CheckFlashId(2), TLinkFault::Changed);
  EXPECT_EQ(Link.CheckFlashId(1), TLinkFault::None);
  Player.SetUnpluggedLines(sim::TVirtualPlayer::LinesHigh);
  Player.UnplugAfter(0);
  EXPECT_EQ(Link.CheckFlashId(1), TLinkFault::Changed);
  EXPECT_EQ(Link.ReadFlashId(1), 0x7777);
  Player.Replug();
  EXPECT_EQ(Link.CheckFlashId(1), TLinkFault::None) << "the answer of the first read still counts";
}

// Verified, the first status byte and identification of a run are taken
// once two answers in a row agree, and a check whose answer disagrees with
// them asks once more before it calls the player changed; without
// verification every answer counts as it comes. The answers are scripted
// byte by byte: a status word is its low byte, then its high byte; an
// identification its two bytes. Bytes left over show how many were asked.
TEST(LinkVerifyTest, AnswersThatDisagreeAreAskedAgainOnlyWhenVerified) {
  using enum TReadCheck;
  struct TCase {
    const char* Name;
    TReadCheck Check;
    std::vector<std::uint16_t> Words;  // status words
    std::uint16_t Reference;           // what ReadPlayerStatus returns first
    std::vector<TLinkFault> Checks;    // CheckPlayer, one after another
    std::size_t WordsLeft;
    std::uint64_t AskedAgain;
  };
  constexpr std::uint16_t Good = 0x0F55;
  constexpr std::uint16_t Garbled = 0x0F45;  // a nibble of the status byte read wrong
  const std::vector<TCase> cases = {
      {"once: the first answer is the reference", Once, {Garbled, Good, Good}, 0x45, {TLinkFault::Changed}, 1, 0},
      {"once: a disagreeing answer means changed", Once, {Good, Garbled, Good}, 0x55, {TLinkFault::Changed}, 1, 0},
      {"verified: two agreeing answers make the reference", Verified, {Good, Good, Good, Good}, 0x55,
       {TLinkFault::None}, 1, 0},
      {"verified: a garbled first answer is outvoted", Verified, {Garbled, Good, Good, Good, Good}, 0x55,
       {TLinkFault::None}, 1, 1},
      {"verified: one disagreeing answer is asked once more", Verified, {Good, Good, Garbled, Good, Good}, 0x55,
       {TLinkFault::None}, 1, 1},
      {"verified: two disagreeing answers mean changed", Verified, {Good, Good, Garbled, Garbled, Good}, 0x55,
       {TLinkFault::Changed}, 1, 1},
  };
  for (const TCase& c : cases) {
    TScriptedPort port;
    for (const std::uint16_t word : c.Words) {
      port.Bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
      port.Bytes.push_back(static_cast<std::uint8_t>(word >> 8));
    }
    test::TFakeClock clock;
    TVoqLink link(port, clock, c.Check);
    EXPECT_EQ(link.ReadPlayerStatus(), c.Reference) << c.Name;
    for (const TLinkFault expected : c.Checks) EXPECT_EQ(link.CheckPlayer(), expected) << c.Name;
    EXPECT_EQ(port.Bytes.size(), 2 * c.WordsLeft) << c.Name;
    EXPECT_EQ(link.Tally().AnswersAskedAgain, c.AskedAgain) << c.Name;
  }
}

TEST(LinkVerifyTest, IdentificationsThatDisagreeAreAskedAgainOnlyWhenVerified) {
  const auto script = [](TScriptedPort& port, std::initializer_list<std::uint16_t> ids) {
    for (const std::uint16_t id : ids) {
      port.Bytes.push_back(static_cast<std::uint8_t>(id >> 8));
      port.Bytes.push_back(static_cast<std::uint8_t>(id & 0xFF));
    }
  };
  test::TFakeClock clock;
  TScriptedPort once;
  script(once, {0x1234, 0x1284});
  TVoqLink plain(once, clock);
  EXPECT_EQ(plain.ReadFlashId(3), 0x1234);
  EXPECT_EQ(plain.CheckFlashId(3), TLinkFault::Changed);
  EXPECT_TRUE(once.Bytes.empty());

  TScriptedPort verified;
  // The reference: garbled, then twice right; then a check that disagrees
  // once, and one that disagrees twice.
  script(verified, {0x1284, 0x1234, 0x1234, 0x1294, 0x1234, 0x1294, 0x1294, 0xBEEF});
  TVoqLink link(verified, clock, TReadCheck::Verified);
  EXPECT_EQ(link.ReadFlashId(3), 0x1234);
  EXPECT_EQ(link.CheckFlashId(3), TLinkFault::None);
  EXPECT_EQ(link.CheckFlashId(11), TLinkFault::Changed) << "chip 11 is chip 3";
  EXPECT_EQ(verified.Bytes.size(), 2u) << "one identification left";
  EXPECT_EQ(link.Tally().AnswersAskedAgain, 3u);
}

// A player that answers once and then no more is not asked on while the
// reference settles: one more status read of eleven attempts, and no
// reference is taken.
TEST_F(LinkTest, VerifiedReferenceIsNotAskedOfAPlayerThatStopsAnswering) {
  TScriptedPort port;
  port.Bytes = {0x55, 0x0F};  // one valid word, then zeros: invalid
  TVoqLink link(port, Clock, TReadCheck::Verified);
  EXPECT_EQ(link.ReadPlayerStatus() & StatusInvalidFlag, StatusInvalidFlag);
  EXPECT_EQ(port.Accesses.size(), 26u * (1 + StatusAttempts));
  EXPECT_EQ(link.CheckPlayer(), TLinkFault::NotAnswering);
}

TEST_F(LinkTest, KeepAliveIntervalRunsFromTheStartOfTheLastPoll) {
  Clock.MonotonicStep = 0ns;
  Player.SetPoweredOn(false);  // a poll then takes eleven attempts and 1.1 s of sleeps
  Link.KeepLinkAlive();
  EXPECT_EQ(Clock.Sleeps.size(), 11u);
  Player.SetPoweredOn(true);
  Player.ClearAccesses();
  // 1.1 s after the poll began, but only a moment after it ended: polls again.
  Clock.Advance(1us);
  Link.KeepLinkAlive();
  EXPECT_EQ(Operations(TFlashOpKind::StatusWord).size(), 1u);
}

TEST_F(LinkTest, ReadFlashIdEnablesTheChipByItsLowThreeBits) {
  Player.SetFlashId(4, 0x1234);
  EXPECT_EQ(Link.ReadFlashId(12), 0x1234);
  EXPECT_EQ(Player.OutWrites(), Join({Select(0xD0), Data(0x44), Select(0xDD), Data(0x90), Select(0xDE), Data(0x00),
                                      Select(0xD8), ReadByteWrites(), ReadByteWrites(), Select(0xD0), Data(0x00)}));
  Player.ClearAccesses();
  Link.ReadFlashId(0);
  EXPECT_EQ(Player.OutWrites()[3], (TPortWrite{DataPort, 0x40}));
}

TEST_F(LinkTest, PageReadSendsTheAddressLowByteFirstAndStoresCountBytes) {
  sim::TPage page;
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i * 13 + 1);
  Flash.Store(0, 0x1234, page);
  std::vector<std::uint8_t> buffer(8, 0xEE);
  test::TLogCapture log;
  EXPECT_TRUE(Link.ReadFlashRam(0, 0x1234, 3, buffer));
  EXPECT_THAT(buffer, ElementsAre(page[0], page[1], page[2], 0xEE, 0xEE, 0xEE, 0xEE, 0xEE));
  Writes expected = Join({Select(0xD0), Data(0x40), Select(0xDD), Data(0x00), Select(0xDE), Data(0x00), Data(0x34),
                          Data(0x12), Select(0xD8)});
  for (int i = 0; i < 3; ++i) expected = Join({expected, ReadByteWrites()});
  expected = Join({expected, Select(0xD0), Data(0x00)});
  EXPECT_EQ(Player.OutWrites(), expected);
  EXPECT_THAT(log.Lines, ElementsAre("ReadFlashRam(00, 4660, 3, <ptr>): ready after 1.000 ms, bytes A6B1A087"));
}

TEST_F(LinkTest, PageReadOfAWholePageComesBackExactly) {
  sim::TPage page;
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(255 - i % 251);
  Flash.Store(3, 32767, page);
  std::vector<std::uint8_t> buffer(528);
  Player.SetReadyDelay(5);
  EXPECT_TRUE(Link.ReadFlashRam(3, 32767, 528, buffer));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), page.begin()));
  EXPECT_EQ(Operations(TFlashOpKind::PageRead).back(),
            (TFlashOp{.Kind = TFlashOpKind::PageRead, .Chip = 3, .Page = 32767, .Bytes = 528}));
}

TEST_F(LinkTest, PageReadWithoutBytesStillWaitsAndReportsTheWait) {
  for (const std::int32_t count : {0, -5}) {
    test::TLogCapture log;
    Player.ClearRecords();
    EXPECT_TRUE(Link.ReadFlashRam(9, 64, count, {}));
    EXPECT_EQ(Player.OutWrites()[3], (TPortWrite{DataPort, 0x41}));
    EXPECT_EQ(Operations(TFlashOpKind::PageRead).at(0).Bytes, 0);
    EXPECT_THAT(log.Lines, ElementsAre("ReadFlashRam(09, 64, " + std::to_string(count) + ", <ptr>): ready after 1.000 ms, bytes none"));
  }
}

TEST_F(LinkTest, PageReadTimeOutLeavesTheBufferAndStillDisablesTheChip) {
  Player.SetReadyDelay(1000000);
  std::vector<std::uint8_t> buffer(512, 0xAB);
  test::TLogCapture log;
  EXPECT_FALSE(Link.ReadFlashRam(0, 64, 512, buffer));
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(512, 0xAB));
  const Writes writes = Player.OutWrites();
  const Writes tail(writes.end() - 6, writes.end());
  EXPECT_EQ(tail, Join({Select(0xD0), Data(0x00)}));
  EXPECT_THAT(log.Lines, ElementsAre("ReadFlashRam(00, 64, 512, <ptr>): not ready after 3000.000 ms"));
}

TEST_F(LinkTest, PageProgramSendsTheWholePageOnceWhenTheChipGetsReady) {
  std::vector<std::uint8_t> data(528);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ 0x5A);
  test::TLogCapture log;
  Player.SetReadyDelay(3);
  EXPECT_EQ(Link.WriteFlashRam(10, 130, 100, data), 0xC2);  // chip status 0xC0, ready
  EXPECT_TRUE(std::equal(data.begin(), data.end(), Flash.Page(2, 130).begin()));
  EXPECT_EQ(Operations(TFlashOpKind::PageProgram).size(), 1u);
  EXPECT_THAT(log.Lines, ElementsAre("WriteFlashRam(0A, 130, 100, <ptr>)"));

  Writes expected = Join({Select(0xD0), Data(0x42), Select(0xDD), Data(0x80), Select(0xDE), Data(0x00), Data(130),
                          Data(0x00), Select(0xDC)});
  for (const std::uint8_t byte : data) expected = Join({expected, Data(byte)});
  expected = Join({expected, Select(0xDD), Data(0x10), Data(0x70), Select(0xD8), ReadByteWrites(), Select(0xD0),
                   Data(0x00)});
  EXPECT_EQ(Player.OutWrites(), expected);
}

TEST_F(LinkTest, PageProgramReportsTheChipsFailureBit) {
  Player.InjectProgramFailure(0, 77);
  EXPECT_EQ(Link.WriteFlashRam(0, 77, 528, std::vector<std::uint8_t>(528, 0)), 0xC3);
}

TEST_F(LinkTest, PageProgramThatNeverGetsReadyIsSentElevenTimes) {
  Player.SetReadyDelay(100000000);
  const std::uint8_t result = Link.WriteFlashRam(1, 5, 528, std::vector<std::uint8_t>(528, 0x11));
  EXPECT_EQ(result & ProgramReadyBit, 0);
  EXPECT_EQ(Operations(TFlashOpKind::PageProgram).size(), 11u);
  EXPECT_EQ(Operations(TFlashOpKind::ReadStatus).size(), 11u);
}

TEST(LinkProgramStatusTest, ReadyBitOfTheResultIsTheOutcomeOfTheWait) {
  struct Case {
    std::uint8_t ChipStatus;
    bool Ready;
    std::uint8_t Result;
  };
  for (const Case& c : {Case{0xC0, true, 0xC2}, Case{0xC3, true, 0xC3}, Case{0xFF, false, 0xFD},
                        Case{0x00, false, 0x00}}) {
    TScriptedPort port;
    port.Ready = c.Ready;
    for (int pass = 0; pass < 11; ++pass) port.Bytes.push_back(c.ChipStatus);
    test::TFakeClock clock;
    clock.MonotonicStep = 1s;
    TVoqLink link(port, clock);
    EXPECT_EQ(link.WriteFlashRam(0, 0, 528, std::vector<std::uint8_t>(528)), c.Result);
  }
}

TEST_F(LinkTest, TransfersRefuseBuffersSmallerThanTheyNeed) {
  std::vector<std::uint8_t> small(10);
  EXPECT_THROW(Link.ReadFlashRam(0, 0, 11, small), std::length_error);
  EXPECT_THROW(Link.WriteFlashRam(0, 0, 10, small), std::length_error);
  EXPECT_TRUE(Player.Accesses().empty());
}

}  // namespace
}  // namespace voq
