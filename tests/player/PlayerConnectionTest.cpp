// The connection exchange before a command, on the virtual player: the
// exact exchanges of a player that answers ready, and the single status
// reading of one that does not.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "player/FilesystemLayout.h"
#include "player/PlayerConnection.h"
#include "sim/PlayerFixture.h"
#include "support/LogCapture.h"

namespace voq {
namespace {

using ::testing::ElementsAre;
using sim::TFlashOp;
using sim::TFlashOpKind;

class TPlayerConnectionTest : public sim::test::TPlayerTest {
 protected:
  // The check runs after each test on the fixture's own player; the players that a test makes for
  // itself are other objects.
  void TearDown() override { ExpectNoViolations(); }

  std::vector<TFlashOp> Operations() const {
    const auto operations = Player.Operations();
    return {operations.begin(), operations.end()};
  }
};

TEST_F(TPlayerConnectionTest, AReadyPlayerGivesItsStatusThenTheIdentificationsOfChipsFourAndZero) {
  test::TLogCapture log;
  ASSERT_TRUE(ConnectToPlayer(Link));

  const std::uint16_t id = sim::TVirtualPlayer::DefaultFlashId;
  // The order counts: a status reading comes before each identification, and chip 4 is asked
  // before chip 0. Fields not named here keep the defaults of TFlashOp.
  EXPECT_THAT(Operations(), ElementsAre(TFlashOp{.Kind = TFlashOpKind::StatusWord, .Value = 0x5F55, .Passed = true},
                                        TFlashOp{.Kind = TFlashOpKind::ReadId, .Chip = 4, .Bytes = 2, .Value = id},
                                        TFlashOp{.Kind = TFlashOpKind::StatusWord, .Value = 0x5F55, .Passed = true},
                                        TFlashOp{.Kind = TFlashOpKind::ReadId, .Chip = 0, .Bytes = 2, .Value = id}));
  EXPECT_THAT(log.Lines, ElementsAre("Connecting to player ...", "ReadStatusWord() = 5F55 (valid)",
                                     "ReadFlashId(04) = 5A C3", "ReadStatusWord() = 5F55 (valid)",
                                     "ReadFlashId(00) = 5A C3"));
  // The first status word was already valid, so no wait for another try was needed.
  EXPECT_TRUE(Clock.Sleeps.empty());

  // The answers of the connection are what later reads of both chips are
  // held against.
  EXPECT_EQ(Link.CheckFlashId(HandshakeChip), TLinkFault::None);
  // The mask flips the lowest bit of both bytes, so the new identification differs from the
  // recorded one in whichever byte is compared.
  Player.SetFlashId(HandshakeChip, static_cast<std::uint16_t>(id ^ 0x0101));
  Player.SetFlashId(FilesystemChip, static_cast<std::uint16_t>(id ^ 0x0101));
  EXPECT_EQ(Link.CheckFlashId(HandshakeChip), TLinkFault::Changed);
  EXPECT_EQ(Link.CheckFlashId(FilesystemChip), TLinkFault::Changed);
}

TEST_F(TPlayerConnectionTest, APlayerThatIsNotReadyIsAskedForNothingMore) {
  struct Case {
    const char* Name;
    void (*Setup)(sim::TVirtualPlayer&);
    std::size_t StatusReadings;  // eleven when no valid word comes
  };
  // The cases part two kinds of failure. Without a valid word the reading is tried eleven times; a
  // valid word with a status byte other than ready, such as 0x54, settles the matter at the first
  // reading.
  const Case cases[] = {
      {"switched off", [](sim::TVirtualPlayer& player) { player.SetPoweredOn(false); }, 11},
      {"another status byte", [](sim::TVirtualPlayer& player) { player.SetStatusByte(0x54); }, 1},
      {"cable out, lines high",
       [](sim::TVirtualPlayer& player) {
         player.SetUnpluggedLines(sim::TVirtualPlayer::LinesHigh);
         player.UnplugAfter(0);
       },
       11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets its own flash, player, clock and link, so operations and sleeps count from
    // zero and an unplugged player does not carry over into the next case.
    sim::TFlashChips flash(FittedChips);
    sim::TVirtualPlayer player(flash);
    test::TFakeClock clock;
    TVoqLink link(player, clock);
    c.Setup(player);
    test::TLogCapture log;

    EXPECT_FALSE(ConnectToPlayer(link));
    // Each status word is traced between the two lines of the connection.
    std::erase_if(log.Lines, [](const std::string& line) { return line.starts_with("ReadStatusWord() = "); });
    EXPECT_THAT(log.Lines, ElementsAre("Connecting to player ...", std::string(NoPlayerLine)));
    const auto operations = player.Operations();
    for (const TFlashOp& op : operations) EXPECT_EQ(op.Kind, TFlashOpKind::StatusWord);
    // The recorded readings are counted only for a player that still answers. For the others the
    // number of tries shows in the sleeps below.
    if (player.Answering()) {
      EXPECT_EQ(operations.size(), c.StatusReadings);
    }
    // One sleep goes with each of the eleven tries without a valid word; a player that answers
    // with another status byte is given up without any sleep.
    EXPECT_EQ(clock.Sleeps.size(), c.StatusReadings == 11 ? 11u : 0u);
  }
}

}  // namespace
}  // namespace voq
