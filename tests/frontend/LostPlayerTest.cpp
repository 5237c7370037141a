// A player that goes away during list or get: whatever the unplugged port's
// lines float to and whenever the cable comes out, the command ends within a
// few seconds (on the fake clock) with one error line that says what
// happened, and get never prints "Completed".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "frontend/GetCommand.h"
#include "frontend/ListCommand.h"
#include "support/PlayerImageFixture.h"
#include "support/StringConsole.h"
#include "support/TempDir.h"

namespace voq {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The player's port, noting the fake clock's time at the first access after
// the cable came out.
class TCableWatch final : public TPortBackend {
 public:
  TCableWatch(sim::TVirtualPlayer& player, const test::TFakeClock& clock) : Player(player), Clock(clock) {}
  void Out(std::uint16_t port, std::uint8_t value) override {
    Note();
    Player.Out(port, value);
  }
  std::uint8_t In(std::uint16_t port) override {
    Note();
    return Player.In(port);
  }
  std::optional<std::chrono::nanoseconds> PulledAt;

 private:
  void Note() {
    if (!PulledAt && Player.Unplugged()) PulledAt = Clock.Now;
  }
  sim::TVirtualPlayer& Player;
  const test::TFakeClock& Clock;
};

constexpr std::uint8_t LinesHigh = sim::TVirtualPlayer::LinesHigh;
constexpr std::uint8_t LinesLow = sim::TVirtualPlayer::LinesLow;
// Busy low (it reads inverted), every other line high: the status word reads
// 0xFFFF, which passes as valid, and the ready bit is there at once.
constexpr std::uint8_t LinesMixed = 0xF8;

const char* const Silent = "because it stopped answering";
const char* const Gone = "because it went away (it no longer answers as it did)";

// The song: block 40 on chip 0, which the connection identifies, then ten
// pages of block 600 on chip 1, which nothing reads before the song does.
constexpr std::uint32_t SongSize = BlockSize + 5000;
constexpr std::uint32_t SongPages = PagesPerBlock + 10;

struct TLostCase {
  const char* Name;
  bool Get;  // get, or list
  std::uint8_t Lines;
  std::uint32_t PagesBefore;  // page transfers before the cable comes out
  std::string Message;        // what the error line says
  // When set, the cable comes out in the middle of the following transfer,
  // after this many status-port reads of it (power gone mid-page).
  std::optional<std::uint32_t> MidPageReads = std::nullopt;
};

void PrintTo(const TLostCase& c, std::ostream* out) { *out << c.Name; }

const std::string LoadFailed = "Could not read the filesystem information from the player ";
std::string PageFailed(int page, int block, const char* reason) {
  return "Song 0 was not copied completely: the player did not deliver page " + std::to_string(page) +
         " of block " + std::to_string(block) + " " + reason;
}
std::string EndFailed(const char* reason) {
  return "Song 0 was not copied completely: the player did not confirm the pages read last " + std::string(reason);
}

class TLostPlayerTest : public test::TPlayerImageFixture, public ::testing::WithParamInterface<TLostCase> {
 protected:
  test::TStringConsole Console;
  test::TStringConsole Errors;
  test::TTempDir Directory;
};

// The fake clock moves 1 ms per reading: a page read takes 3 ms, so the
// keep-alive polls at pages 0, 22, 44, 66 (song page 2), 88 (song page 24),
// 110 and 132 (page 4 of block 600).
TEST_P(TLostPlayerTest, EndsSoonWithOneLineNamingWhatHappened) {
  const TLostCase& c = GetParam();
  AddSong(0, SongSize, {40, 600});
  Publish();
  Player.SetUnpluggedLines(c.Lines);
  if (c.MidPageReads) {
    Player.UnplugDuring(c.PagesBefore + 1, *c.MidPageReads);
  } else {
    Player.UnplugAfter(c.PagesBefore);
  }
  TCableWatch port(Player, Clock);
  TVoqLink link(port, Clock);
  TPlayerPages pages(link);
  const std::string path = Directory / "song.mp3";

  std::string message;
  try {
    if (c.Get) {
      RunGetCommand(Console, Errors, pages, 0, path);
    } else {
      RunListCommand(Console, Errors, pages);
    }
    ADD_FAILURE() << "the lost player went unnoticed";
  } catch (const std::runtime_error& error) {
    message = error.what();
  }
  EXPECT_THAT(message, HasSubstr(c.Message));
  EXPECT_EQ(message.find('\n'), std::string::npos) << "one line on standard error";
  EXPECT_THAT(Console.Text, Not(HasSubstr("Completed")));
  EXPECT_THAT(Console.Text, Not(HasSubstr("Memory"))) << "nothing listed from a player that was gone";
  ASSERT_TRUE(port.PulledAt) << "the cable never came out";
  EXPECT_LE(Clock.Now - *port.PulledAt, 5s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TLostPlayerTest,
    ::testing::Values(
        // During the load: chip 0 no longer gives its identification.
        TLostCase{"ListDuringTheLoadLinesHigh", false, LinesHigh, 10, LoadFailed + Gone},
        TLostCase{"ListDuringTheLoadLinesLow", false, LinesLow, 10, LoadFailed + Gone},
        TLostCase{"ListDuringTheLoadLinesMixed", false, LinesMixed, 10, LoadFailed + Gone},
        TLostCase{"GetDuringTheLoadLinesHigh", true, LinesHigh, 10, LoadFailed + Gone},
        TLostCase{"GetDuringTheLoadLinesLow", true, LinesLow, 10, LoadFailed + Gone},
        // In the middle of the song, where a keep-alive poll is due: no valid
        // status word, or with the mix a status byte the player never gave.
        TLostCase{"GetMidSongLinesHigh", true, LinesHigh, 64 + 24, PageFailed(24, 40, Silent)},
        TLostCase{"GetMidSongLinesLow", true, LinesLow, 64 + 24, PageFailed(24, 40, Silent)},
        TLostCase{"GetMidSongLinesMixed", true, LinesMixed, 64 + 24, PageFailed(24, 40, Gone)},
        // Where no poll is due, the identification of chip 0 tells.
        TLostCase{"GetMidSongBetweenPollsLinesHigh", true, LinesHigh, 64 + 20, PageFailed(20, 40, Gone)},
        // At the first page of chip 1, whose identification nothing knew:
        // lines high deliver floating bytes until the next poll; lines low
        // never get ready, and the player is asked why.
        TLostCase{"GetAtANewChipLinesHigh", true, LinesHigh, 64 + 64, PageFailed(4, 600, Silent)},
        TLostCase{"GetAtANewChipLinesLow", true, LinesLow, 64 + 64, PageFailed(0, 600, Silent)},
        TLostCase{"GetAtANewChipLinesMixed", true, LinesMixed, 64 + 64, PageFailed(4, 600, Gone)},
        // After the song's last page: the last check before "Completed".
        TLostCase{"GetAfterTheLastPageLinesHigh", true, LinesHigh, 64 + SongPages, EndFailed(Silent)},
        TLostCase{"GetAfterTheLastPageLinesLow", true, LinesLow, 64 + SongPages, EndFailed(Silent)},
        TLostCase{"GetAfterTheLastPageLinesMixed", true, LinesMixed, 64 + SongPages, EndFailed(Gone)},
        // In the middle of a page's data (500 status reads into it): the
        // bytes after the cut are the floating lines; the next page's
        // identification, or the check after the song's last page, tells.
        TLostCase{"ListMidPageLinesHigh", false, LinesHigh, 10, LoadFailed + Gone, 500},
        TLostCase{"ListMidPageLinesLow", false, LinesLow, 10, LoadFailed + Gone, 500},
        TLostCase{"GetMidPageLinesHigh", true, LinesHigh, 64 + 20, PageFailed(21, 40, Gone), 500},
        TLostCase{"GetMidPageLinesLow", true, LinesLow, 64 + 20, PageFailed(21, 40, Gone), 500},
        TLostCase{"GetMidLastPageLinesHigh", true, LinesHigh, 64 + SongPages - 1, EndFailed(Silent), 500},
        TLostCase{"GetMidLastPageLinesLow", true, LinesLow, 64 + SongPages - 1, EndFailed(Silent), 500},
        TLostCase{"GetMidLastPageLinesMixed", true, LinesMixed, 64 + SongPages - 1, EndFailed(Gone), 500}),
    [](const ::testing::TestParamInfo<TLostCase>& param) { return std::string(param.param.Name); });

// A get that the player sees through to the end asks it once more, and
// that one exchange is all a healthy run adds.
TEST_F(TLostPlayerTest, AHealthyGetAsksThePlayerOnceMoreBeforeItCompletes) {
  const std::vector<std::uint8_t> song = AddSong(0, SongSize, {40, 600});
  Publish();
  const std::string path = Directory / "song.mp3";
  RunGetCommand(Console, Errors, LinkPages, 0, path);
  EXPECT_THAT(Console.Text, HasSubstr("Completed"));
  const auto ops = Player.Operations();
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back().Kind, sim::TFlashOpKind::StatusWord);
  EXPECT_TRUE(ops.back().Passed);
  EXPECT_EQ(ops[ops.size() - 2].Kind, sim::TFlashOpKind::PageRead) << "one exchange after the last page";
}

}  // namespace
}  // namespace voq
