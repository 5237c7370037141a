// The backup command on the virtual player: every song into a folder under a
// safe form of its stored name with its stored time, the exact lines, the
// traffic (one load, then each song's pages), a second run that reads no
// song, files of the user that are never changed, a player lost part-way, a
// folder that cannot be used, and Ctrl-C.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/BackupCommand.h"
#include "frontend/CommandLine.h"
#include "frontend/SongBackup.h"
#include "frontend/SongFileName.h"
#include "player/Filesystem.h"
#include "player/Timestamp.h"
#include "support/FileBytes.h"
#include "support/PlayerImageFixture.h"
#include "support/StringConsole.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

namespace voq {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test::TPageRef;

const std::string InfoLine = "Downloading filesystem information ...\n";

// One hour east of UTC all year: a stored time taken as UTC instead of local
// time is an hour off.
constexpr const char* TestZone = "TST-1";

// Seconds since the epoch of a time of day in UTC.
std::time_t UtcSeconds(int y, unsigned m, unsigned d, int h, int min) {
  using namespace std::chrono;
  return system_clock::to_time_t(sys_days(year{y} / month{m} / day{d}) + hours{h} + minutes{min});
}

// The stored timestamp of the song in slot, and the file time it gives in
// TestZone: each slot has a day of its own.
TDateTime StoredTime(std::int32_t slot) { return {2004, 5, slot + 1, 7, 8}; }
std::time_t FileTimeOf(std::int32_t slot) { return UtcSeconds(2004, 5, static_cast<unsigned>(slot + 1), 6, 8); }

using test::ReadFile;

std::string AsText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::time_t ModifiedAt(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mtim.tv_sec;
}

std::string Line(std::int32_t slot, const std::string& name, std::uint32_t size, const std::string& result) {
  return "Slot " + std::to_string(slot) + ": " + name + " (" + std::to_string(size / 1024) + "kb) " + result + "\n";
}

std::string Summary(int copied, int there, int failed, std::uint64_t bytes) {
  return "Songs copied: " + std::to_string(copied) + ", already there: " + std::to_string(there) +
         ", failed: " + std::to_string(failed) + "; bytes copied: " + std::to_string(bytes) + "\n";
}

class TBackupCommandTest : public test::TPlayerImageFixture {
 protected:
  void SetUp() override {
    if (const char* zone = std::getenv("TZ")) SavedZone = zone;
    ::setenv("TZ", TestZone, 1);
    ::tzset();
  }
  void TearDown() override {
    if (SavedZone) {
      ::setenv("TZ", SavedZone->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    TPlayerImageFixture::TearDown();
  }

  // A song in slot under the stored name, with the slot's stored time; its
  // chain is as many blocks as its size needs unless blocks says otherwise.
  // Returns its bytes.
  std::vector<std::uint8_t> PutSong(std::int32_t slot, std::string_view name, std::uint32_t size,
                                    std::int32_t blocks = -1) {
    std::vector<std::uint8_t> bytes = AddSong(slot, size, blocks);
    TFileEntry& entry = Info.Entries.at(static_cast<std::size_t>(slot));
    entry.FileName.fill('\0');
    std::ranges::copy(name.substr(0, entry.FileName.size()), entry.FileName.begin());
    SetEntryTimestamp(entry, StoredTime(slot));
    return bytes;
  }

  // The pages a copy of the song in slot reads: its size's worth of the
  // pages of its chain.
  std::vector<TPageRef> SongPages(std::int32_t slot) const {
    const TFileEntry& entry = Info.Entries.at(static_cast<std::size_t>(slot));
    std::vector<std::int32_t> chain;
    for (std::int32_t block = ChainStart(entry.FirstBlock); block != -1;) {
      chain.push_back(block);
      const std::uint16_t next = Info.Blocks.at(static_cast<std::size_t>(block - 1)).Successor;
      block = ChainStart(next);
    }
    std::vector<TPageRef> pages = test::BlockPages(chain);
    pages.resize((entry.FileSize + FlashPageSize - 1) / FlashPageSize);
    return pages;
  }

  int Backup(bool terminal = false) {
    Publish();
    Player.ClearOperations();
    Console = {};
    Console.Terminal = terminal;
    return RunBackupCommand(Console, Errors, LinkPages, Folder);
  }

  // The names in the folder, sorted: no temporary file may stay behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Folder)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
  }

  std::optional<std::string> SavedZone;
  test::TTempDir Dir;
  std::string Folder = Dir / "songs";
  test::TStringConsole Console;
  test::TStringConsole Errors;
};

struct TSlotCase {
  const char* What;
  std::int32_t Slot;
  std::string Stored;
  std::uint32_t Size;
  std::string Name;    // of the song's line, and of its file unless it failed
  std::string Result;  // the end of the song's line
  std::int32_t Blocks = -1;
  std::int32_t Year = 2004;  // of the stored timestamp; 0 for one that is no valid date
};

TEST_F(TBackupCommandTest, EverySongIsCopiedUnderASafeNameWithItsStoredTimeAndASecondRunReadsNoSong) {
  const std::string damage =
      "failed: Damaged filesystem information: the song's chain of blocks ends after 1 blocks, too short for its "
      "67584 bytes";
  const std::vector<TSlotCase> cases = {
      {"plain name, two pieces", 0, "concert.mp3", BlockSize + 10, "concert.mp3", "copied"},
      {"16 bytes without terminator, cut before the extension", 1, "a_rather_long_fi", 600, "a_rather_long_fi.mp3",
       "copied"},
      {"Latin-1", 2, "Caf\xE9.mp3", 700, "Caf\xC3\xA9.mp3", "copied"},
      {"slash", 3, "AC/DC.mp3", 800, "AC_DC.mp3", "copied"},
      {"empty name", 4, "", 900, "slot 4.mp3", "copied"},
      {"dot dot", 5, "..", 1000, "slot 5.mp3", "copied"},
      // Slot 6 is empty.
      {"same name, first", 7, "twice.mp3", 1100, "twice (slot 7).mp3", "copied"},
      {"same name, second", 8, "twice.mp3", 1200, "twice (slot 8).mp3", "copied"},
      {"damaged chain", 9, "broken.mp3", 2 * BlockSize, "broken.mp3", damage, 1},
      {"invalid timestamp", 10, "notime.mp3", 1300, "notime.mp3",
       "copied; its stored timestamp is no valid date, so the file has the time of the copy", -1, 0},
      // A time that a FAT filesystem, say, would not keep as given.
      {"timestamp before 1980", 11, "old.mp3", 1400, "old.mp3",
       "copied; its stored timestamp 1979-05-12 07:08:00 lies outside the file times every filesystem keeps, so the "
       "file has the time of the copy",
       -1, 1979},
      {"no bytes", 12, "empty.mp3", 0, "empty.mp3", "copied"},
  };
  std::vector<std::vector<std::uint8_t>> songs;
  for (const TSlotCase& c : cases) {
    songs.push_back(PutSong(c.Slot, c.Stored, c.Size, c.Blocks));
    TFileEntry& entry = Info.Entries.at(static_cast<std::size_t>(c.Slot));
    if (c.Year == 0) {
      entry.Month = 13;
    } else {
      TDateTime stored = StoredTime(c.Slot);
      stored.Year = c.Year;
      SetEntryTimestamp(entry, stored);
    }
  }

  const std::time_t start = std::time(nullptr);
  EXPECT_EQ(Backup(), StatusFailure) << "a song failed";
  const std::time_t end = std::time(nullptr);

  std::string firstRun = InfoLine;
  std::string secondRun = InfoLine;
  std::vector<TPageRef> pages = test::InfoPages();
  std::vector<std::string> names;
  std::uint64_t bytes = 0;
  for (const TSlotCase& c : cases) {
    const bool failed = c.Result.starts_with("failed");
    firstRun += Line(c.Slot, c.Name, c.Size, c.Result);
    secondRun += Line(c.Slot, c.Name, c.Size, failed ? c.Result : "already there");
    if (failed) continue;
    bytes += c.Size;
    names.push_back(c.Name);
    const std::vector<TPageRef> song = SongPages(c.Slot);
    pages.insert(pages.end(), song.begin(), song.end());
  }
  EXPECT_EQ(Console.Text, firstRun + Summary(11, 0, 1, bytes));
  // The song that failed is named on standard error too.
  const std::string failure =
      "voqcmdline: slot 9 (broken.mp3) was not copied: " + damage.substr(std::string_view("failed: ").size()) + "\n";
  EXPECT_EQ(Errors.Text, failure);
  std::ranges::sort(names);
  EXPECT_EQ(Names(), names);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TSlotCase& c = cases[i];
    SCOPED_TRACE(c.What);
    const fs::path file = fs::path(Folder) / c.Name;
    if (c.Result.starts_with("failed")) {
      EXPECT_FALSE(fs::exists(file));
      continue;
    }
    EXPECT_TRUE(ReadFile(file) == AsText(songs[i])) << "the bytes of " << file;
    if (c.Year == 2004) {
      EXPECT_EQ(ModifiedAt(file), FileTimeOf(c.Slot));
    } else {
      EXPECT_GE(ModifiedAt(file), start);
      EXPECT_LE(ModifiedAt(file), end);
    }
  }
  // One load, then the pages of each song in slot order, nothing of the
  // damaged one.
  EXPECT_EQ(PagesRead(), pages);
  ExpectWholePagesAfterReadId();

  EXPECT_EQ(Backup(), StatusFailure);
  EXPECT_EQ(Console.Text, secondRun + Summary(0, 11, 1, 0));
  EXPECT_EQ(Errors.Text, failure + failure);
  EXPECT_EQ(PagesRead(), test::InfoPages());
  EXPECT_EQ(Names(), names);
}

TEST_F(TBackupCommandTest, ATerminalSeesTheBarOfGetAndAnythingElsePlainLines) {
  PutSong(0, "tone.mp3", 3 * BlockSize);
  const std::string start = "Slot 0: tone.mp3 (99kb) ";
  const std::string back(42, '\b');

  EXPECT_EQ(Backup(true), StatusSuccess);
  std::vector<std::string> writes = {InfoLine, start, "|" + std::string(40, ' ') + "|", std::string(41, '\b')};
  writes.insert(writes.end(), 40, "=");
  writes.emplace_back("|");
  writes.push_back(back + std::string(42, ' ') + back + "copied\n");
  writes.push_back(Summary(1, 0, 0, 3 * BlockSize));
  EXPECT_EQ(Console.Writes, writes);

  fs::remove_all(Folder);
  EXPECT_EQ(Backup(false), StatusSuccess);
  EXPECT_EQ(Console.Writes, (std::vector<std::string>{InfoLine, start, "copied\n", Summary(1, 0, 0, 3 * BlockSize)}));
}

// What a test puts under the song's own name before the backup.
struct TInTheWay {
  const char* What;
  std::function<void(const fs::path& path, const std::string& song)> Make;
};

TEST_F(TBackupCommandTest, AFileInTheWayIsNeverChangedAndTheSongGoesBesideIt) {
  const std::string song = AsText(PutSong(0, "concert.mp3", 1000));
  const auto plainFile = [](const fs::path& path, const std::string& bytes, std::time_t time) {
    std::ofstream(path, std::ios::binary) << bytes;
    const timespec times[2] = {{time, 0}, {time, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const std::vector<TInTheWay> cases = {
      {"other bytes", [&](const fs::path& path, const std::string&) { plainFile(path, "the user's", FileTimeOf(0)); }},
      // The song's size and bytes, another time: not the song's copy.
      {"another time",
       [&](const fs::path& path, const std::string& bytes) { plainFile(path, bytes, FileTimeOf(0) + 60); }},
      {"a folder", [](const fs::path& path, const std::string&) { fs::create_directory(path); }},
      {"a link that leads nowhere",
       [](const fs::path& path, const std::string&) { fs::create_symlink("nowhere.mp3", path); }},
  };
  for (const TInTheWay& c : cases) {
    SCOPED_TRACE(c.What);
    fs::remove_all(Folder);
    fs::create_directory(Folder);
    const fs::path own = fs::path(Folder) / "concert.mp3";
    c.Make(own, song);
    const fs::file_status before = fs::symlink_status(own);
    const std::string beforeBytes = fs::is_regular_file(before) ? ReadFile(own) : "";
    const std::time_t beforeTime = fs::is_regular_file(before) ? ModifiedAt(own) : 0;

    EXPECT_EQ(Backup(), StatusSuccess);
    EXPECT_EQ(Console.Text, InfoLine +
                                Line(0, "concert.mp3", 1000,
                                     "saved as 'concert (slot 0).mp3' ('concert.mp3' is another file)") +
                                Summary(1, 0, 0, 1000));
    EXPECT_EQ(fs::symlink_status(own).type(), before.type());
    if (fs::is_regular_file(before)) {
      EXPECT_EQ(ReadFile(own), beforeBytes);
      EXPECT_EQ(ModifiedAt(own), beforeTime);
    }
    const fs::path beside = fs::path(Folder) / "concert (slot 0).mp3";
    EXPECT_TRUE(ReadFile(beside) == song);
    EXPECT_EQ(ModifiedAt(beside), FileTimeOf(0));
    EXPECT_EQ(Names(), (std::vector<std::string>{"concert (slot 0).mp3", "concert.mp3"}));

    // The same names are tried in the same order: the copy beside is found.
    EXPECT_EQ(Backup(), StatusSuccess);
    EXPECT_EQ(Console.Text, InfoLine + Line(0, "concert.mp3", 1000, "already there as 'concert (slot 0).mp3'") +
                                Summary(0, 1, 0, 0));
    EXPECT_EQ(PagesRead(), test::InfoPages());
  }

  // Both names taken: the next one has a count.
  fs::remove(fs::path(Folder) / "concert (slot 0).mp3");
  std::ofstream(fs::path(Folder) / "concert (slot 0).mp3") << "also the user's";
  EXPECT_EQ(Backup(), StatusSuccess);
  EXPECT_THAT(Console.Text, HasSubstr("saved as 'concert (slot 0, 2).mp3'"));
  EXPECT_TRUE(ReadFile(fs::path(Folder) / "concert (slot 0, 2).mp3") == song);
  EXPECT_EQ(ReadFile(fs::path(Folder) / "concert (slot 0).mp3"), "also the user's");
}

TEST_F(TBackupCommandTest, AFileThatAppearsWhileTheSongIsCopiedIsNotReplaced) {
  const std::string song = AsText(PutSong(0, "concert.mp3", 3000));
  const fs::path own = fs::path(Folder) / "concert.mp3";
  Publish();
  Console.Terminal = true;
  Console.OnWrite = [&](std::string_view text) {
    if (text == "=" && !fs::exists(own)) std::ofstream(own) << "written meanwhile";
  };
  EXPECT_EQ(RunBackupCommand(Console, Errors, LinkPages, Folder), StatusSuccess);
  EXPECT_THAT(Console.Text, HasSubstr("saved as 'concert (slot 0).mp3' ('concert.mp3' is another file)"));
  EXPECT_EQ(ReadFile(own), "written meanwhile");
  EXPECT_TRUE(ReadFile(fs::path(Folder) / "concert (slot 0).mp3") == song);
  EXPECT_EQ(Names(), (std::vector<std::string>{"concert (slot 0).mp3", "concert.mp3"}));
}

// A slot at a time, as a command that backs songs up as their pages come
// runs it: each outcome a value that its line is made from; a song that
// failed is backed up again later, the summary counting each slot by its
// last outcome; a song in the folder is not backed up twice.
TEST_F(TBackupCommandTest, ASlotAtATimeGivesEachOutcomeAndTheSummaryCountsEachSlotsLast) {
  const std::string one = AsText(PutSong(0, "one.mp3", 2000));
  const std::string two = AsText(PutSong(3, "two.mp3", 3000));
  Publish();
  fs::create_directory(Folder);
  // Every name of the second song is another file's until one is removed.
  for (int index = 0; index < TSongFolder::MostNames; ++index) {
    std::ofstream(fs::path(Folder) / (index == 0 ? "two.mp3" : NameWithSlot("two.mp3", 3, index))) << "other";
  }
  ASSERT_TRUE(LinkPages.Connect());
  TVoqFilesystem filesystem(LinkPages);
  TSongBackup backup(Console, Errors, LinkPages, filesystem, Folder);
  EXPECT_EQ(backup.Slots(), (std::vector<std::int32_t>{0, 3}));

  const TBackupSong first = backup.BackUp(0);
  EXPECT_EQ(first.Outcome, TBackupOutcome::Copied);
  EXPECT_EQ(first.Name, "one.mp3");
  EXPECT_EQ(first.FileName, "one.mp3");
  EXPECT_EQ(first.Copy.File, Folder + "/one.mp3");
  EXPECT_EQ(first.Copy.Bytes, 2000);
  EXPECT_EQ(Console.Text, BackupLineStart(first) + BackupLineEnd(first) + "\n");
  EXPECT_EQ(Console.Text, Line(0, "one.mp3", 2000, "copied"));

  const TBackupSong failed = backup.BackUp(3);
  EXPECT_EQ(failed.Outcome, TBackupOutcome::Failed);
  EXPECT_EQ(failed.Error, "other files hold all of its 100 names");
  EXPECT_EQ(BackupSummaryLine(backup.Summary()), "Songs copied: 1, already there: 0, failed: 1; bytes copied: 2000");
  EXPECT_TRUE(backup.Summary().AnyFailed());

  fs::remove(fs::path(Folder) / "two (slot 3, 7).mp3");
  const TBackupSong copied = backup.BackUp(3);
  EXPECT_EQ(copied.Outcome, TBackupOutcome::Copied);
  EXPECT_EQ(copied.FileName, "two (slot 3, 7).mp3");
  EXPECT_EQ(BackupLineEnd(copied), "saved as 'two (slot 3, 7).mp3' ('two.mp3' is another file)");
  EXPECT_TRUE(ReadFile(fs::path(Folder) / "two (slot 3, 7).mp3") == two);
  const TBackupSummary summary = backup.Summary();
  EXPECT_EQ(BackupSummaryLine(summary), "Songs copied: 2, already there: 0, failed: 0; bytes copied: 5000");
  EXPECT_FALSE(summary.AnyFailed());
  EXPECT_EQ(BackupSummaryJson(summary)["copied"], 2);

  EXPECT_THROW(backup.BackUp(0), std::logic_error) << "in the folder already";
  EXPECT_THROW(backup.BackUp(1), std::logic_error) << "no song";
  EXPECT_TRUE(ReadFile(fs::path(Folder) / "one.mp3") == one);
}

struct TLostCase {
  const char* Name;
  std::uint8_t Lines;
  std::uint32_t PagesBefore;   // page transfers before the cable comes out
  std::string Message;         // how the error starts
  std::vector<std::string> Kept;  // the files that stay
};

void PrintTo(const TLostCase& c, std::ostream* out) { *out << c.Name; }

class TBackupLostPlayerTest : public TBackupCommandTest, public ::testing::WithParamInterface<TLostCase> {};

// Song 0 is four pages; song 1 is a block and ten pages.
TEST_P(TBackupLostPlayerTest, TheBackupEndsAtOnceKeepingTheSongsCompletedWhole) {
  const TLostCase& c = GetParam();
  const std::string first = AsText(PutSong(0, "one.mp3", 2000));
  PutSong(1, "two.mp3", BlockSize + 5000);
  PutSong(2, "three.mp3", 100);
  Player.SetUnpluggedLines(c.Lines);
  Player.UnplugAfter(c.PagesBefore);

  const std::string message = test::ThrownMessage<std::runtime_error>([&] { Backup(); });
  EXPECT_THAT(message, ::testing::StartsWith(c.Message));
  EXPECT_THAT(message, HasSubstr("bytes; '" + Folder + "/"));
  EXPECT_THAT(message, ::testing::EndsWith("' was not created"));
  EXPECT_EQ(message.find('\n'), std::string::npos) << "one line";
  EXPECT_THAT(Console.Text, Not(HasSubstr("Songs copied")));
  EXPECT_THAT(Console.Text, Not(HasSubstr("three.mp3"))) << "nothing after the song under way";
  EXPECT_EQ(Names(), c.Kept);
  if (!c.Kept.empty()) {
    EXPECT_TRUE(ReadFile(fs::path(Folder) / "one.mp3") == first);
    EXPECT_EQ(ModifiedAt(fs::path(Folder) / "one.mp3"), FileTimeOf(0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TBackupLostPlayerTest,
    ::testing::Values(
        TLostCase{"InTheSecondSongLinesHigh", sim::TVirtualPlayer::LinesHigh, 64 + 4 + 20,
                  "Song 1 was not copied completely: the player did not deliver page ", {"one.mp3"}},
        TLostCase{"InTheSecondSongLinesLow", sim::TVirtualPlayer::LinesLow, 64 + 4 + 20,
                  "Song 1 was not copied completely: the player did not deliver page ", {"one.mp3"}},
        // The check after a song's last page keeps a copy the player did
        // not see through from being put in place.
        TLostCase{"AfterTheFirstSongsLastPageLinesHigh", sim::TVirtualPlayer::LinesHigh, 64 + 4,
                  "Song 0 was not copied completely: the player did not confirm the pages read last", {}},
        TLostCase{"AfterTheFirstSongsLastPageLinesLow", sim::TVirtualPlayer::LinesLow, 64 + 4,
                  "Song 0 was not copied completely: the player did not confirm the pages read last", {}}),
    [](const ::testing::TestParamInfo<TLostCase>& param) { return std::string(param.param.Name); });

TEST_F(TBackupCommandTest, AFolderThatCannotBeCreatedIsOneLineAndNoSongIsRead) {
  PutSong(0, "one.mp3", 2000);
  std::ofstream(Dir / "plain") << "a file";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Dir / "missing" / "songs", ": No such file or directory"},
      {Dir / "plain", ": a file of that name is in the way"},
      {"", ": No such file or directory"},
  };
  for (const auto& [folder, reason] : cases) {
    Folder = folder;
    EXPECT_EQ(Backup(), StatusFailure) << folder;
    EXPECT_EQ(Console.Text, InfoLine + "Could not create folder '" + folder + "'" + reason + "\n");
    EXPECT_EQ(PagesRead(), test::InfoPages()) << folder;
  }
  EXPECT_FALSE(fs::exists(Dir / "missing"));
  EXPECT_EQ(ReadFile(Dir / "plain"), "a file");
  EXPECT_EQ(Errors.Text, "");
}

// Root may write anywhere: the backup into a folder without write permission
// then runs in a child as nobody.
TEST_F(TBackupCommandTest, AFolderThatCannotBeWrittenIsOneLineAndNoSongIsRead) {
  PutSong(0, "one.mp3", 2000);
  Publish();
  fs::create_directory(Folder);
  fs::permissions(Folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(Dir.Get(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const auto backUp = [&] {
    const int status = RunBackupCommand(Console, Errors, LinkPages, Folder);
    return status == StatusFailure &&
           Console.Text == InfoLine + "Could not write to folder '" + Folder + "': Permission denied\n" &&
           PagesRead() == test::InfoPages();
  };
  if (::geteuid() == 0) {
    ::testing::FLAGS_gtest_death_test_style = "fast";
    EXPECT_EXIT(
        {
          constexpr uid_t Nobody = 65534;
          if (::setresgid(Nobody, Nobody, Nobody) != 0 || ::setresuid(Nobody, Nobody, Nobody) != 0) std::_Exit(3);
          std::_Exit(backUp() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  } else {
    EXPECT_TRUE(backUp()) << Console.Text;
  }
  EXPECT_THAT(Names(), ::testing::IsEmpty());
}

TEST_F(TBackupCommandTest, CtrlCLeavesTheSongsCompletedAndNoTemporaryFile) {
  const std::string first = AsText(PutSong(0, "one.mp3", 2000));
  PutSong(1, "two.mp3", 3 * BlockSize);
  Publish();
  ::testing::FLAGS_gtest_death_test_style = "fast";
  EXPECT_EXIT(
      {
        Console.Terminal = true;
        Console.OnWrite = [&](std::string_view text) {
          // Half-way through the second song.
          if (text == "=" && Console.Text.find("two.mp3") != std::string::npos &&
              Console.Text.ends_with(std::string(20, '='))) {
            ::raise(SIGINT);
          }
        };
        RunBackupCommand(Console, Errors, LinkPages, Folder);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EQ(Names(), std::vector<std::string>{"one.mp3"});
  EXPECT_TRUE(ReadFile(fs::path(Folder) / "one.mp3") == first);
}

}  // namespace
}  // namespace voq
