// info on virtual players: the port, the status byte, each chip's
// identification decoded, the song table and where the chips that answer and
// those the table uses differ; a player that does not answer, or not as a
// ready one; and nothing read but the filesystem information.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/CommandLine.h"
#include "frontend/InfoCommand.h"
#include "link/RunPorts.h"
#include "player/Filesystem.h"
#include "player/PlayerChips.h"
#include "player/PlayerConnection.h"
#include "sim/FlashChips.h"
#include "sim/PlayerImage.h"
#include "sim/VirtualPlayer.h"
#include "support/FakeClock.h"
#include "support/PlayerImageFixture.h"
#include "support/StringConsole.h"

namespace voq {
namespace {

// The run's own port, and no other looked at (a port was named).
class TNamedPortSurvey final : public TPortSurvey {
 public:
  std::string PortInUse() const override { return "0xE010 (/dev/parport1), through its ppdev device"; }
  TPortFacts PortFacts() const override { return {0xE010, "/dev/parport1", false}; }
  bool LooksAtOtherPorts() const override { return false; }
  const std::vector<TOtherPort>& OtherPorts() const override { return None; }
  void LookAt(std::size_t, const std::function<void(TVoqLink&)>&) override {
    throw std::logic_error("no other port is looked at");
  }

 private:
  std::vector<TOtherPort> None;
};

// A player with chipsPresent chips fitted, and a song table of its own.
class InfoCommandTest : public testing::Test {
 protected:
  explicit InfoCommandTest(std::uint8_t chipsPresent = 4) : Flash(chipsPresent) {}

  // Puts a song of size bytes in slot on the chain given (no page of it is
  // stored: info reads none).
  void AddSong(std::int32_t slot, std::uint32_t size, const std::vector<std::int32_t>& chain) {
    test::PlaceSong(Info, slot, size, chain);
  }

  int Run(TPortSurvey* survey = nullptr) {
    sim::StoreFilesystemInfo(Flash, Info);
    return RunInfoCommand(Console, Errors, [this]() -> TVoqLink& { return Link; }, survey);
  }

  std::vector<test::TPageRef> PagesRead() const {
    std::vector<test::TPageRef> pages;
    for (const sim::TFlashOp& op : Player.Operations()) {
      if (op.Kind == sim::TFlashOpKind::PageRead) pages.push_back({op.Chip, op.Page});
    }
    return pages;
  }

  sim::TFlashChips Flash;
  sim::TVirtualPlayer Player{Flash};
  test::TFakeClock Clock;
  TVoqLink Link{Player, Clock};
  TFilesystemInfo Info = sim::EmptyFilesystem(4);
  test::TStringConsole Console;
  test::TStringConsole Errors;
};

const std::string NoChip = ": FF FF: no chip\n";

TEST_F(InfoCommandTest, ShowsThePortThePlayerItsChipsDecodedAndItsSongTableReadingNoSongPage) {
  Player.SetFlashId(0, 0xEC73);
  Player.SetFlashId(1, 0x9873);
  Player.SetFlashId(2, 0xAD75);
  // Chip 3 keeps the model's own code, which no table lists.
  AddSong(0, 1000, {1});
  AddSong(5, 40000, {1100, 1101});  // blocks 1024 to 1535 lie on chip 2
  TNamedPortSurvey survey;
  EXPECT_EQ(Run(&survey), StatusSuccess);
  // 2047 blocks of 33 kb on four chips (block 0 holds the table), three of them in use.
  EXPECT_EQ(Console.Text,
            "Port: 0xE010 (/dev/parport1), through its ppdev device\n"
            "Player: answers, status byte 0x55\n"
            "Chip 0: EC 73: Samsung, 16 MiB, 3.3 V\n"
            "Chip 1: 98 73: Toshiba, 16 MiB, 3.3 V\n"
            "Chip 2: AD 75: Hynix, 32 MiB, 3.3 V\n"
            "Chip 3: 5A C3: unknown maker, unknown device\n"
            "Chip 4" + NoChip + "Chip 5" + NoChip + "Chip 6" + NoChip + "Chip 7" + NoChip +
            "Downloading filesystem information ...\n"
            "Memory free/total: 67452/67551 kb\n"
            "Songs: 2\n"
            "Song table: blocks on chips 0 to 3; songs on chips 0 and 2\n");
  EXPECT_EQ(Errors.Text, "");
  // The filesystem information, once, and no song page.
  EXPECT_EQ(PagesRead(), test::InfoPages());
  // Each chip place asked twice before the table is read.
  int identifications = 0;
  for (const sim::TFlashOp& op : Player.Operations()) {
    if (op.Kind == sim::TFlashOpKind::PageRead) break;
    identifications += op.Kind == sim::TFlashOpKind::ReadId;
  }
  // The handshake's two, two a chip, then the one before the first page.
  EXPECT_EQ(identifications, 2 + 2 * ChipCount + 1);
  EXPECT_EQ(Player.ViolationCount(), 0u);
}

// The table and the chips that answer disagree: blocks on chips that do not
// answer (and the songs lost with them), chips that answer without a block.
TEST_F(InfoCommandTest, AMismatchBetweenTheChipsThatAnswerAndTheTableIsPointedOut) {
  struct TCase {
    const char* Name;
    std::uint8_t Fitted;
    std::uint8_t TableChips;
    std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>> Songs;  // slot, chain
    std::string Table;  // from "Song table:" on
  };
  const std::vector<TCase> cases = {
      {"SongsOnChipsThatDoNotAnswer", 4, 8, {{3, {2600}}, {7, {1, 3100}}, {9, {2}}},
       "Song table: blocks on chips 0 to 7; songs on chips 0, 5 and 6\n"
       "Mismatch: the song table has blocks on chips 4 to 7, which do not answer: the songs of slots 3 and 7"
       " cannot be read\n"},
      {"NoSongOnTheChipThatDoesNotAnswer", 7, 8, {{0, {1}}},
       "Song table: blocks on chips 0 to 7; songs on chip 0\n"
       "Mismatch: the song table has blocks on chip 7, which does not answer\n"},
      {"ChipsThatAnswerWithoutABlock", 8, 2, {},
       "Song table: blocks on chips 0 and 1; songs on no chip\n"
       "Mismatch: chips 2 to 7 answer, but the song table has no block on them\n"},
      {"OneChipThatAnswersWithoutABlock", 3, 2, {{1, {600}}},
       "Song table: blocks on chips 0 and 1; songs on chip 1\n"
       "Mismatch: chip 2 answers, but the song table has no block on it\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    sim::TFlashChips flash(c.Fitted);
    sim::TVirtualPlayer player(flash);
    test::TFakeClock clock;
    TVoqLink link(player, clock);
    Info = sim::EmptyFilesystem(c.TableChips);
    for (const auto& [slot, chain] : c.Songs) AddSong(slot, static_cast<std::uint32_t>(chain.size()) * BlockSize, chain);
    sim::StoreFilesystemInfo(flash, Info);
    test::TStringConsole console;
    EXPECT_EQ(RunInfoCommand(console, Errors, [&]() -> TVoqLink& { return link; }, nullptr), StatusSuccess);
    const std::size_t table = console.Text.find("Song table:");
    ASSERT_NE(table, std::string::npos) << console.Text;
    EXPECT_EQ(console.Text.substr(table), c.Table);
    EXPECT_EQ(player.ViolationCount(), 0u);
  }
}

// Without a ready player, info shows what answered and ends as every command
// does, with the line of a player that does not answer (without the hint to
// info), status 1; the song table is not read.
TEST_F(InfoCommandTest, APlayerThatDoesNotAnswerAsAReadyOneEndsWithTheLineOfToday) {
  struct TCase {
    const char* Name;
    std::function<void(sim::TVirtualPlayer&)> Setup;
    std::string Player;
  };
  const std::vector<TCase> cases = {
      {"SwitchedOff", [](sim::TVirtualPlayer& player) { player.SetPoweredOn(false); },
       "Player: no answer (no valid status word in 11 attempts)\n"},
      {"NotReady", [](sim::TVirtualPlayer& player) { player.SetStatusByte(0x12); },
       "Player: answers with the status byte 0x12, where a ready player answers 0x55\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    sim::TFlashChips flash;
    sim::TVirtualPlayer player(flash);
    c.Setup(player);
    test::TFakeClock clock;
    TVoqLink link(player, clock);
    test::TStringConsole console;
    test::TStringConsole errors;
    TNamedPortSurvey survey;
    EXPECT_EQ(RunInfoCommand(console, errors, [&]() -> TVoqLink& { return link; }, &survey), StatusFailure);
    EXPECT_EQ(console.Text, "Port: 0xE010 (/dev/parport1), through its ppdev device\n" + c.Player);
    EXPECT_EQ(errors.Text, std::string(NoPlayerLine) + "\n");
    EXPECT_EQ(player.PageReads(), 0u);
  }
}

// A damaged table is shown as far as it goes, and named at the end.
TEST_F(InfoCommandTest, ADamagedSongTableIsShownThenNamed) {
  AddSong(2, 3 * BlockSize, {5, 6});
  Info.Blocks[5].Successor = 5000;  // block 6 leads out of the table
  Info.FreeListHead = 6;            // and the free chain starts on a block in use
  try {
    Run();
    FAIL() << "the damage went unnoticed";
  } catch (const TFilesystemError& error) {
    EXPECT_STREQ(error.what(),
                 "Damaged filesystem information: the chain of free blocks leads to block 5000; the chain of"
                 " blocks of slot 2 leads to block 5000");
  }
  EXPECT_NE(Console.Text.find("Memory free/total: ?/67551 kb\nSongs: 1\n"
                              "Song table: blocks on chips 0 to 3; songs on chip 0\n"),
            std::string::npos)
      << Console.Text;
}

// Identifications as the NAND-flash tables of the time decode them.
TEST(FlashIdentification, MakerAndSizeDecodedAnUnknownCodeNamedSo) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {0xEC73, "Samsung, 16 MiB, 3.3 V"},
      {0x9833, "Toshiba, 16 MiB, 1.8 V"},
      {0x2075, "STMicroelectronics, 32 MiB, 3.3 V"},
      {0x01E6, "AMD/Spansion, 8 MiB, 3.3 V"},
      {0xAD39, "Hynix, 8 MiB (or 128 MiB), 1.8 V"},
      {0x896B, "Intel, 4 MiB, 5 V"},
      {0xEC71, "Samsung, 256 MiB, 3.3 V"},
      {0xEC99, "Samsung, unknown device"},
      {0x5A79, "unknown maker, 128 MiB, 3.3 V"},
      {0x5AC3, "unknown maker, unknown device"},
  };
  for (const auto& [id, text] : cases) {
    SCOPED_TRACE(FlashIdBytes(id));
    EXPECT_EQ(DescribeFlashId(id), text);
  }
  EXPECT_EQ(FlashIdBytes(0x0A73), "0A 73");
}

TEST(FlashIdentification, ChipListsRunTogether) {
  const std::pair<unsigned, const char*> cases[] = {
      {0b00000001, "chip 0"},           {0b10000000, "chip 7"},
      {0b00000011, "chips 0 and 1"},    {0b00000111, "chips 0 to 2"},
      {0b11111111, "chips 0 to 7"},     {0b10101111, "chips 0 to 3, 5 and 7"},
      {0b01100101, "chips 0, 2, 5 and 6"},
  };
  for (const auto& [bits, text] : cases) EXPECT_EQ(ChipListText(TChipSet(bits)), text);
}

}  // namespace
}  // namespace voq
