// The dump command on the virtual player, and the commands run on its image
// instead of the player: what dump writes and how it ends (complete, pages
// failed, the player lost, Ctrl-C), the files it never touches, its progress
// timed by the clock handed in, and list, get and backup on a dump giving
// what they give on the player, or failing visibly where the image lacks a
// page.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "frontend/CommandLine.h"
#include "frontend/DumpCommand.h"
#include "frontend/DumpProgress.h"
#include "frontend/NoPlayerReport.h"
#include "image/FlashImage.h"
#include "player/ImagePageSource.h"
#include "player/PlayerConnection.h"
#include "player/Timestamp.h"
#include "rescue/FlashDump.h"
#include "support/FileBytes.h"
#include "support/PlayerImageFixture.h"
#include "support/StringConsole.h"
#include "support/TempDir.h"
#include "support/Thrown.h"
#include "support/WornCable.h"

namespace voq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A file's bytes, up to the pages of the first blocks of an image (its
// header, its map, and where a dump of the test's player writes).
std::string FileBytes(const fs::path& path) {
  return test::ReadFile(path, 0, ImagePagesOffset + 16 * PagesPerBlock * ImagePageBytes);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// A player of 6 blocks, the rest absent, with two songs: 7 blocks of 64
// pages to dump.
class TDumpCommandTest : public test::TPlayerImageFixture {
 protected:
  void SetUp() override {
    Player.SetRecordAccesses(false);
    Info = sim::EmptyFilesystem(sim::MaxChips, 6);
    SongA = AddSong(0, BlockSize + 900, {2, 5});
    SongB = AddSong(3, 4000, {4});
    std::ranges::copy(std::string_view("a_rather_long_fi"), Info.Entries[0].FileName.begin());
    std::ranges::copy(std::string_view("short.mp3"), Info.Entries[3].FileName.begin());
    SetEntryTimestamp(Info.Entries[0], {2004, 5, 6, 7, 8});
    SetEntryTimestamp(Info.Entries[3], {1999, 12, 31, 23, 59});
    Publish();
  }

  int Dump(bool terminal = false, TDumpOptions options = {}) {
    Console = {};
    Errors = {};
    Console.Terminal = terminal;
    return RunDumpCommand(Console, Errors, Link, Path, options);
  }

  // A command line run on the image instead of the player; the link must
  // never be opened.
  int OnImage(std::vector<std::string_view> args, test::TStringConsole& console, bool salvage = false) {
    std::optional<TFlashImage> image;
    std::optional<TImagePageSource> pages;
    const TLinkOpener noLink = []() -> TVoqLink& { throw std::logic_error("the link was opened"); };
    const TImageOpener openImage = [&]() -> TImagePageSource& {
      image.emplace(TFlashImage::Open(Path, TFlashImage::TAccess::Read));
      pages.emplace(*image);
      return *pages;
    };
    return RunCommandLine(args, console, Errors, noLink, nullptr, openImage, {}, salvage);
  }

  int OnPlayer(std::vector<std::string_view> args, test::TStringConsole& console, const TDumpOptions& dump = {}) {
    const TLinkOpener openLink = [&]() -> TVoqLink& { return Link; };
    return RunCommandLine(args, console, Errors, openLink, nullptr, {}, dump);
  }

  test::TTempDir Dir;
  std::string Path = Dir / "player.img";
  std::vector<std::uint8_t> SongA;
  std::vector<std::uint8_t> SongB;
  test::TStringConsole Console;
  test::TStringConsole Errors;
};

TEST_F(TDumpCommandTest, ADumpSaysWhereItIsAndEndsWithItsSummary) {
  EXPECT_EQ(Dump(), StatusSuccess);
  const std::vector<std::string> lines = Lines(Console.Text);
  ASSERT_EQ(lines.size(), 22u) << Console.Text;
  EXPECT_EQ(lines[0], "Dumping the player into '" + Path + "' ...");
  // The songs' 74 pages, each read twice, song by song; then the 310 other
  // pages, once, then once more.
  for (int tenth = 1; tenth <= 10; ++tenth) {
    EXPECT_THAT(lines[static_cast<std::size_t>(tenth)],
                MatchesRegex("Songs: [0-9]+ of 148 page reads \\([0-9]+%\\), songs verified: [0-2] of 2, [0-9]+ KB/s, "
                             "[0-9]+:[0-9][0-9] left"));
    EXPECT_THAT(lines[static_cast<std::size_t>(10 + tenth)],
                MatchesRegex("Free blocks: [0-9]+ of 620 page reads \\([0-9]+%\\), songs verified: 2 of 2, [0-9]+ "
                             "KB/s, [0-9]+:[0-9][0-9] left"));
  }
  EXPECT_THAT(lines[1], ::testing::HasSubstr("songs verified: 0 of 2"));
  EXPECT_THAT(lines[21], MatchesRegex("Pages verified: 448 of 448, read once: 0, failed: 0; bytes read: 473088 in "
                                      "[0-9]+:[0-9][0-9]"));
  EXPECT_EQ(Errors.Text, "");

  // Again: the image is complete; block 0 is read to know the player.
  EXPECT_EQ(Dump(), StatusSuccess);
  EXPECT_THAT(Console.Text, HasSubstr("Completing the image '" + Path + "' ...\n"));
  EXPECT_THAT(Console.Text, HasSubstr("Pages verified: 448 of 448, read once: 0, failed: 0; bytes read: 67584 in "));
}

// A single pass fails, saying how to verify its pages; a dump without it
// then completes the image, reading each page once more.
TEST_F(TDumpCommandTest, ASinglePassEndsWithALineSayingItsPagesAreReadOnce) {
  EXPECT_EQ(Dump(false, {.SinglePass = true}), StatusFailure);
  EXPECT_THAT(Console.Text, HasSubstr("\nSongs: 74 of 74 page reads (100%), songs verified: 0 of 2, "));
  EXPECT_THAT(Console.Text, HasSubstr("\nFree blocks: 310 of 310 page reads (100%), songs verified: 0 of 2, "));
  EXPECT_THAT(Console.Text, HasSubstr("Pages verified: 64 of 448, read once: 384, failed: 0; bytes read: 270336 in "));
  EXPECT_EQ(Errors.Text,
            "voqcmdline: 384 pages are read once only, not verified: a dump without --single-pass verifies them\n");
  EXPECT_EQ(Dump(), StatusSuccess);
  EXPECT_THAT(Console.Text, HasSubstr("Pages verified: 448 of 448, read once: 0, failed: 0; bytes read: 270336 in "));
}

// The player is switched off: nothing is created.
TEST_F(TDumpCommandTest, APlayerThatDoesNotAnswerCreatesNothing) {
  Player.SetPoweredOn(false);
  EXPECT_EQ(Dump(), StatusFailure);
  EXPECT_EQ(Errors.Text, std::string(NoPlayerLine) + std::string(LookEverywhereHint) + "\n");
  EXPECT_EQ(Console.Text, "");
  EXPECT_FALSE(fs::exists(Path));
}

TEST_F(TDumpCommandTest, AFileThatIsNoImageOfThisPlayerIsRefusedAndLeftAsItWas) {
  ASSERT_EQ(Dump(), StatusSuccess);
  const std::string image = FileBytes(Path);
  std::string otherFormat = image;
  otherFormat[8] = 1;  // the version before
  struct TCase {
    const char* Name;
    std::optional<std::string> Bytes;  // written over the image's first bytes
    std::function<void()> Player;
    std::string Message;
  };
  const std::vector<TCase> cases = {
      {"an image of another format", otherFormat.substr(0, 16), [] {},
       "'" + Path + "' is a player image of another format (made by another version)"},
      {"an image of a player whose chip answers otherwise", image.substr(0, 16), [this] { Player.SetFlashId(2, 0xEC75); },
       "'" + Path +
           "' is an image of another player (chip 2 answers EC 75, in the image 5A C3): it is left as it was; dump "
           "this player into another file, or give --force before dump to dump into this one (every page it holds "
           "is read again and replaced where it differs)"},
      {"a song", "ID3\x03 not an image", [] {}, "'" + Path + "' exists and is no player image: it is left as it was"},
  };
  for (const TCase& c : cases) {
    if (c.Name == std::string_view("a song")) {
      std::ofstream(Path, std::ios::binary | std::ios::trunc) << *c.Bytes;
    } else {
      std::fstream(Path, std::ios::binary | std::ios::in | std::ios::out) << *c.Bytes;
    }
    const std::string before = FileBytes(Path);
    c.Player();
    EXPECT_EQ(test::ThrownMessage<TImageError>([&] { Dump(); }), c.Message) << c.Name;
    EXPECT_TRUE(FileBytes(Path) == before) << c.Name << ": the file changed";
    Player.SetFlashId(2, sim::TVirtualPlayer::DefaultFlashId);
  }
}

// --force takes an image whose chip answers otherwise, with the player's
// identity; a chip place that answers only now is said in a line and read;
// one that no longer answers is named on standard error.
TEST_F(TDumpCommandTest, ForcedImagesAndChipsThatChangeAreSaidInALine) {
  ASSERT_EQ(Dump(), StatusSuccess);
  Player.SetFlashId(2, 0xEC75);
  test::TStringConsole console;
  EXPECT_EQ(OnPlayer({"dump", Path}, console, {.Force = true}), StatusSuccess) << Errors.Text;
  EXPECT_THAT(console.Text, HasSubstr("Pages verified: 448 of 448, read once: 0, failed: 0;"));
  EXPECT_EQ(TFlashImage::Open(Path, TFlashImage::TAccess::Read).Identity().FlashIds[2], 0xEC75);

  fs::remove(Path);
  Player.SetFlashId(5, NoChipId);
  ASSERT_EQ(Dump(), StatusSuccess);
  Player.SetFlashId(5, 0xEC75);
  EXPECT_EQ(Dump(), StatusSuccess);
  EXPECT_THAT(Console.Text, HasSubstr("\nThe player's chip 5 answered this time and not when the image was begun: "
                                      "its blocks were read\n"));
  // The player's blocks are all on chip 0: nothing is missing.
  Player.SetFlashId(1, NoChipId);
  EXPECT_EQ(Dump(), StatusSuccess);
  EXPECT_EQ(Errors.Text, "voqcmdline: the player's chip 1 did not answer this time: its pages were not read\n");
}

// An image that cannot be made is refused with one line, and nothing is left.
TEST_F(TDumpCommandTest, AnImageThatCannotBeCreatedIsRefusedWithOneLine) {
  for (const std::string& path : {std::string(), (Dir / "no folder" / "player.img").string()}) {
    Path = path;
    EXPECT_EQ(test::ThrownMessage<TImageError>([&] { Dump(); }),
              "cannot create the image '" + path + "': No such file or directory");
    EXPECT_EQ(Console.Text, "");
  }
  EXPECT_EQ(Dir.FileCount(), 0u);
}

// Lost after block 0, song 0 (66 pages, read twice) and 5 reads of song 3:
// song 0 is verified, and the line says so and how to copy it now.
TEST_F(TDumpCommandTest, ALostPlayerEndsTheDumpWithALineThatSaysWhatIsHeld) {
  Player.UnplugAfter(128 + 2 * 66 + 5);
  EXPECT_EQ(test::ThrownMessage<std::runtime_error>([&] { Dump(); }),
            "The dump stopped: the player did not deliver page 5 of block 4 because it went away (it no longer "
            "answers as it did); 130 of 448 pages are verified, 4 read once, in '" +
                Path + "': run dump again to continue; songs verified in it: 1 of 2, which voqcmdline --image '" +
                Path + "' backup DIR copies now");
  EXPECT_THAT(Console.Text, Not(HasSubstr("Pages verified")));
  test::TStringConsole backup;
  EXPECT_EQ(OnImage({"backup", (Dir / "songs").string()}, backup), StatusFailure);
  EXPECT_EQ(FileBytes(Dir / "songs" / "a_rather_long_fi.mp3"), std::string(SongA.begin(), SongA.end()));
  Player.Replug();
  EXPECT_EQ(Dump(), StatusSuccess);
  EXPECT_THAT(Console.Text, HasSubstr("bytes read: " + std::to_string((128 + 2 * (448 - 134) + 4) * 528) + " in "));
}

// Ctrl-C ends the dump after the page under way, with one line; the pages
// read stay held.
TEST_F(TDumpCommandTest, CtrlCEndsTheDumpKeepingThePagesRead) {
  int lines = 0;
  Console.OnWrite = [&](std::string_view text) {
    if (text.starts_with("Songs: ") && ++lines == 2) std::raise(SIGINT);
  };
  EXPECT_EQ(RunDumpCommand(Console, Errors, Link, Path), StatusFailure);
  EXPECT_THAT(Errors.Text, MatchesRegex("Dump interrupted: 64 of 448 pages are verified, [0-9]+ read once, in '.*': "
                                        "run dump again to continue; songs verified in it: 0 of 2\n"));
  EXPECT_GT(TFlashImage::Open(Path, TFlashImage::TAccess::Read).Count(TPageState::ReadOnce), 0u);
  EXPECT_EQ(Dump(), StatusSuccess);
}

TEST_F(TDumpCommandTest, PagesThatFailAreNamedAndTheDumpEndsWithAFailure) {
  // Every read of chip 0 page 300 (block 4, page 44) garbled in another
  // byte: under --verify its reads never agree.
  test::TWornCable port(Player);
  port.Unsettled = test::TPageRef{0, 300};
  TVoqLink verified(port, Clock, TReadCheck::Verified);
  EXPECT_EQ(RunDumpCommand(Console, Errors, verified, Path), StatusFailure);
  EXPECT_EQ(Errors.Text,
            "voqcmdline: page 44 of block 4 did not come: its reads never agreed; the likeliest bytes are kept\n");
  EXPECT_THAT(Console.Text, MatchesRegex("(.|\n)*Pages verified: 447 of 448, read once: 0, failed: 1; bytes read: "
                                         "[0-9]+ in [0-9]+:[0-9][0-9]; run dump again to read the pages that "
                                         "failed\n"));
}

TEST(DumpProgressTest, TheBarAndTheLinesNameTheStageAndTellReadsSongsSpeedAndTimeLeft) {
  TDumpTally tally;
  tally.Stage = TDumpStage::Songs;
  tally.StageReads = 4000;
  tally.StageReadsDone = 1000;
  tally.Planned = true;
  tally.SongsListed = 15;
  tally.SongsVerified = 3;
  // 1000 reads of 528 bytes in 2 s: 257 KB/s; 3000 reads left, 6 s.
  EXPECT_EQ(TDumpProgress::BarText(tally, 2s),
            "Songs |=======                       | 1000/4000 reads  3 of 15 songs verified  257 KB/s  0:06 left");
  EXPECT_EQ(TDumpProgress::LineText(tally, 2s),
            "Songs: 1000 of 4000 page reads (25%), songs verified: 3 of 15, 257 KB/s, 0:06 left");
  tally.StageReadsDone = 0;
  tally.Stage = TDumpStage::FreeBlocks;
  EXPECT_EQ(TDumpProgress::LineText(tally, 0s),
            "Free blocks: 0 of 4000 page reads (0%), songs verified: 3 of 15, -- KB/s, --:-- left");
  tally.Stage = TDumpStage::Retrying;
  tally.StageReads = 5;
  tally.StageReadsDone = 5;
  EXPECT_EQ(TDumpProgress::LineText(tally, 1s),
            "Retrying: 5 of 5 page reads (100%), songs verified: 3 of 15, 2 KB/s, 0:00 left");
  // No songs known: a damaged table.
  tally.SongsListed = 0;
  tally.SongsVerified = 0;
  tally.Stage = TDumpStage::WholeFlash;
  EXPECT_EQ(TDumpProgress::LineText(tally, 1s), "Every block: 5 of 5 page reads (100%), 2 KB/s, 0:00 left");
  EXPECT_EQ(DurationText(59s), "0:59");
  EXPECT_EQ(DurationText(10min + 1s), "10:01");
  EXPECT_EQ(DurationText(27h + 3min + 5s), "27:03:05");

  // On a terminal, redrawn in place at most every 250 ms, and at the end of
  // each stage; each stage on a line of its own, timed from its start.
  test::TFakeClock clock;
  clock.MonotonicStep = 0ns;
  test::TStringConsole console;
  console.Terminal = true;
  TDumpProgress progress(console, clock);
  tally = {};
  tally.Planned = true;
  tally.Stage = TDumpStage::Songs;
  tally.StageReads = 100;
  tally.SongsListed = 2;
  for (std::uint32_t page = 1; page <= 100; ++page) {
    clock.Advance(10ms);
    tally.StageReadsDone = page;
    tally.SongsVerified = page / 50;
    progress.Show(tally);
  }
  tally.Stage = TDumpStage::FreeBlocks;
  tally.StageReadsDone = 0;
  progress.Show(tally);
  clock.Advance(20ms);
  tally.StageReadsDone = 100;
  progress.Show(tally);
  progress.Finish();
  // Drawn at the first read, every 25 reads after it, and at the last.
  ASSERT_EQ(console.Writes.size(), 9u);
  EXPECT_EQ(console.Writes[0],
            "\rSongs |                              | 1/100 reads  0 of 2 songs verified  51 KB/s  0:00 left");
  EXPECT_EQ(console.Writes[4],
            "\rSongs |==============================| 100/100 reads  2 of 2 songs verified  51 KB/s  0:00 left");
  EXPECT_EQ(console.Writes[5], "\n");
  EXPECT_EQ(console.Writes[7],
            "\rFree blocks |==============================| 100/100 reads  2 of 2 songs verified  2578 KB/s  0:00 left");
  EXPECT_EQ(console.Writes[8], "\n");
}

// list, get and backup on a dump give what they give on the player.
TEST_F(TDumpCommandTest, ListGetAndBackupOnADumpGiveWhatThePlayerGives) {
  ASSERT_EQ(Dump(), StatusSuccess);
  const std::string a = Dir / "a.mp3";
  const std::string b = Dir / "b.mp3";
  const std::string songs = Dir / "songs";
  for (const std::vector<std::string_view>& args : {std::vector<std::string_view>{"list"},
                                                    {"get", "0", a}, {"get", "3", b}, {"backup", songs}}) {
    test::TStringConsole onPlayer;
    test::TStringConsole onImage;
    const auto clear = [&] {
      fs::remove_all(songs);
      fs::remove(a);
    };
    clear();
    const int playerStatus = OnPlayer(args, onPlayer);
    const std::string playerFiles = FileBytes(Dir / "a.mp3") + FileBytes(Dir / "songs" / "a_rather_long_fi.mp3");
    clear();
    EXPECT_EQ(OnImage(args, onImage), playerStatus) << args[0];
    EXPECT_EQ(onImage.Text, onPlayer.Text) << args[0];
    EXPECT_TRUE(FileBytes(Dir / "a.mp3") + FileBytes(Dir / "songs" / "a_rather_long_fi.mp3") == playerFiles)
        << args[0];
  }
  EXPECT_EQ(FileBytes(Dir / "b.mp3"), std::string(SongB.begin(), SongB.end()));
  EXPECT_EQ(FileBytes(Dir / "songs" / "short.mp3"), std::string(SongB.begin(), SongB.end()));
  EXPECT_EQ(Errors.Text, "");
}

// A command that needs a page the image does not hold as read good fails,
// naming the page; list needs block 0 only.
TEST_F(TDumpCommandTest, APageMissingFromTheImageFailsTheCommandThatNeedsIt) {
  // Stopped after block 0 and the first pages of song 0 (block 2), the last
  // of them not taken.
  Player.UnplugAfter(2 * 64 + 6);
  EXPECT_THROW(Dump(), std::runtime_error);
  test::TStringConsole listing;
  EXPECT_EQ(OnImage({"list"}, listing), StatusSuccess);
  EXPECT_THAT(listing.Text, HasSubstr("Slot 3: short.mp3"));

  test::TStringConsole copy;
  const std::string a = Dir / "a.mp3";
  EXPECT_EQ(test::ThrownMessage<std::runtime_error>([&] { OnImage({"get", "0", a}, copy); }),
            "Song 0 was not copied completely: page 5 of block 2 is not in the image as read good: dump the player "
            "into the image again to read it; copying stopped after 0 of " +
                std::to_string(SongA.size()) + " bytes; '" + (Dir / "a.mp3").string() +
                "' was not created; --salvage copies what can be had");
  EXPECT_THAT(copy.Text, Not(HasSubstr("Completed")));
  EXPECT_FALSE(fs::exists(Dir / "a.mp3"));

  // Without block 0 there is no list.
  {
    TFlashImage image = TFlashImage::Create(Path, TFlashImage::Open(Path, TFlashImage::TAccess::Read).Identity(),
                                            {}, true);
  }
  test::TStringConsole none;
  EXPECT_EQ(test::ThrownMessage<std::runtime_error>([&] { OnImage({"list"}, none); }),
            "Could not read the filesystem information: page 0 of block 0 is not in the image as read good: dump the "
            "player into the image again to read it");
}

// A page whose bytes in the image no longer match their checksum is not
// taken: the command that needs it fails naming it, as for a page missing.
TEST_F(TDumpCommandTest, APageDamagedInTheImageFileFailsTheCommandThatNeedsIt) {
  EXPECT_EQ(Dump(), StatusSuccess);
  {
    std::fstream file(Path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(PageOffset(LinearPage(0, 2 * PagesPerBlock + 3)) + 100));
    file.put('\x42');
  }
  test::TStringConsole copy;
  const std::string a = Dir / "a.mp3";
  EXPECT_EQ(test::ThrownMessage<std::runtime_error>([&] { OnImage({"get", "0", a}, copy); }),
            "Song 0 was not copied completely: page 3 of block 2 no longer matches its checksum in the image, whose "
            "file is damaged: dump the player into the image again to read it; copying stopped after 0 of " +
                std::to_string(SongA.size()) + " bytes; '" + a +
                "' was not created; --salvage copies what can be had");
  EXPECT_FALSE(fs::exists(Dir / "a.mp3"));

  // Salvaged, the page is given as zeros.
  EXPECT_EQ(OnImage({"get", "0", a}, copy, true), StatusFailure);
  std::vector<std::uint8_t> salvaged = SongA;
  std::fill_n(salvaged.begin() + 3 * FlashPageSize, FlashPageSize, 0);
  EXPECT_TRUE(test::ReadFile(a) == std::string(salvaged.begin(), salvaged.end()));
}

TEST_F(TDumpCommandTest, DumpNeedsThePlayerItself) {
  test::TStringConsole console;
  EXPECT_EQ(OnImage({"dump", "x.img"}, console), StatusUsageError);
  EXPECT_THAT(console.Text, ::testing::StartsWith("dump reads the player: --image cannot be given with it\n\n"));
}

}  // namespace
}  // namespace voq
