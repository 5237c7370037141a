// The faults the virtual player can play: switched off, a slow ready line, a
// cable pulled after some page transfers with the port's lines floating high,
// low or mixed, a dip in the power mid-page, a page whose programming fails,
// chips that are not fitted, a flaky cable that garbles nibbles, a page
// never ready, a worn byte and a chip place that does not answer.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "PlayerFixture.h"

namespace voq::sim::test {
namespace {

constexpr std::uint8_t ReadyResult = voq::ProgramReadyBit;

bool AllBytesAre(std::span<const std::uint8_t> bytes, std::uint8_t value) {
  return std::all_of(bytes.begin(), bytes.end(), [value](auto b) { return b == value; });
}

using TPowerTest = TPlayerTest;

TEST_F(TPowerTest, SwitchedOffPlayerAnswersNothing) {
  Flash.Store(0, 3, Pattern(1));
  Player.SetPoweredOn(false);

  EXPECT_EQ(Link.ReadPlayerStatus() & voq::StatusInvalidFlag, voq::StatusInvalidFlag);
  EXPECT_EQ(Clock.Sleeps.size(), static_cast<std::size_t>(voq::StatusAttempts));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(Player.In(StatusPort) & 0xF8, 0) << "only noise on bits 0-2";

  std::array<std::uint8_t, PageBytes> buffer;
  buffer.fill(0xA5);
  EXPECT_FALSE(Link.ReadFlashRam(0, 3, voq::FlashPageSize, buffer));
  EXPECT_TRUE(AllBytesAre(buffer, 0xA5));
  EXPECT_EQ(Link.WriteFlashRam(0, 3, 528, Pattern(99)) & ReadyResult, 0);
  EXPECT_EQ(Flash.Page(0, 3), Pattern(1));
  EXPECT_TRUE(Player.Operations().empty());
  EXPECT_EQ(Player.PageReads() + Player.PagePrograms(), 0u);

  Player.SetPoweredOn(true);
  EXPECT_EQ(Link.ReadPlayerStatus(), voq::PlayerReadyStatus);
  ExpectNoViolations();
}

TEST_F(TPowerTest, SwitchingOnResetsAnExchangeCutOffMidway) {
  Raw.EnableChip(0);
  Raw.Command(proto::FlashCmdRead);
  Player.SetPoweredOn(false);
  Player.SetPoweredOn(true);
  // No chip is enabled after power-up: a flash command now is a fault.
  Raw.Command(proto::FlashCmdRead);
  ASSERT_EQ(Player.Violations().size(), 1u);
  EXPECT_NE(Player.Violations()[0].What.find("no chip enabled"), std::string::npos);
}

// Raw transfers, so that every status-port read is the test's own.
class TReadyDelayTest : public TPlayerTest, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  // Status reads until the ready line shows, the showing one included.
  int ReadsUntilReady() {
    for (int reads = 1; reads <= 100000; ++reads) {
      if (Raw.Ready()) return reads;
    }
    return -1;
  }
};

TEST_P(TReadyDelayTest, PageLoadHoldsTheReadyLineForTheDelay) {
  Player.SetReadyDelay(GetParam());
  Flash.Store(1, 300, Pattern(7));
  Raw.EnableChip(1);
  Raw.Command(proto::FlashCmdRead);
  Raw.PageAddress(300);
  Raw.Select(proto::FlashReadReg);
  EXPECT_EQ(ReadsUntilReady(), static_cast<int>(GetParam()) + 1);
  EXPECT_EQ(Raw.Read(), Pattern(7)[0]);
  ExpectNoViolations();
}

TEST_P(TReadyDelayTest, ProgramHoldsTheReadyLineForTheDelay) {
  Player.SetReadyDelay(GetParam());
  Raw.EnableChip(2);
  Raw.Command(proto::FlashCmdDataInput);
  Raw.PageAddress(5);
  Raw.Select(proto::FlashWriteReg);
  for (const std::uint8_t byte : Pattern(8)) Raw.Write(byte);
  Raw.Command(proto::FlashCmdProgram);
  EXPECT_EQ(ReadsUntilReady(), static_cast<int>(GetParam()) + 1);
  Raw.Write(proto::FlashCmdReadStatus);
  EXPECT_EQ(Raw.Read(proto::FlashReadReg), TVirtualPlayer::ChipStatusPass);
  EXPECT_EQ(Flash.Page(2, 5), Pattern(8));
  ExpectNoViolations();
}

INSTANTIATE_TEST_SUITE_P(Delays, TReadyDelayTest, ::testing::Values(0u, 1u, 7u, 2500u));

using TSlowChipTest = TPlayerTest;

TEST_F(TSlowChipTest, LinkWaitsOutADelayWithinTheTimeLimitAndTimesOutBeyond) {
  Flash.Store(0, 9, Pattern(4));
  TPage buffer{};
  Player.SetReadyDelay(1000);
  EXPECT_TRUE(Link.ReadFlashRam(0, 9, voq::FlashPageSize, buffer));
  EXPECT_EQ(buffer, Pattern(4));
  EXPECT_EQ(Link.WriteFlashRam(0, 10, 528, Pattern(5)), TVirtualPlayer::ChipStatusPass | ReadyResult);

  Player.SetReadyDelay(5000);  // longer than the link's three seconds
  buffer.fill(0);
  EXPECT_FALSE(Link.ReadFlashRam(0, 9, voq::FlashPageSize, buffer));
  EXPECT_TRUE(AllBytesAre(buffer, 0));
  // Every one of the eleven passes sees a busy chip.
  Player.ClearOperations();
  EXPECT_EQ(Link.WriteFlashRam(0, 11, 528, Pattern(6)), TVirtualPlayer::ChipStatusBusy);
  EXPECT_EQ(Player.PagePrograms(), static_cast<std::uint64_t>(voq::StatusAttempts));
  ExpectNoViolations();
}

using TUnplugTest = TPlayerTest;

TEST_F(TUnplugTest, CableComesOutAsTheLastTransferEndsAndThePlayerFallsSilent) {
  Flash.Store(3, 1, Pattern(2));
  TPage buffer{};
  Player.UnplugAfter(2);
  EXPECT_TRUE(Link.ReadFlashRam(3, 1, voq::FlashPageSize, buffer));
  EXPECT_FALSE(Player.Unplugged());
  EXPECT_EQ(Link.WriteFlashRam(3, 2, 528, Pattern(3)) & ReadyResult, ReadyResult);
  EXPECT_TRUE(Player.Unplugged()) << "out when the second transfer's chip was deselected";

  // The lines are low: never ready, every nibble 8.
  buffer.fill(0x11);
  EXPECT_FALSE(Link.ReadFlashRam(3, 1, voq::FlashPageSize, buffer));
  EXPECT_TRUE(AllBytesAre(buffer, 0x11));
  EXPECT_EQ(Link.ReadPlayerStatus() & voq::StatusInvalidFlag, voq::StatusInvalidFlag);
  EXPECT_EQ(Link.ReadFlashId(3), 0x8888);
  EXPECT_EQ(Player.PageReads(), 1u);
  EXPECT_EQ(Player.PagePrograms(), 1u);

  Player.Replug();
  EXPECT_EQ(Link.ReadPlayerStatus(), voq::PlayerReadyStatus);
  EXPECT_TRUE(Link.ReadFlashRam(3, 1, voq::FlashPageSize, buffer));
  ExpectNoViolations();
}

// Whatever the lines of the unplugged port float to, the status register
// reads the same on every read, and the link's exchanges read nibbles of
// bits 4-7 only.
TEST_F(TUnplugTest, UnpluggedPortReadsItsFloatingLines) {
  struct Case {
    const char* Name;
    std::uint8_t Lines;
    std::uint16_t Status;  // ReadPlayerStatus
    std::uint16_t Id;
    bool Ready;
  };
  const Case cases[] = {
      {"lines high", TVirtualPlayer::LinesHigh, voq::StatusInvalidFlag | 0x77, 0x7777, true},
      {"lines low", TVirtualPlayer::LinesLow, voq::StatusInvalidFlag | 0x88, 0x8888, false},
      // Busy low (read inverted), the other lines high: a status word that
      // passes as valid.
      {"a mix, ready", 0xF8, 0x00FF, 0xFFFF, true},
      {"a mix, not ready", 0x30, voq::StatusInvalidFlag | 0x33, 0x3333, false},
  };
  Flash.Store(2, 5, Pattern(7));
  for (const Case& c : cases) {
    Player.Replug();
    Player.SetUnpluggedLines(c.Lines);
    EXPECT_EQ(Player.UnpluggedLines(), c.Lines);
    Player.UnplugAfter(0);
    ASSERT_TRUE(Player.Unplugged()) << c.Name;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(Player.In(StatusPort), c.Lines) << c.Name;
    EXPECT_EQ(Link.ReadPlayerStatus(), c.Status) << c.Name;
    EXPECT_EQ(Link.ReadFlashId(2), c.Id) << c.Name;
    TPage buffer{};
    EXPECT_EQ(Link.ReadFlashRam(2, 5, voq::FlashPageSize, buffer), c.Ready) << c.Name;
    if (c.Ready) {
      EXPECT_TRUE(AllBytesAre(buffer, static_cast<std::uint8_t>(c.Id))) << c.Name;
    }
    EXPECT_EQ(Player.PageReads(), 0u) << c.Name;
  }
  Player.Replug();
  TPage buffer{};
  EXPECT_TRUE(Link.ReadFlashRam(2, 5, voq::FlashPageSize, buffer));
  EXPECT_EQ(buffer, Pattern(7));
  ExpectNoViolations();
}

// A dip in the power in the middle of a page: the controller starts afresh,
// so the rest of the page's data strobes find no register selected and the
// bytes after the dip are wrong; the page read itself ends as usual, the
// player answers at once, and nothing of it counts against the program.
TEST_F(TUnplugTest, APowerDipInAPageGarblesItsRestAndThePlayerComesBackAfresh) {
  Flash.Store(1, 9, Pattern(4));
  Player.UnplugDuring(1, 300);
  Player.ReplugAfter(40);
  TPage buffer{};
  EXPECT_TRUE(Link.ReadFlashRam(1, 9, voq::FlashPageSize, buffer));
  EXPECT_FALSE(Player.Unplugged()) << "back within the page";
  const auto firstWrong = std::mismatch(buffer.begin(), buffer.end(), Pattern(4).begin()).first;
  ASSERT_NE(firstWrong, buffer.end()) << "the dip went unnoticed in the bytes";
  EXPECT_GT(firstWrong - buffer.begin(), 100) << "the bytes before the dip are right";
  EXPECT_EQ(Link.ReadPlayerStatus(), voq::PlayerReadyStatus);
  EXPECT_TRUE(Link.ReadFlashRam(1, 9, voq::FlashPageSize, buffer));
  EXPECT_EQ(buffer, Pattern(4)) << "the next read is whole";
  ExpectNoViolations();

  // Only once: the cable that comes out next stays out.
  Player.UnplugAfter(0);
  for (int i = 0; i < 100; ++i) Player.In(StatusPort);
  EXPECT_TRUE(Player.Unplugged());
}

TEST_F(TUnplugTest, ProgramThatMeetsThePulledCableChangesNothing) {
  Player.UnplugAfter(0);
  EXPECT_EQ(Link.WriteFlashRam(0, 0, 528, Pattern(1)) & ReadyResult, 0);
  EXPECT_TRUE(AllBytesAre(Flash.Page(0, 0), 0xFF));
  EXPECT_EQ(Player.PagePrograms(), 0u);
  ExpectNoViolations();
}

using TProgramFailureTest = TPlayerTest;

TEST_F(TProgramFailureTest, InjectedFailureIsReportedAndLeavesThePage) {
  Flash.Store(1, 77, Pattern(10));
  Player.InjectProgramFailure(1, 77);
  EXPECT_EQ(Link.WriteFlashRam(1, 77, 528, Pattern(11)), TVirtualPlayer::ChipStatusFailed | ReadyResult);
  EXPECT_EQ(Flash.Page(1, 77), Pattern(10));
  const TFlashOp program{.Kind = TFlashOpKind::PageProgram, .Chip = 1, .Page = 77, .Passed = false};
  EXPECT_EQ(Player.Operations()[0], program);
  EXPECT_EQ(Player.Operations()[1].Value, TVirtualPlayer::ChipStatusFailed);

  // Only that page fails, and only while the failure is injected.
  EXPECT_EQ(Link.WriteFlashRam(1, 78, 528, Pattern(11)), TVirtualPlayer::ChipStatusPass | ReadyResult);
  EXPECT_EQ(Link.WriteFlashRam(2, 77, 528, Pattern(11)), TVirtualPlayer::ChipStatusPass | ReadyResult);
  Player.ClearProgramFailures();
  EXPECT_EQ(Link.WriteFlashRam(1, 77, 528, Pattern(11)), TVirtualPlayer::ChipStatusPass | ReadyResult);
  ExpectNoViolations();
}

using TMissingChipTest = TPlayerTest;

TEST_F(TMissingChipTest, MissingChipNeverGetsReady) {
  TPage buffer{};
  EXPECT_FALSE(Link.ReadFlashRam(MissingChip, 0, voq::FlashPageSize, buffer));
  // Eleven passes, and the floating status byte with the ready bit cleared.
  EXPECT_EQ(Link.WriteFlashRam(MissingChip, 0, 528, Pattern(1)), 0xFD);
  EXPECT_TRUE(AllBytesAre(Flash.Page(MissingChip, 0), 0xFF));
  EXPECT_EQ(Player.PagePrograms(), static_cast<std::uint64_t>(voq::StatusAttempts));
  ExpectNoViolations();
}

using TFailingFlashTest = TPlayerTest;

// A page never ready fails at every read, its neighbours and the other chips
// read as ever, and a program of it is kept busy too; the chip answers again
// with the next page.
TEST_F(TFailingFlashTest, APageNeverReadyFailsEveryReadAndNoOther) {
  Flash.Store(2, 100, Pattern(1));
  Flash.Store(2, 101, Pattern(2));
  Player.SetNeverReady(2, 100);
  TPage buffer{};
  for (int attempt = 0; attempt < 3; ++attempt) {
    buffer.fill(0xA5);
    EXPECT_FALSE(Link.ReadFlashRam(2, 100, voq::FlashPageSize, buffer)) << attempt;
    EXPECT_TRUE(AllBytesAre(buffer, 0xA5));
  }
  EXPECT_TRUE(Link.ReadFlashRam(2, 101, voq::FlashPageSize, buffer));
  EXPECT_EQ(buffer, Pattern(2));
  EXPECT_TRUE(Link.ReadFlashRam(3, 100, voq::FlashPageSize, buffer));
  EXPECT_EQ(Flash.Page(2, 100), Pattern(1)) << "the flash keeps the page";
  EXPECT_THROW(Player.SetNeverReady(0, PagesPerChip), std::out_of_range);
  ExpectNoViolations();
}

// A worn byte reads the same wrong value every time (one bit off, so two
// reads agree on it), wherever it lies in the page; the flash keeps the true
// byte, and the page's other bytes read right.
TEST_F(TFailingFlashTest, AWornByteReadsTheSameWrongValueEveryTime) {
  Flash.Store(1, 7, Pattern(3));
  for (const std::uint16_t byte : {std::uint16_t{0}, std::uint16_t{4}, std::uint16_t{527}}) Player.SetWornByte(1, 7, byte);
  Player.SetWornByte(1, 7, 4);  // given twice: still one bit wrong
  TPage first{}, second{};
  ASSERT_TRUE(Link.ReadFlashRam(1, 7, voq::FlashPageSize, first));
  ASSERT_TRUE(Link.ReadFlashRam(1, 7, voq::FlashPageSize, second));
  EXPECT_EQ(first, second);
  TPage expected = Pattern(3);
  for (const std::uint16_t byte : {std::uint16_t{0}, std::uint16_t{4}, std::uint16_t{527}}) expected[byte] ^= TVirtualPlayer::WornBit;
  EXPECT_EQ(first, expected);
  EXPECT_EQ(Flash.Page(1, 7), Pattern(3));
  TPage other{};
  ASSERT_TRUE(Link.ReadFlashRam(1, 8, voq::FlashPageSize, other));
  EXPECT_TRUE(AllBytesAre(other, 0xFF));
  EXPECT_THROW(Player.SetWornByte(1, 7, PageBytes), std::out_of_range);
  ExpectNoViolations();
}

// A silent chip place answers as a place with no chip (FF FF, never ready,
// its pages left as they are) though it holds its pages; once it answers
// again, they read as stored.
TEST_F(TFailingFlashTest, ASilentChipAnswersAsNoChipUntilItSpeaksAgain) {
  Flash.Store(1, 5, Pattern(9));
  Player.SetFlashId(1, 0xEC73);
  Player.SetSilentChip(1);
  EXPECT_EQ(Link.ReadFlashId(1), NoChipId);
  EXPECT_EQ(Link.ReadFlashId(0), TVirtualPlayer::DefaultFlashId);
  TPage buffer{};
  EXPECT_FALSE(Link.ReadFlashRam(1, 5, voq::FlashPageSize, buffer));
  EXPECT_EQ(Link.WriteFlashRam(1, 6, 528, Pattern(1)), 0xFD);
  EXPECT_TRUE(AllBytesAre(Flash.Page(1, 6), 0xFF));

  Player.SetSilentChip(1, false);
  EXPECT_EQ(Link.ReadFlashId(1), 0xEC73);
  ASSERT_TRUE(Link.ReadFlashRam(1, 5, voq::FlashPageSize, buffer));
  EXPECT_EQ(buffer, Pattern(9));
  ExpectNoViolations();
}

class TFlakyCableTest : public TPlayerTest {
 protected:
  static constexpr std::uint16_t Pages = 40;

  void SetUp() override {
    for (std::uint16_t page = 0; page < Pages; ++page) Flash.Store(1, page, Pattern(static_cast<std::uint8_t>(page)));
  }

  // The pages as the link reads them, one after another.
  std::vector<TPage> ReadAll(TVoqLink& link) {
    std::vector<TPage> pages(Pages);
    for (std::uint16_t page = 0; page < Pages; ++page) {
      EXPECT_TRUE(link.ReadFlashRam(1, page, voq::FlashPageSize, pages[page]));
    }
    return pages;
  }
};

// The bytes that arrive wrong differ from the stored ones in one nibble
// each, as many as the player counts, about as many as the rate says; the
// flash keeps its bytes, and the status and identification exchanges are
// untouched unless asked for.
TEST_F(TFlakyCableTest, GarblesOneNibbleOfSomeBytesOfPageData) {
  constexpr double Rate = 0.05;
  Player.SetFlakyCable(Rate, 7);
  const std::vector<TPage> pages = ReadAll(Link);
  std::uint64_t wrong = 0;
  for (std::uint16_t page = 0; page < Pages; ++page) {
    const TPage stored = Pattern(static_cast<std::uint8_t>(page));
    EXPECT_EQ(Flash.Page(1, page), stored);
    for (std::size_t i = 0; i < PageBytes; ++i) {
      const auto difference = static_cast<std::uint8_t>(pages[page][i] ^ stored[i]);
      if (difference == 0) continue;
      ++wrong;
      EXPECT_TRUE((difference & 0x0F) == 0 || (difference & 0xF0) == 0) << "page " << page << " byte " << i;
    }
  }
  EXPECT_EQ(wrong, Player.GarbledBytes());
  // Five standard deviations either side of the expected count.
  const double bytes = double{Pages} * PageBytes;
  const double spread = 5 * std::sqrt(bytes * Rate * (1 - Rate));
  EXPECT_GT(static_cast<double>(wrong), bytes * Rate - spread);
  EXPECT_LT(static_cast<double>(wrong), bytes * Rate + spread);

  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(Link.ReadPlayerStatus(), voq::PlayerReadyStatus);
    EXPECT_EQ(Link.ReadFlashId(1), TVirtualPlayer::DefaultFlashId);
  }
  EXPECT_EQ(wrong, Player.GarbledBytes());
  ExpectNoViolations();
}

// With the same seed and the same traffic the same bytes go wrong; another
// seed garbles others; a rate of 0 mends the cable.
TEST_F(TFlakyCableTest, FollowsFromTheSeedAlone) {
  const auto readWith = [this](double rate, std::uint64_t seed) {
    TFlashChips flash(FittedChips);
    for (std::uint16_t page = 0; page < Pages; ++page) flash.Store(1, page, Flash.Page(1, page));
    TVirtualPlayer player(flash);
    player.SetFlakyCable(rate, seed);
    TVoqLink link(player, Clock);
    return ReadAll(link);
  };
  const std::vector<TPage> clean = readWith(0.0, 3);
  EXPECT_NE(readWith(0.01, 0), clean) << "seed 0 is a seed like any other";
  EXPECT_EQ(readWith(0.01, 3), readWith(0.01, 3));
  EXPECT_NE(readWith(0.01, 3), readWith(0.01, 4));
  for (std::uint16_t page = 0; page < Pages; ++page) EXPECT_EQ(clean[page], Flash.Page(1, page));

  for (const double refused : {-0.1, 1.5, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(Player.SetFlakyCable(refused, 1), std::invalid_argument) << refused;
  }
}

// Switched on for the exchanges too, the status word and the identification
// bytes go wrong now and then: a status byte the player never gave, a high
// byte that makes the word invalid, another identification.
TEST_F(TFlakyCableTest, GarblesTheExchangesWhenAskedTo) {
  Player.SetFlakyCable(0.05, 11, true);
  int otherStatus = 0;
  int invalidWords = 0;
  int otherIds = 0;
  for (int i = 0; i < 400; ++i) {
    const std::uint16_t word = Link.ReadStatusWord();
    if ((word & voq::StatusValidMask) != voq::StatusValidMask) ++invalidWords;
    if ((word & 0xFF) != TVirtualPlayer::DefaultStatusByte) ++otherStatus;
    if (Link.ReadFlashId(2) != TVirtualPlayer::DefaultFlashId) ++otherIds;
  }
  EXPECT_GT(otherStatus, 0);
  EXPECT_GT(invalidWords, 0);
  EXPECT_GT(otherIds, 0);
  ExpectNoViolations();
}

}  // namespace
}  // namespace voq::sim::test
