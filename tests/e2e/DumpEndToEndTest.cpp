// dump and --image with the real programs: a small player dumped under
// voqsim run both ways to the port, through a flaky cable, stopped in either
// pass and resumed, in a single pass then verified; its dump served by voqsim run and read
// with --image giving the player's listing and songs; a dump cut short by
// a lost player or by Ctrl-C, then completed by a second run; an image with
// pages missing refused by voqsim unless asked to serve them erased; an image
// of another player and a file that is no image refused and left as they
// were; get from a dump, and from one missing the song's pages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndFixture.h"

namespace voq {
namespace {

using namespace e2e;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Where an image's format version, its page map, its pages and their
// checksums begin.
constexpr std::uint64_t VersionOffset = 0x8;
constexpr std::uint64_t MapOffset = 0x1000;
constexpr std::uint64_t PagesOffset = 0x41000;
constexpr std::uint64_t ChecksumsOffset = PagesOffset + std::uint64_t{8} * 32768 * 528;

// Writes bytes into a file at offset.
void WriteAt(const fs::path& file, std::uint64_t offset, const std::string& bytes) {
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The bytes of the page area of an image, up to the end of the pages of
// block `lastBlock` (the blocks of the players here all lie on chip 0).
std::string PageAreaUpTo(const fs::path& image, int lastBlock) {
  return ReadFile(image, PagesOffset, static_cast<std::size_t>(lastBlock + 1) * 64 * 528);
}

// An image's header, map and pages up to the end of block `lastBlock`.
std::string ImageUpTo(const fs::path& image, int lastBlock) {
  return ReadFile(image, 0, PagesOffset + static_cast<std::size_t>(lastBlock + 1) * 64 * 528);
}

// The first pages of an image, from its map and its page area, up to the end
// of block `lastBlock`: which of them hold other bytes than `source`, or are
// not verified (map byte 1), named as "page 5 of block 40"; empty when the
// dump holds every one as the source does.
std::vector<std::string> PagesNotAsInSource(const fs::path& dump, const fs::path& source, int lastBlock) {
  const std::size_t pages = static_cast<std::size_t>(lastBlock + 1) * 64;
  const std::string map = ReadFile(dump, MapOffset, pages);
  const std::string held = PageAreaUpTo(dump, lastBlock);
  const std::string wanted = PageAreaUpTo(source, lastBlock);
  std::vector<std::string> differing;
  for (std::size_t page = 0; page < pages; ++page) {
    if (map.size() <= page || map[page] != 1 ||
        held.compare(page * 528, 528, wanted, page * 528, 528) != 0) {
      differing.push_back("page " + std::to_string(page % 64) + " of block " + std::to_string(page / 64));
    }
  }
  return differing;
}

// How many times text stands in all.
std::size_t Occurrences(const std::string& all, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
  return count;
}

// Waits until the dump that voqsim serves has written text (times times),
// then sends the program (voqsim's child) SIGINT, and waits for the run's
// end.
TProgramRun InterruptOnceWritten(test::TStartedProgram& run, const std::string& text, std::size_t times = 1) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Occurrences(run.OutSoFar(), text) < times && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::ifstream children("/proc/" + std::to_string(run.Pid) + "/task/" + std::to_string(run.Pid) + "/children");
  pid_t program = 0;
  EXPECT_TRUE(children >> program) << "the program is gone before '" << text << "'";
  if (program > 0) {
    EXPECT_EQ(kill(program, SIGINT), 0);
  }
  return run.Wait();
}

class DumpEndToEnd : public EndToEnd {
 protected:
  const fs::path Dump = Dir / "dump.img";
};

using DumpEndToEndWay = ByWay<DumpEndToEnd>;
INSTANTIATE_TEST_SUITE_P(Port, DumpEndToEndWay, testing::ValuesIn(BothWays), WayName);

// A player of two blocks and block 0: 192 pages, a few seconds by direct
// access, where every port access costs a signal.
TEST_P(DumpEndToEndWay, ADumpOfASmallPlayerListsAsThePlayerServedOrReadOffline) {
  const fs::path image = MakeImage({"--blocks", "2"});
  const TProgramRun dump = RunOnPlayer(image, {}, {VOQCMDLINE_PATH, "dump", Dump});
  EXPECT_EQ(dump.Status, 0) << dump.Err;
  EXPECT_THAT(dump.Out, StartsWith("Dumping the player into '" + Dump.string() + "' ...\n"));
  EXPECT_THAT(dump.Out, HasSubstr("\nPages verified: 192 of 192, read once: 0, failed: 0; bytes read: 202752 in "));
  EXPECT_EQ(dump.Err, "");
  EXPECT_TRUE(PageAreaUpTo(Dump, 2) == PageAreaUpTo(image, 2)) << "the dump differs from the player";

  const TProgramRun onPlayer = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "list"});
  const TProgramRun onDump = RunOnPlayer(Dump, {"--ppdev"}, {VOQCMDLINE_PATH, "list"});
  const TProgramRun offline = RunProgram({VOQCMDLINE_PATH, "--image", Dump, "list"});
  EXPECT_EQ(onPlayer.Status, 0) << onPlayer.Err;
  EXPECT_THAT(onPlayer.Out, HasSubstr("Slot 1: a_rather_long_fi (file timestamp = 1999-12-31 23:59:00)\n"));
  EXPECT_EQ(onDump.Out, onPlayer.Out);
  EXPECT_EQ(onDump.Status, 0) << onDump.Err;
  EXPECT_EQ(offline.Out, onPlayer.Out);
  EXPECT_EQ(offline.Err, "");
  EXPECT_EQ(offline.Status, 0);
}

// The player is lost part-way (the cable out, its lines low), after the
// songs and in the free blocks: the line says both songs are verified, and
// the dump is run again: the image is complete, and backup from it gives the
// songs a backup of the player gives, named with their extension.
TEST_F(DumpEndToEnd, ADumpCutShortGoesOnAndItsImageBacksUpThePlayersSongs) {
  const fs::path image = MakeImage({"--blocks", "40"});
  const TProgramRun lost =
      RunOnPlayer(image, {"--ppdev", "--unplug-after", "900", "--lines", "low"}, {VOQCMDLINE_PATH, "dump", Dump});
  EXPECT_EQ(lost.Status, 1);
  EXPECT_THAT(lost.Err, StartsWith("voqcmdline: error: The dump stopped: the player did not deliver page "));
  // Block 0 (128 reads), the songs' 17 and 9 pages twice each, then 719
  // free pages once, the 720th not taken.
  EXPECT_THAT(lost.Err, HasSubstr("90 of 2624 pages are verified, 719 read once, in '" + Dump.string() +
                                  "': run dump again to continue; songs verified in it: 2 of 2, which voqcmdline "
                                  "--image '" + Dump.string() + "' backup DIR copies now\n"));
  EXPECT_THAT(lost.Out, Not(HasSubstr("Pages verified")));

  const TProgramRun again = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Dump});
  EXPECT_EQ(again.Status, 0) << again.Err;
  EXPECT_THAT(again.Out, StartsWith("Completing the image '" + Dump.string() + "' ...\n"));
  EXPECT_THAT(again.Out, HasSubstr("\nPages verified: 2624 of 2624, read once: 0, failed: 0;"));
  EXPECT_TRUE(PageAreaUpTo(Dump, 40) == PageAreaUpTo(image, 40)) << "the dump differs from the player";

  const TProgramRun fromPlayer = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "backup", Dir / "player"});
  const TProgramRun fromImage = RunProgram({VOQCMDLINE_PATH, "--image", Dump, "backup", Dir / "offline"});
  EXPECT_EQ(fromPlayer.Status, 0) << fromPlayer.Err;
  EXPECT_EQ(fromImage.Status, 0) << fromImage.Err;
  EXPECT_EQ(fromImage.Out, fromPlayer.Out);
  for (const std::string name : {"concert.mp3", "a_rather_long_fi.mp3"}) {
    EXPECT_TRUE(ReadFile(Dir / "offline" / name) == ReadFile(Dir / "player" / name)) << name;
  }
  EXPECT_TRUE(ReadFile(Dir / "offline" / "concert.mp3") == ReadFile(Song(0)));
}

// A dump into an image of another player, or into a file that is no image:
// one line, status 1, and the file as it was; --force takes the image of
// another player.
TEST_F(DumpEndToEnd, AnImageOfAnotherPlayerOrAFileThatIsNoImageIsRefusedAndLeftAsItWas) {
  const fs::path image = MakeImage({"--blocks", "2"});
  ASSERT_EQ(RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Dump}).Status, 0);
  const std::string before = ImageUpTo(Dump, 3);
  const fs::path other = MakeImage({"--blocks", "3"});
  const TProgramRun another = RunOnPlayer(other, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Dump});
  EXPECT_EQ(another.Status, 1);
  EXPECT_THAT(another.Err, testing::MatchesRegex("voqcmdline: error: '" + Dump.string() +
                                                 "' is an image of another player \\(page [0-9]+ of block 0 differs\\): "
                                                 "it is left as it was; dump this player into another file, or give "
                                                 "--force before dump to dump into this one \\(every page it holds "
                                                 "is read again and replaced where it differs\\)\n"));
  EXPECT_TRUE(ImageUpTo(Dump, 3) == before) << "the image changed";
  const TProgramRun forced = RunOnPlayer(other, {"--ppdev"}, {VOQCMDLINE_PATH, "--force", "dump", Dump});
  EXPECT_EQ(forced.Status, 0) << forced.Err;
  EXPECT_EQ(PagesNotAsInSource(Dump, other, 3), std::vector<std::string>{});

  const fs::path notes = Dir / "notes.txt";
  std::ofstream(notes) << "my own notes\n";
  const TProgramRun noImage = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", notes});
  EXPECT_EQ(noImage.Status, 1);
  EXPECT_EQ(noImage.Err, "voqcmdline: error: '" + notes.string() + "' exists and is no player image: it is left as it was\n");
  EXPECT_EQ(ReadFile(notes), "my own notes\n");
}

// get from a dump gives the song the player gives; a page the map does not
// hold as good fails the copy visibly, naming the page, and leaves no file;
// backup copies the songs the image holds whole and names the other.
TEST_F(DumpEndToEnd, GetAndBackupFromADumpCopyTheSongsOrFailVisiblyOnAPageNotReadGood) {
  const fs::path image = MakeImage({"--blocks", "2"});
  ASSERT_EQ(RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Dump}).Status, 0);
  const TProgramRun get = RunProgram({VOQCMDLINE_PATH, "--image", Dump, "get", "0", Dir / "copy.mp3"});
  EXPECT_EQ(get.Status, 0) << get.Err;
  EXPECT_THAT(get.Out, HasSubstr("Completed"));
  EXPECT_TRUE(ReadFile(Dir / "copy.mp3") == ReadFile(Song(0)));

  // The pages of block 1, where song 0 lies, not read.
  {
    WriteAt(Dump, MapOffset + 64, std::string(64, '\0'));
  }
  const TProgramRun missing = RunProgram({VOQCMDLINE_PATH, "--image", Dump, "get", "0", Dir / "again.mp3"});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_THAT(missing.Out, Not(HasSubstr("Completed")));
  EXPECT_EQ(missing.Err, "voqcmdline: error: Song 0 was not copied completely: page 0 of block 1 is not in the image "
                         "as read good: dump the player into the image again to read it; copying stopped after 0 of "
                         "8492 bytes; '" + (Dir / "again.mp3").string() + "' was not created; --salvage copies what can "
                         "be had\n");
  EXPECT_FALSE(fs::exists(Dir / "again.mp3"));

  const TProgramRun backup = RunProgram({VOQCMDLINE_PATH, "--image", Dump, "backup", Dir / "songs"});
  EXPECT_EQ(backup.Status, 1);
  const std::string why = "page 0 of block 1 is not in the image as read good: dump the player into the image again "
                          "to read it";
  EXPECT_EQ(backup.Err, "voqcmdline: slot 0 (concert.mp3) was not copied: " + why + "\n");
  EXPECT_THAT(backup.Out, HasSubstr("Slot 0: concert.mp3 (8kb) failed: " + why + "\n"));
  EXPECT_THAT(backup.Out, HasSubstr("Songs copied: 1, already there: 0, failed: 1;"));
  EXPECT_THAT(backup.Out, HasSubstr("; --salvage copies what can be had\n"));
  EXPECT_FALSE(fs::exists(Dir / "songs" / "concert.mp3"));
  EXPECT_TRUE(ReadFile(Dir / "songs" / "a_rather_long_fi.mp3") == ReadFile(Song(1)));
}

// Ctrl-C part-way, in the free blocks' first reads or their verifying
// reads: one line, the pages read kept; a second run, through a flaky cable,
// completes the image. voqsim refuses an image with pages missing unless
// asked to serve them as erased.
TEST_F(DumpEndToEnd, CtrlCEndsADumpThatASecondRunCompletes) {
  const fs::path image = MakeImage({"--blocks", "60"});
  // The free blocks' lines at each tenth: the first of them, the seventh.
  for (const std::size_t tenth : {1, 7}) {
    SCOPED_TRACE(tenth);
    fs::remove(Dump);
    test::TStartedProgram run(OnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Dump}));
    const TProgramRun stopped = InterruptOnceWritten(run, "\nFree blocks: ", tenth);
    EXPECT_EQ(stopped.Status, 1) << stopped.Err;
    EXPECT_THAT(stopped.Err, testing::MatchesRegex("Dump interrupted: [0-9]+ of 3904 pages are verified, [0-9]+ "
                                                   "read once, in '.*': run dump again to continue; songs "
                                                   "verified in it: 2 of 2, which .*\n"));

    if (tenth == 1) {
      const TProgramRun refused = RunOnPlayer(Dump, {"--ppdev"}, {VOQCMDLINE_PATH, "list"});
      EXPECT_EQ(refused.Status, 1);
      const TProgramRun erased = RunOnPlayer(Dump, {"--ppdev", "--missing-as-erased"}, {VOQCMDLINE_PATH, "list"});
      EXPECT_EQ(erased.Status, 0) << erased.Err;
    }

    const TProgramRun again =
        RunOnPlayer(image, {"--ppdev", "--flaky", "0.0001", "--seed", "6"}, {VOQCMDLINE_PATH, "dump", Dump});
    EXPECT_EQ(again.Status, 0) << again.Err;
    EXPECT_EQ(PagesNotAsInSource(Dump, image, 60), std::vector<std::string>{});
  }
}

// Through a cable that garbles one byte in ten thousand, or in a thousand,
// a dump holds every page as the player holds it, verified; or it fails
// visibly, naming the pages.
TEST_F(DumpEndToEnd, ADumpThroughAFlakyCableIsTheSourcePageByPageOrFailsVisibly) {
  const fs::path image = MakeImage({"--blocks", "20"});
  for (const char* rate : {"0.0001", "0.001"}) {
    for (const char* seed : {"1", "2", "3"}) {
      SCOPED_TRACE(std::string(rate) + ", seed " + seed);
      fs::remove(Dump);
      const TProgramRun dump =
          RunOnPlayer(image, {"--ppdev", "--flaky", rate, "--seed", seed}, {VOQCMDLINE_PATH, "dump", Dump});
      if (dump.Status == 0) {
        EXPECT_THAT(dump.Out, HasSubstr("\nPages verified: 1344 of 1344, read once: 0, failed: 0;"));
        EXPECT_EQ(PagesNotAsInSource(Dump, image, 20), std::vector<std::string>{});
      } else {
        EXPECT_EQ(dump.Status, 1);
        EXPECT_THAT(dump.Err, HasSubstr(" did not come: "));
      }
    }
  }
}

// A dump stopped in its first pass, its second or its retries (the player
// lost with the lines high or low), resumed through a flaky cable: the image
// is the source, page by page.
TEST_F(DumpEndToEnd, ADumpStoppedInEitherPassIsResumedThroughAFlakyCable) {
  const fs::path image = MakeImage({"--blocks", "20"});
  struct TCase {
    const char* Name;
    std::vector<std::string> Faults;
  };
  // Block 0 takes 128 reads, each pass 1280.
  // The page that never gets ready fails in the first pass, is left out of
  // the second, and is the one page of the retries, the 2689th transfer on
  // a clean cable.
  const std::vector<TCase> cases = {
      {"first pass, lines low", {"--flaky", "0.0001", "--seed", "4", "--unplug-after", "600", "--lines", "low"}},
      {"second pass, lines high", {"--flaky", "0.0001", "--seed", "4", "--unplug-after", "2000", "--lines", "high"}},
      {"retries, lines high", {"--never-ready", "3:5", "--unplug-after", "2688", "--lines", "high"}},
      {"retries, lines low", {"--never-ready", "3:5", "--unplug-after", "2688", "--lines", "low"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(Dump);
    std::vector<std::string> options = {"--ppdev"};
    options.insert(options.end(), c.Faults.begin(), c.Faults.end());
    const TProgramRun lost = RunOnPlayer(image, options, {VOQCMDLINE_PATH, "dump", Dump});
    EXPECT_EQ(lost.Status, 1);
    EXPECT_THAT(lost.Err, StartsWith("voqcmdline: error: The dump stopped: the player did not deliver page "));
    if (c.Faults.front() == "--never-ready") {
      EXPECT_THAT(lost.Err, HasSubstr(" deliver page 5 of block 3 "));
    }
    const TProgramRun again =
        RunOnPlayer(image, {"--ppdev", "--flaky", "0.0001", "--seed", "5"}, {VOQCMDLINE_PATH, "dump", Dump});
    EXPECT_EQ(again.Status, 0) << again.Err;
    EXPECT_THAT(again.Out, StartsWith("Completing the image '" + Dump.string() + "' ...\n"));
    EXPECT_EQ(PagesNotAsInSource(Dump, image, 20), std::vector<std::string>{});
  }

}

// --single-pass: every page read once, status 1 and a line saying so; a
// dump without it verifies them.
TEST_F(DumpEndToEnd, ASinglePassIsVerifiedByTheNextDump) {
  const fs::path image = MakeImage({"--blocks", "2"});
  const TProgramRun once = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "--single-pass", "dump", Dump});
  EXPECT_EQ(once.Status, 1);
  EXPECT_THAT(once.Out, HasSubstr("\nPages verified: 64 of 192, read once: 128, failed: 0; bytes read: 135168 in "));
  EXPECT_EQ(once.Err,
            "voqcmdline: 128 pages are read once only, not verified: a dump without --single-pass verifies them\n");
  const TProgramRun verify = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Dump});
  EXPECT_EQ(verify.Status, 0) << verify.Err;
  EXPECT_THAT(verify.Out, HasSubstr("\nPages verified: 192 of 192, read once: 0, failed: 0; bytes read: 135168 in "));
  EXPECT_EQ(PagesNotAsInSource(Dump, image, 2), std::vector<std::string>{});
}

// A page of the image changed in the file (a damaged disk): --image get
// names it in one line and fails; the next dump says so and reads it again.
TEST_F(DumpEndToEnd, APageDamagedInTheImageIsFoundByGetAndReadAgainByDump) {
  const fs::path image = MakeImage({"--blocks", "2"});
  ASSERT_EQ(RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Dump}).Status, 0);
  // Stored bytes are the complement of the page's: any other byte will do.
  const std::uint64_t at = PagesOffset + (64 + 3) * 528 + 40;
  WriteAt(Dump, at, std::string(1, static_cast<char>(ReadFile(Dump, at, 1)[0] ^ 0x20)));

  const TProgramRun get = RunProgram({VOQCMDLINE_PATH, "--image", Dump, "get", "0", Dir / "copy.mp3"});
  EXPECT_EQ(get.Status, 1);
  EXPECT_EQ(get.Err, "voqcmdline: error: Song 0 was not copied completely: page 3 of block 1 no longer matches its "
                     "checksum in the image, whose file is damaged: dump the player into the image again to read it; "
                     "copying stopped after 0 of 8492 bytes; '" + (Dir / "copy.mp3").string() +
                         "' was not created; --salvage copies what can be had\n");
  EXPECT_FALSE(fs::exists(Dir / "copy.mp3"));

  const TProgramRun dump = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Dump});
  EXPECT_EQ(dump.Status, 0) << dump.Err;
  EXPECT_THAT(dump.Out, StartsWith("Completing the image '" + Dump.string() +
                                   "' ...\n1 page of the image no longer matches its checksum: it is read again\n"));
  EXPECT_THAT(dump.Out, HasSubstr("\nPages verified: 192 of 192, read once: 0, failed: 0; bytes read: " +
                                  std::to_string((128 + 2) * 528) + " in "));
  EXPECT_EQ(PagesNotAsInSource(Dump, image, 2), std::vector<std::string>{});
}

// An image of the version before the checksums (its good pages map byte 1,
// no checksum area) is read by --image as before, and a dump verifies its
// pages and makes it of the version of today.
TEST_F(DumpEndToEnd, AnImageOfTheVersionBeforeIsReadAndCompletedByDump) {
  const fs::path image = MakeImage({"--blocks", "2"});
  ASSERT_EQ(RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Dump}).Status, 0);
  WriteAt(Dump, VersionOffset, std::string("\x02\0\0\0", 4));
  fs::resize_file(Dump, ChecksumsOffset);

  const TProgramRun list = RunProgram({VOQCMDLINE_PATH, "--image", Dump, "list"});
  EXPECT_EQ(list.Status, 0) << list.Err;
  EXPECT_EQ(list.Out, RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "list"}).Out);

  const TProgramRun dump = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Dump});
  EXPECT_EQ(dump.Status, 0) << dump.Err;
  // Block 0 twice, each other page once more.
  EXPECT_THAT(dump.Out, HasSubstr("\nPages verified: 192 of 192, read once: 0, failed: 0; bytes read: " +
                                  std::to_string((128 + 128) * 528) + " in "));
  EXPECT_EQ(ReadFile(Dump, VersionOffset, 4), std::string("\x03\0\0\0", 4));
  EXPECT_EQ(PagesNotAsInSource(Dump, image, 2), std::vector<std::string>{});
}

// Another player's image is refused, and left byte for byte as it was, also
// when it holds no page of block 0 (the pages of songs it holds tell); with
// --force it is taken and becomes this player's image.
TEST_F(DumpEndToEnd, AnotherPlayersImageWithoutBlockZeroIsRefusedUnlessForced) {
  const fs::path image = MakeImage({"--blocks", "2"});
  ASSERT_EQ(RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Dump}).Status, 0);
  WriteAt(Dump, MapOffset, std::string(64, '\0'));  // block 0 not read
  const std::uintmax_t size = fs::file_size(Dump);
  const std::string before = ImageUpTo(Dump, 3);
  // Another player: the same songs the other way round.
  const fs::path other = Dir / "other.img";
  ASSERT_EQ(RunProgram({VOQSIM_PATH, "mkimage", "--blocks", "2", other, Song(1), Song(0)}).Status, 0);

  const TProgramRun refused = RunOnPlayer(other, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Dump});
  EXPECT_EQ(refused.Status, 1);
  EXPECT_THAT(refused.Err, testing::MatchesRegex("voqcmdline: error: '" + Dump.string() +
                                                 "' is an image of another player \\(page [0-9]+ of block [12] "
                                                 "differs, and the image holds no page of block 0 read agreeing\\): "
                                                 "it is left as it was; .* --force .*\n"));
  EXPECT_TRUE(ImageUpTo(Dump, 3) == before) << "the image changed";
  EXPECT_EQ(fs::file_size(Dump), size);

  const TProgramRun forced = RunOnPlayer(other, {"--ppdev"}, {VOQCMDLINE_PATH, "--force", "dump", Dump});
  EXPECT_EQ(forced.Status, 0) << forced.Err;
  EXPECT_EQ(PagesNotAsInSource(Dump, other, 2), std::vector<std::string>{});
}

// A chip that does not answer the first dump (the table, with blocks on it,
// makes no sense then: every block of chip 0 is read) and answers the
// second is no sign of another player: its blocks are read, and the image
// is the player's.
TEST_F(DumpEndToEnd, AChipAnsweringOnlyInTheSecondRunIsRead) {
  const fs::path image = MakeImage({"--chips", "2", "--blocks", "520"});
  const TProgramRun first =
      RunOnPlayer(image, {"--ppdev", "--silent-chip", "1"}, {VOQCMDLINE_PATH, "dump", Dump});
  EXPECT_EQ(first.Status, 0) << first.Err;
  EXPECT_THAT(first.Out, HasSubstr("\nThe block table makes no sense (block 512 is present on a chip place with no "
                                   "chip): every block of the chips that answer was read\n"));
  const TProgramRun second = RunOnPlayer(image, {"--ppdev"}, {VOQCMDLINE_PATH, "dump", Dump});
  EXPECT_EQ(second.Status, 0) << second.Err;
  EXPECT_THAT(second.Out, HasSubstr("\nThe player's chip 1 answered this time and not when the image was begun: its "
                                    "blocks were read\n"));
  EXPECT_THAT(second.Out, HasSubstr("\nPages verified: 33344 of 33344, read once: 0, failed: 0;"));
  EXPECT_EQ(PagesNotAsInSource(Dump, image, 520), std::vector<std::string>{});
  const TProgramRun list = RunOnPlayer(Dump, {"--ppdev"}, {VOQCMDLINE_PATH, "list"});
  EXPECT_EQ(list.Status, 0) << list.Err;
}

}  // namespace
}  // namespace voq
