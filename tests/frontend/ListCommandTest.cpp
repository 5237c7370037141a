// The list command on images served by the virtual player: the exact
// listing, the exact flash traffic, and what damaged or missing filesystem
// information does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frontend/CommandLine.h"
#include "frontend/JsonReport.h"
#include "frontend/ListCommand.h"
#include "link/DeviceLink.h"
#include "player/Filesystem.h"
#include "player/PageSource.h"
#include "player/Timestamp.h"
#include "sim/FlashChips.h"
#include "sim/PlayerImage.h"
#include "sim/VirtualPlayer.h"
#include "support/FakeClock.h"
#include "support/JsonSchemaCheck.h"
#include "support/LogCapture.h"
#include "support/StringConsole.h"

namespace voq {
namespace {

using ::testing::HasSubstr;
using sim::TFlashOp;
using sim::TFlashOpKind;

// Text longer than the field is cut at N bytes. Text of exactly N bytes fills it and leaves no
// terminating NUL, which is how the 46-character titles below probe the end of a field.
template <std::size_t N>
void SetText(std::array<char, N>& field, std::string_view text) {
  // Clears the whole field first, so that a shorter text leaves nothing of an earlier one behind
  // it.
  field.fill('\0');
  std::memcpy(field.data(), text.data(), std::min(N, text.size()));
}

// The tests fill this by position, so the order of the members is part of every SetSong call. The
// upper half of Header selects the bit rate: 0x90 and 0x9F are both listed as 128kbps.
struct SongFields {
  std::uint16_t Id;
  std::string Name, Title, Artist;
  TDateTime Time;
  std::uint32_t Size;
  std::uint8_t Header;
  std::uint16_t Duration;
};

// Writes the entry alone and touches neither the block table nor the free chain. The memory line
// therefore depends on the chains a test sets up, not on the sizes given here.
void SetSong(TFilesystemInfo& info, std::int32_t slot, const SongFields& song) {
  TFileEntry& entry = info.Entries[static_cast<std::size_t>(slot)];
  entry.FileId = song.Id;
  SetText(entry.FileName, song.Name);
  SetText(entry.Title, song.Title);
  SetText(entry.Artist, song.Artist);
  SetEntryTimestamp(entry, song.Time);
  entry.FileSize = song.Size;
  entry.MpegHeader = {song.Header, 0xFB};
  entry.Duration = song.Duration;
  // The song owns no chain, so its size need not agree with any blocks. A test can claim 5000000
  // bytes on an image of twenty blocks.
  entry.FirstBlock = NoBlock;
}

class ListCommandTest : public ::testing::Test {
 protected:
  // Runs after each test of the fixture, so a breach of the player's protocol fails a test even
  // when its listing is right. It looks at the fixture's Player, not at players a test builds for
  // itself.
  void TearDown() override {
    for (const sim::TViolation& violation : Player.Violations()) ADD_FAILURE() << violation;
  }
  // Runs list on an image that holds together; returns the console text.
  std::string List(const TFilesystemInfo& info) {
    sim::StoreFilesystemInfo(Flash, info);
    EXPECT_EQ(RunListCommand(Console, Errors, LinkPages), StatusSuccess);
    EXPECT_EQ(Errors.Text, "");
    // Console gathers text over the whole test, so a second call within one test would return both
    // listings.
    return Console.Text;
  }

  // Runs list on a damaged image; returns the message of the failure that
  // ends it once everything is listed.
  std::string ListDamaged(const TFilesystemInfo& info) {
    // Errors and Console are left for the caller to check, since the exception carries only the
    // message.
    sim::StoreFilesystemInfo(Flash, info);
    try {
      RunListCommand(Console, Errors, LinkPages);
    } catch (const TFilesystemError& error) {
      return error.what();
    }
    // A text no real message equals, so that a run without the expected exception fails the
    // caller's comparison and shows why.
    return "<no failure>";
  }

  // The order of these members matters: Player refers to Flash, Link to Player and Clock, and
  // LinkPages to Link, and members are constructed in the order they are declared.
  sim::TFlashChips Flash;
  sim::TVirtualPlayer Player{Flash};
  test::TFakeClock Clock;
  TVoqLink Link{Player, Clock};
  TPlayerPages LinkPages{Link};
  test::TStringConsole Console;
  test::TStringConsole Errors;
};

// Ten free blocks and ten in songs: 330 kb free of 660.
TFilesystemInfo TwentyBlocks() {
  // Starting from no chips leaves only the blocks linked below to be counted: 20 blocks of 33 kb
  // make the 660.
  TFilesystemInfo info = sim::EmptyFilesystem(0);
  std::vector<std::int32_t> free, used;
  // Free blocks are 601 to 610 and used ones 3001 to 3010. The tests of damaged chains rely on
  // these numbers.
  for (std::int32_t block = 1; block <= 10; ++block) free.push_back(600 + block);
  for (std::int32_t block = 1; block <= 10; ++block) used.push_back(3000 + block);
  sim::SetFreeChain(info, free);
  sim::LinkChain(info, used);
  return info;
}

// Both texts fill their field to the last byte, so a reader that looked for a NUL would run on
// into the next field. The artist's closing space also shows that the listing does not trim.
const std::string Title46 = "A title of exactly forty-six characters, no NU";
const std::string Artist46 = "An artist of exactly forty-six characters, no ";

TEST_F(ListCommandTest, RichImageIsListedExactly) {
  // Ties the texts to the real width of the field. If either changed, the case without a
  // terminator would otherwise vanish unnoticed.
  static_assert(sizeof(TFileEntry::Title) == 46);
  ASSERT_EQ(Title46.size(), 46u);
  ASSERT_EQ(Artist46.size(), 46u);
  TFilesystemInfo info = TwentyBlocks();
  // 33792 bytes are exactly 33 kb, the size of one block.
  SetSong(info, 0, {1, "SIXTEEN_BYTES_XY", Title46, Artist46, {2003, 7, 14, 9, 5}, 33792, 0x90, 219});
  // Sizes are rounded down, so 1023 bytes give 0kb. A time of 00:00 is left out of the line, which
  // then shows the date alone.
  SetSong(info, 3, {2, "", "", "", {1999, 12, 31, 0, 0}, 1023, 0x9F, 1});
  // An id of 0 still counts as a song, and 29 February is valid in the leap year 2004. 5000000 /
  // 1024 is 4882.8, listed as 4882kb.
  SetSong(info, 17, {0, "high.mp3", "High", "Someone", {2004, 2, 29, 23, 59}, 5000000, 0xE0, 300});
  // The byte 0xE9 must reach the console unchanged, as the plain listing converts no text. One
  // minute past midnight is enough for the time to be shown.
  SetSong(info, 42, {9, "free.mp3", "T\xE9l\xE9", "Caf\xE9", {2003, 1, 1, 0, 1}, 1024, 0x00, 0});
  // The id 0xFFFF does not mark an empty slot; EmptySlotId alone does. The header 0xF0 gives no
  // bit rate and is listed as 0kbps, like 0x00.
  SetSong(info, 59, {0xFFFF, "last.mp3", "Erased id", "Still listed", {2003, 12, 31, 12, 0}, 2047, 0xF0, 65535});
  // An empty slot is skipped whatever its other fields hold.
  SetSong(info, 5, {EmptySlotId, "ghost.mp3", "Ghost", "Nobody", {0, 0, 0, 99, 99}, 7, 0x90, 7});

  EXPECT_EQ(List(info),
            "Downloading filesystem information ...\n"
            "Memory free/total: 330/660 kb\n"
            "Slot 0: SIXTEEN_BYTES_XY (file timestamp = 2003-07-14 09:05:00)\n"
            "  Title : " + Title46 + "\n"
            "  Artist: " + Artist46 + "\n"
            "  Info  : 33kb, 128kbps, duration 219 seconds\n"
            "Slot 3:  (file timestamp = 1999-12-31)\n"
            "  Title : \n"
            "  Artist: \n"
            "  Info  : 0kb, 128kbps, duration 1 seconds\n"
            "Slot 17: high.mp3 (file timestamp = 2004-02-29 23:59:00)\n"
            "  Title : High\n"
            "  Artist: Someone\n"
            "  Info  : 4882kb, 320kbps, duration 300 seconds\n"
            "Slot 42: free.mp3 (file timestamp = 2003-01-01 00:01:00)\n"
            "  Title : T\xE9l\xE9\n"
            "  Artist: Caf\xE9\n"
            "  Info  : 1kb, 0kbps, duration 0 seconds\n"
            "Slot 59: last.mp3 (file timestamp = 2003-12-31 12:00:00)\n"
            "  Title : Erased id\n"
            "  Artist: Still listed\n"
            "  Info  : 1kb, 0kbps, duration 65535 seconds\n");
  // Each line is composed in full and written, and flushed, on its own.
  for (const std::string& write : Console.Writes) EXPECT_EQ(write.find('\n'), write.size() - 1) << write;
}

TEST_F(ListCommandTest, PlayerWithoutSongsGivesTheMemoryLineAlone) {
  // Eight chips of 512 blocks make 4096, less the one that holds the table: 4095 * 33 = 135135 kb,
  // all of it free.
  EXPECT_EQ(List(sim::EmptyFilesystem(8)),
            "Downloading filesystem information ...\n"
            "Memory free/total: 135135/135135 kb\n");
}

TEST_F(ListCommandTest, TrafficIsTheHandshakeThen64PageReadsOfChipZero) {
  Clock.MonotonicStep = std::chrono::nanoseconds(0);  // no time passes: one keep-alive poll
  List(sim::EmptyFilesystem(8));
  // The comparison is exact and in order, so one extra, missing or swapped operation fails the
  // test.
  std::vector<TFlashOp> expected = {
      {.Kind = TFlashOpKind::StatusWord, .Value = 0x5F55, .Passed = true},
      {.Kind = TFlashOpKind::ReadId, .Chip = 4, .Bytes = 2, .Value = sim::TVirtualPlayer::DefaultFlashId},
      {.Kind = TFlashOpKind::StatusWord, .Value = 0x5F55, .Passed = true},
      {.Kind = TFlashOpKind::ReadId, .Chip = 0, .Bytes = 2, .Value = sim::TVirtualPlayer::DefaultFlashId},
      {.Kind = TFlashOpKind::StatusWord, .Value = 0x5F55, .Passed = true},  // the first keep-alive polls
  };
  for (std::uint16_t page = 0; page < 64; ++page) {
    // The chip is asked for its identification before every page. This is what lets a load notice
    // a lost player before it asks for the next page.
    expected.push_back({.Kind = TFlashOpKind::ReadId, .Chip = 0, .Bytes = 2, .Value = sim::TVirtualPlayer::DefaultFlashId});
    expected.push_back({.Kind = TFlashOpKind::PageRead, .Chip = 0, .Page = page, .Bytes = 512});
  }
  // Copied into a vector so that both sides of the comparison have the same type.
  const auto operations = Player.Operations();
  EXPECT_EQ(std::vector<TFlashOp>(operations.begin(), operations.end()), expected);
}

TEST_F(ListCommandTest, KeepAlivePollsAgainWhenTheLoadTakesLongerThan64ms) {
  Clock.MonotonicStep = std::chrono::milliseconds(20);  // every page read waits a while
  List(sim::EmptyFilesystem(8));
  std::size_t polls = 0;
  for (const TFlashOp& op : Player.Operations()) polls += op.Kind == TFlashOpKind::StatusWord ? 1 : 0;
  // With a clock that stands still the whole run makes 3 status polls, as the exact traffic above
  // shows. More than 4 means the keep-alive came round again during the load.
  EXPECT_GT(polls, 4u);
  // 3 + 64 would be one more poll for every page, so staying below it shows that polling follows
  // the time passed and not the pages read.
  EXPECT_LT(polls, 3u + 64u);
}

TEST_F(ListCommandTest, InvalidTimestampsAreShownAsSuchAndTheListingGoesOn) {
  TFilesystemInfo info = TwentyBlocks();
  SetSong(info, 1, {1, "good.mp3", "Good", "Band", {2003, 7, 14, 9, 5}, 2048, 0x90, 10});
  // 2003 is not a leap year, so 29 February does not exist.
  SetSong(info, 4, {2, "bad.mp3", "Bad", "Band", {2003, 2, 29, 10, 0}, 2048, 0x90, 10});
  SetSong(info, 9, {3, "later.mp3", "Later", "Band", {2003, 3, 1, 10, 0}, 2048, 0x90, 10});
  // Gets a valid date first. The next lines then zero the stored fields directly, giving a month
  // and a day of 0.
  SetSong(info, 12, {4, "zeros.mp3", "Zeros", "Band", {2003, 3, 1, 10, 0}, 4096, 0x90, 20});
  TFileEntry& zeros = info.Entries[12];
  zeros.Day = zeros.Month = zeros.Century = zeros.YearInCentury = zeros.Hour = zeros.Minute = 0;
  // The message gathers both slots, and slot 9 between them is still listed: a bad date is noted
  // and reported only after the last song.
  EXPECT_EQ(ListDamaged(info), "Damaged filesystem information: invalid timestamps in slots 4, 12");
  EXPECT_EQ(Console.Text,
            "Downloading filesystem information ...\n"
            "Memory free/total: 330/660 kb\n"
            "Slot 1: good.mp3 (file timestamp = 2003-07-14 09:05:00)\n"
            "  Title : Good\n"
            "  Artist: Band\n"
            "  Info  : 2kb, 128kbps, duration 10 seconds\n"
            "Slot 4: bad.mp3 (file timestamp = invalid)\n"
            "  Title : Bad\n"
            "  Artist: Band\n"
            "  Info  : 2kb, 128kbps, duration 10 seconds\n"
            "Slot 9: later.mp3 (file timestamp = 2003-03-01 10:00:00)\n"
            "  Title : Later\n"
            "  Artist: Band\n"
            "  Info  : 2kb, 128kbps, duration 10 seconds\n"
            "Slot 12: zeros.mp3 (file timestamp = invalid)\n"
            "  Title : Zeros\n"
            "  Artist: Band\n"
            "  Info  : 4kb, 128kbps, duration 20 seconds\n");
  // The damage travels as the exception alone; the command writes no error line of its own.
  EXPECT_EQ(Errors.Text, "");
}

TEST_F(ListCommandTest, UndeliveredFilesystemPageIsAnErrorNotSixtySongs) {
  sim::StoreFilesystemInfo(Flash, sim::EmptyFilesystem(8));
  Player.UnplugAfter(10);  // pages 0 to 9 come, then the cable is out
  // Must exist before the command runs, as the checks below read the link's log lines from it.
  test::TLogCapture log;
  try {
    RunListCommand(Console, Errors, LinkPages);
    ADD_FAILURE() << "the missing page went unnoticed";
  } catch (const TFilesystemError& error) {
    EXPECT_STREQ(error.what(), "Could not read the filesystem information from the player because it went away "
                               "(it no longer answers as it did)");
  }
  // No memory line and no slot may follow, because nothing is listed from a table that came only
  // in part.
  EXPECT_EQ(Console.Text, "Downloading filesystem information ...\n");
  // The load stops at the first missing page: chip 0 no longer gives its
  // identification, so page 10 is not even asked for.
  std::vector<std::string> pages;
  // Keeps the call up to its closing parenthesis and drops whatever the log adds after it, so only
  // the arguments are compared.
  for (const std::string& line : log.Lines) {
    if (line.starts_with("ReadFlashRam(")) pages.push_back(line.substr(0, line.find(')') + 1));
  }
  ASSERT_EQ(pages.size(), 10u);
  EXPECT_EQ(pages.back(), "ReadFlashRam(00, 9, 512, <ptr>)");
  // The unplugged model reads as 88 88 where the fitted chip gave its own code, and this differing
  // answer ends the load.
  EXPECT_EQ(log.Lines.back(), "ReadFlashId(00) = 88 88");
}

TEST_F(ListCommandTest, ADamagedFreeChainStillListsEverySongAndIsNamedAtTheEnd) {
  struct Case {
    const char* Name;
    TFilesystemInfo Info;
    const char* Total;
    const char* Damage;
  };
  TFilesystemInfo loop = TwentyBlocks();
  // Block n is stored at index n - 1, so index 609 is block 610, the end of the free chain.
  loop.Blocks[609].Successor = 601;  // the last free block leads back to the first
  TFilesystemInfo outside = TwentyBlocks();
  // The table has 4096 blocks, numbered from 1, so 4097 is the first number beyond it.
  outside.FreeListHead = 4097;
  TFilesystemInfo absent = TwentyBlocks();
  // Index 604 is block 605, in the middle of the free chain, and index 3999 below is block 4000,
  // the one it now leads to.
  absent.Blocks[604].Successor = 4000;  // into a block the player does not have
  absent.Blocks[3999].Successor = AbsentBlock;
  const std::vector<Case> cases = {
      {"free chain loops", loop, "660", "the chain of free blocks returns to block 601"},
      {"free chain head outside the table", outside, "660", "the chain of free blocks starts at block 4097"},
      {"free chain meets an absent block", absent, "660",
       "the chain of free blocks leads to block 4000, which the player does not have"},
  };
  // Taken by value because SetSong changes the image, while the cases themselves are const.
  for (Case c : cases) {
    SetSong(c.Info, 2, {1, "kept.mp3", "Kept", "Band", {2003, 7, 14, 9, 5}, 2048, 0x90, 10});
    sim::TFlashChips flash;
    sim::TVirtualPlayer player(flash);
    test::TFakeClock clock;
    TVoqLink link(player, clock);
    TPlayerPages pages(link);
    test::TStringConsole console;
    test::TStringConsole errors;
    sim::StoreFilesystemInfo(flash, c.Info);
    std::string message = "<no failure>";
    try {
      RunListCommand(console, errors, pages);
    } catch (const TFilesystemError& error) {
      message = error.what();
    }
    EXPECT_EQ(message, std::string("Damaged filesystem information: ") + c.Damage) << c.Name;
    // Only the free figure becomes unknown. The total does not depend on the free chain and stays
    // at 20 * 33 = 660.
    EXPECT_EQ(console.Text, std::string("Downloading filesystem information ...\n"
                                        "Memory free/total: ?/") + c.Total + " kb\n"
                                        "Slot 2: kept.mp3 (file timestamp = 2003-07-14 09:05:00)\n"
                                        "  Title : Kept\n"
                                        "  Artist: Band\n"
                                        "  Info  : 2kb, 128kbps, duration 10 seconds\n")
        << c.Name;
  }
}

TEST_F(ListCommandTest, AnAllZeroTableListsSixtySlotsForWhatTheyAreWorth) {
  // In a table of zeros no slot has the empty id, so all sixty count as songs. No block is marked
  // absent either, so the total is 4096 * 33 = 135168 kb, and a free chain starting at 0 points at
  // no block.
  const std::string message = ListDamaged(TFilesystemInfo{});
  std::string slots;
  // Builds "0, 1, ..., 59", with the separator before every number but the first.
  for (int slot = 0; slot < SlotCount; ++slot) slots += (slot == 0 ? "" : ", ") + std::to_string(slot);
  EXPECT_EQ(message, "Damaged filesystem information: the chain of free blocks starts at block 0; "
                     "invalid timestamps in slots " + slots);
  EXPECT_TRUE(Console.Text.starts_with("Downloading filesystem information ...\nMemory free/total: ?/135168 kb\n"
                                       "Slot 0:  (file timestamp = invalid)\n"));
  EXPECT_TRUE(Console.Text.ends_with("Slot 59:  (file timestamp = invalid)\n  Title : \n  Artist: \n"
                                     "  Info  : 0kb, 0kbps, duration 0 seconds\n"));
}

TEST_F(ListCommandTest, BothDamagesAreNamedInOneLine) {
  TFilesystemInfo info = TwentyBlocks();
  info.FreeListHead = 4097;
  // Month 13 makes the date invalid. With a single bad slot the message uses the singular, and the
  // chain is named before the timestamp.
  SetSong(info, 7, {1, "bad.mp3", "Bad", "Band", {2003, 13, 1, 0, 0}, 2048, 0x90, 10});
  EXPECT_EQ(ListDamaged(info),
            "Damaged filesystem information: the chain of free blocks starts at block 4097; "
            "invalid timestamp in slot 7");
  EXPECT_TRUE(Console.Text.starts_with("Downloading filesystem information ...\nMemory free/total: ?/660 kb\n"));
  EXPECT_TRUE(Console.Text.ends_with("  Info  : 2kb, 128kbps, duration 10 seconds\n"));
}

// With --json, the listing of a damaged table still comes whole in the
// document, the figures that cannot be known null, texts as UTF-8 and names
// also as their bytes, and the damage as the document's error; the failure
// still propagates, and nothing else reaches the console.
TEST_F(ListCommandTest, TheJsonListingOfADamagedTableHoldsEverySongAndTheDamage) {
  TFilesystemInfo info = TwentyBlocks();
  info.FreeListHead = 4097;
  SetSong(info, 7, {1, "bad.mp3", "Bad", "Band", {2003, 13, 1, 0, 0}, 2048, 0x90, 10});
  // The literal is split because a hex escape takes in every hex digit that follows: without the
  // break, the "e" would become part of the escape.
  SetSong(info, 42, {9, "f\xE9" "e.mp3", "T\xE9l\xE9", "Caf\xE9", {2003, 1, 1, 0, 1}, 1024, 0x00, 0});
  sim::StoreFilesystemInfo(Flash, info);
  TJsonReport report("9.9");
  const std::vector<std::string_view> args = {"list"};
  EXPECT_THROW(RunCommandLine(args, Console, Errors, [this]() -> TVoqLink& { return Link; }, nullptr, {}, {}, false, &report),
               TFilesystemError);
  EXPECT_EQ(Errors.Text, "");
  // A single write means the document came out whole, with no plain listing lines before or after
  // it.
  ASSERT_EQ(Console.Writes.size(), 1u);
  test::ExpectValidBySchema(Console.Text);
  const nlohmann::json document = nlohmann::json::parse(Console.Text);
  EXPECT_EQ(document["command"], "list");
  // The document must carry the failure status itself, because the call ends by an exception and
  // returns none.
  EXPECT_EQ(document["exit_status"], StatusFailure);
  EXPECT_EQ(document["error"],
            "Damaged filesystem information: the chain of free blocks starts at block 4097; invalid timestamp in "
            "slot 7");
  EXPECT_TRUE(document["memory"]["free_bytes"].is_null());
  // The JSON counts bytes where the listing counts kb: 660 * 1024 = 675840.
  EXPECT_EQ(document["memory"]["total_bytes"], 660 * 1024);
  ASSERT_EQ(document["songs"].size(), 2u);
  const nlohmann::json& bad = document["songs"][0];
  EXPECT_EQ(bad["slot"], 7);
  EXPECT_TRUE(bad["timestamp"].is_null());
  EXPECT_EQ(bad["bit_rate_kbps"], 128);
  const nlohmann::json& accented = document["songs"][1];
  // The name as backup names its file; its bytes as stored.
  EXPECT_EQ(accented["file_name"], "f\u00E9e.mp3");
  // Keeps the single stored byte 0xE9, from which the exact name can be recovered; the text above
  // holds it as a converted character.
  EXPECT_EQ(accented["file_name_bytes"], nlohmann::json::array({102, 0xE9, 101, 46, 109, 112, 51}));
  // Unlike the file name, a title is not converted: a byte that is not valid UTF-8 becomes the
  // replacement character U+FFFD.
  EXPECT_EQ(accented["title"], "T\uFFFDl\uFFFD");
  EXPECT_EQ(accented["timestamp"], "2003-01-01T00:01:00");
  EXPECT_EQ(accented["size_bytes"], 1024);
  EXPECT_EQ(accented["duration_seconds"], 0);
}

TEST_F(ListCommandTest, APlayerThatDoesNotAnswerGetsOneLineOnTheErrorConsole) {
  // The image is sound, so the failure can only come from the player being off.
  sim::StoreFilesystemInfo(Flash, TwentyBlocks());
  Player.SetPoweredOn(false);
  // A player that never answered is reported by the status and the error line, not by an exception
  // as when it is lost during the load. The "Downloading" line is not written, since the
  // connection comes first.
  EXPECT_EQ(RunListCommand(Console, Errors, LinkPages), StatusFailure);
  EXPECT_EQ(Console.Text, "");
  EXPECT_EQ(Errors.Text,
            "Unable to connect to player. Please make sure the VOQ is turned on and connected"
            " ('voqcmdline info' looks for it on every port)\n");
  EXPECT_EQ(Player.PageReads(), 0U);
}

}  // namespace
}  // namespace voq
