// backup with the real programs: the songs of an image copied into a folder
// under their stored names with their stored times, a second run that copies
// nothing and a player lost part-way; and a verified backup over a flaky
// cable.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "EndToEndFixture.h"

namespace voq {
namespace {

using namespace e2e;

std::time_t ModifiedAt(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mtim.tv_sec;
}

// The names the songs of the image get, and their stored times (to the
// minute) in UTC.
const std::vector<std::string> Names = {"concert.mp3", "a_rather_long_fi.mp3"};
const std::vector<std::time_t> StoredTimes = {1083827280, 946684740};

class BackupEndToEnd : public EndToEnd {
 protected:
  std::string SongLine(std::size_t index, const std::string& result) const {
    return "Slot " + std::to_string(index) + ": " + Names.at(index) + " (" +
           std::to_string(fs::file_size(Song(index)) / 1024) + "kb) " + result + "\n";
  }

  const fs::path Folder = Dir / "songs";
  const std::string InfoLine = "Downloading filesystem information ...\n";
};

// The cases that run both ways to the port.
class BackupEndToEndWay : public ByWay<BackupEndToEnd> {};
INSTANTIATE_TEST_SUITE_P(Port, BackupEndToEndWay, testing::ValuesIn(PpdevOnly), WayName);

TEST_P(BackupEndToEndWay, CopiesEverySongUnderItsStoredNameAndTimeAndASecondRunCopiesNothing) {
  const fs::path image = MakeImage();
  const std::string bytes = std::to_string(fs::file_size(Song(0)) + fs::file_size(Song(1)));

  const TProgramRun first = RunOnPlayer(image, {}, {VOQCMDLINE_PATH, "backup", Folder});
  EXPECT_EQ(first.Out, InfoLine + SongLine(0, "copied") + SongLine(1, "copied") +
                           "Songs copied: 2, already there: 0, failed: 0; bytes copied: " + bytes + "\n");
  EXPECT_EQ(first.Err, "");
  EXPECT_EQ(first.Status, 0);
  for (std::size_t i = 0; i < Names.size(); ++i) {
    EXPECT_TRUE(ReadFile(Folder / Names[i]) == ReadFile(Song(i))) << Names[i] << " differs from " << Song(i);
    EXPECT_EQ(ModifiedAt(Folder / Names[i]), StoredTimes[i]) << Names[i];
  }

  const TProgramRun second = RunOnPlayer(image, {}, {VOQCMDLINE_PATH, "backup", Folder});
  EXPECT_EQ(second.Out, InfoLine + SongLine(0, "already there") + SongLine(1, "already there") +
                            "Songs copied: 0, already there: 2, failed: 0; bytes copied: 0\n");
  EXPECT_EQ(second.Status, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(Folder), fs::directory_iterator()), 2);
}

// Song 0 is block 1, 17 pages; the cable comes out in the pages of song 1,
// after its page 2, or with power gone in the middle of page 3, whose last
// bytes then read the floating lines: page 4 tells. A run with the player
// back copies the rest.
TEST_P(BackupEndToEndWay, APlayerLostPartWayEndsTheRunKeepingTheSongsCompleted) {
  const fs::path image = MakeImage();
  const std::string end = "; copying stopped after 0 of " + std::to_string(fs::file_size(Song(1))) + " bytes; '" +
                          (Folder / Names[1]).string() + "' was not created\n";
  struct TCut {
    const char* Lines;
    bool MidPage;
  };
  for (const TCut cut : {TCut{"high", false}, TCut{"low", false}, TCut{"high", true}, TCut{"low", true}}) {
    const std::string faults = std::string("lines ") + cut.Lines + (cut.MidPage ? ", mid-page" : "");
    fs::remove_all(Folder);
    std::vector<std::string> options{"--unplug-after", "84", "--lines", cut.Lines};
    if (cut.MidPage) options.insert(options.end(), {"--mid-page", "500"});
    const std::string start = "voqcmdline: error: Song 1 was not copied completely: the player did not deliver page " +
                              std::string(cut.MidPage ? "4" : "3") + " of block 2 because it ";
    const TProgramRun run = RunOnPlayer(image, options, {VOQCMDLINE_PATH, "backup", Folder});
    EXPECT_EQ(run.Status, 1) << faults;
    EXPECT_EQ(run.Out, InfoLine + SongLine(0, "copied") + SongLine(1, "")) << faults;
    // The poll before the page, or chip 0's identification, finds the
    // player gone, whichever comes first under the tracer.
    EXPECT_TRUE(run.Err == start + "stopped answering" + end ||
                run.Err == start + "went away (it no longer answers as it did)" + end)
        << faults << ": " << run.Err;
    EXPECT_TRUE(ReadFile(Folder / Names[0]) == ReadFile(Song(0))) << faults;
    EXPECT_EQ(ModifiedAt(Folder / Names[0]), StoredTimes[0]) << faults;
    EXPECT_EQ(std::distance(fs::directory_iterator(Folder), fs::directory_iterator()), 1) << faults;
  }

  // The player back (new batteries): the same command goes on where it stopped.
  const TProgramRun again = RunOnPlayer(image, {}, {VOQCMDLINE_PATH, "backup", Folder});
  EXPECT_EQ(again.Out, InfoLine + SongLine(0, "already there") + SongLine(1, "copied") +
                           "Songs copied: 1, already there: 1, failed: 0; bytes copied: " +
                           std::to_string(fs::file_size(Song(1))) + "\n");
  EXPECT_EQ(again.Status, 0) << again.Err;
  for (std::size_t i = 0; i < Names.size(); ++i)
    EXPECT_TRUE(ReadFile(Folder / Names[i]) == ReadFile(Song(i))) << Names[i] << " differs from " << Song(i);
}

// Over a cable that reads one byte in a thousand with a wrong nibble, in the
// page data and in the status and identification exchanges, a verified
// backup copies every song exactly; one line on standard error says how
// many pages were read again. (About 30 s through the tracer.)
TEST_P(BackupEndToEndWay, AVerifiedBackupOverAFlakyCableCopiesEverySongExactly) {
  const fs::path image = MakeImage();
  const std::string bytes = std::to_string(fs::file_size(Song(0)) + fs::file_size(Song(1)));
  const TProgramRun run = RunOnPlayer(image, {"--flaky", "0.001", "--seed", "3", "--flaky-exchanges"},
                                      {VOQCMDLINE_PATH, "--verify", "backup", Folder});
  EXPECT_EQ(run.Out, InfoLine + SongLine(0, "copied") + SongLine(1, "copied") +
                         "Songs copied: 2, already there: 0, failed: 0; bytes copied: " + bytes + "\n");
  EXPECT_EQ(run.Status, 0) << run.Err;
  for (std::size_t i = 0; i < Names.size(); ++i) {
    EXPECT_TRUE(ReadFile(Folder / Names[i]) == ReadFile(Song(i))) << Names[i] << " differs from " << Song(i);
  }
  EXPECT_TRUE(run.Err.starts_with("Verify: ") && run.Err.find('\n') == run.Err.size() - 1) << run.Err;
}

}  // namespace
}  // namespace voq
