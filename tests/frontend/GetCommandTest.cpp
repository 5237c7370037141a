// The get command end to end on the virtual player: the file's bytes, the
// exact console output with the progress bar growing piece by piece, the
// slot and file errors, and copies that fail half-way.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "frontend/VOQCommandLineMain.h"
#include "support/PlayerImageFixture.h"
#include "support/StringConsole.h"

namespace voq {
namespace {

using ::testing::HasSubstr;
using test::TPageRef;
using TCells = std::vector<std::pair<std::uint64_t, int>>;  // page reads so far, cells filled

using test::InfoPageReads;
const std::string InfoLine = "Downloading filesystem information ...\n";

std::string Backspaces(std::size_t count) { return std::string(count, '\b'); }

// The writes of a copy that filled cells cells and then completed, or else
// ended the bar's line there.
std::vector<std::string> BarWrites(int cells, bool completed) {
  std::vector<std::string> writes = {InfoLine, "Downloading file: ", "|" + std::string(40, ' ') + "|",
                                     Backspaces(41)};
  for (int cell = 0; cell < cells; ++cell) writes.emplace_back("=");
  if (completed) {
    writes.emplace_back("|");
    writes.push_back(Backspaces(42) + std::string(42, ' ') + Backspaces(42) + "Completed\n");
  } else {
    writes.emplace_back("\n");
  }
  return writes;
}

std::vector<std::uint8_t> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TGetCommandTest : public test::TPlayerImageFixture {
 protected:
  void SetUp() override {
    Directory = std::filesystem::path(::testing::TempDir()) /
                ("voq_get_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(Directory);
    std::filesystem::create_directories(Directory);
    Path = (Directory / "song.mp3").string();
    // At each "=" the page reads so far: the cells that each piece filled.
    Console.OnWrite = [this](std::string_view text) {
      if (text == "=") ++CellsAtPageReads[Player.PageReads()];
    };
  }
  void TearDown() override {
    std::filesystem::remove_all(Directory);
    TPlayerImageFixture::TearDown();
  }

  void Get(std::int32_t slot, const std::string& fileName) {
    Publish();
    RunGetCommand(Console, Link, slot, fileName);
  }

  // The cell count after each piece, with the page reads made by then.
  TCells CellsAfterEachPiece() const {
    TCells cells;
    int total = 0;
    for (const auto& [pageReads, filled] : CellsAtPageReads) cells.emplace_back(pageReads, total += filled);
    return cells;
  }

  std::filesystem::path Directory;
  std::string Path;
  test::TStringConsole Console;
  std::map<std::uint64_t, int> CellsAtPageReads;
};

struct TCopyCase {
  const char* Name;
  std::uint32_t Size;
  std::vector<std::int32_t> Chain;  // empty: the first free blocks
  TCells Cells;                     // after each piece
};

void PrintTo(const TCopyCase& c, std::ostream* out) { *out << c.Name; }

class TGetCopyTest : public TGetCommandTest, public ::testing::WithParamInterface<TCopyCase> {};

TEST_P(TGetCopyTest, CopiesTheSongByteForByteWhileTheBarGrows) {
  const TCopyCase& c = GetParam();
  AddSong(0, 2 * BlockSize);  // slot 0 is not the one asked for
  const std::vector<std::uint8_t> song = c.Chain.empty() ? AddSong(5, c.Size) : AddSong(5, c.Size, c.Chain);

  Get(5, Path);

  EXPECT_EQ(FileBytes(Path), song);
  EXPECT_EQ(Console.Writes, BarWrites(c.Cells.empty() ? 0 : 40, true));
  EXPECT_EQ(CellsAfterEachPiece(), c.Cells);
  const std::vector<TPageRef> read = PagesRead();
  ASSERT_GE(read.size(), InfoPageReads);
  EXPECT_EQ(std::vector(read.begin(), read.begin() + InfoPageReads), test::InfoPages());
  if (!c.Chain.empty()) {
    EXPECT_EQ(std::vector(read.begin() + InfoPageReads, read.end()), test::BlockPages(c.Chain));
  }
  ExpectWholePagesAfterReadId();
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TGetCopyTest,
    ::testing::Values(
        TCopyCase{"Size0", 0, {}, {}},
        TCopyCase{"Size1", 1, {}, {{InfoPageReads + 1, 40}}},
        TCopyCase{"Size527", 527, {}, {{InfoPageReads + 1, 40}}},
        TCopyCase{"Size528", 528, {}, {{InfoPageReads + 1, 40}}},
        TCopyCase{"Size529", 529, {}, {{InfoPageReads + 2, 40}}},
        TCopyCase{"Size33792", 33792, {}, {{InfoPageReads + 64, 40}}},
        TCopyCase{"Size33793", 33793, {}, {{InfoPageReads + 64, 39}, {InfoPageReads + 65, 40}}},
        // Chips 1, 0 and 7, not in block order.
        TCopyCase{"ThreeBlocksAcrossChips",
                  3 * 33792,
                  {700, 12, 3900},
                  {{InfoPageReads + 64, 13}, {InfoPageReads + 128, 26}, {InfoPageReads + 192, 40}}}),
    [](const ::testing::TestParamInfo<TCopyCase>& param) { return std::string(param.param.Name); });

TEST_F(TGetCommandTest, ASizeWithTheTopBitSetCopiesNothingLikeSizeZero) {
  AddSong(5, 1000, std::vector<std::int32_t>{40});
  Info.Entries[5].FileSize = 0x80000000U;
  Get(5, Path);
  EXPECT_TRUE(std::filesystem::exists(Path));
  EXPECT_EQ(std::filesystem::file_size(Path), 0U);
  EXPECT_EQ(Console.Writes, BarWrites(0, true));
  EXPECT_EQ(PagesRead(), test::InfoPages());
}

TEST_F(TGetCommandTest, AnExistingFileIsEmptiedAndANewOneGetsMode0666LessTheUmask) {
  const std::vector<std::uint8_t> song = AddSong(5, 529);
  {
    std::ofstream existing(Path, std::ios::binary);
    existing << std::string(100000, 'x');
  }
  Get(5, Path);
  EXPECT_EQ(FileBytes(Path), song);

  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    const std::string fresh = (Directory / ("new" + std::to_string(mask))).string();
    const mode_t saved = ::umask(mask);
    RunGetCommand(Console, Link, 5, fresh);
    ::umask(saved);
    struct stat status {};
    ASSERT_EQ(::stat(fresh.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask) << "umask " << mask;
    EXPECT_EQ(FileBytes(fresh), song);
  }
}

TEST_F(TGetCommandTest, AnEmptySlotCreatesNoFileAndLeavesAnExistingOneAlone) {
  AddSong(4, 1000);
  Get(5, Path);
  EXPECT_EQ(Console.Text, InfoLine + "No such song on player\n\n");
  EXPECT_FALSE(std::filesystem::exists(Path));
  EXPECT_EQ(PagesRead(), test::InfoPages());

  {
    std::ofstream existing(Path, std::ios::binary);
    existing << "keep me";
  }
  RunGetCommand(Console, Link, 5, Path);
  EXPECT_EQ(FileBytes(Path), std::vector<std::uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

TEST_F(TGetCommandTest, AFileThatCannotBeCreatedIsReportedAndTheSongIsNotRead) {
  AddSong(5, 1000);
  Publish();
  const std::string names[] = {(Directory / "missing" / "song.mp3").string(), "", Directory.string()};
  for (const std::string& name : names) {
    Console = {};
    Player.ClearOperations();
    RunGetCommand(Console, Link, 5, name);
    EXPECT_EQ(Console.Text, InfoLine + "Could not create file '" + name + "'\n");
    EXPECT_EQ(PagesRead(), test::InfoPages()) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(Directory / "missing"));
}

TEST_F(TGetCommandTest, APlayerThatDoesNotAnswerGetsNothingWrittenOrCreated) {
  AddSong(5, 1000);
  Publish();
  Player.SetPoweredOn(false);
  RunGetCommand(Console, Link, 5, Path);
  EXPECT_EQ(Console.Text, "");
  EXPECT_FALSE(std::filesystem::exists(Path));
  EXPECT_THAT(PagesRead(), ::testing::IsEmpty());
}

TEST_F(TGetCommandTest, AFilesystemThatCannotBeLoadedCreatesNoFile) {
  AddSong(5, 1000);
  Publish();
  Player.UnplugAfter(10);
  EXPECT_THROW(RunGetCommand(Console, Link, 5, Path), std::runtime_error);
  EXPECT_EQ(Console.Text, InfoLine);
  EXPECT_FALSE(std::filesystem::exists(Path));
}

TEST_F(TGetCommandTest, TheCommandLineCopiesTheSlotItNames) {
  AddSong(0, 1000);
  const std::vector<std::uint8_t> song = AddSong(5, 70000);
  Publish();
  const std::string_view args[] = {"GET", "$5", Path};
  RunCommandLine(args, Console, [this]() -> TVoqLink& { return Link; });
  EXPECT_EQ(FileBytes(Path), song);
  EXPECT_EQ(Console.Writes, BarWrites(40, true));
}

// ---------------------------------------------------------------------------
// Copies that cannot be completed.

TEST_F(TGetCommandTest, AWriteCutShortByTheFileSizeLimitStopsTheCopy) {
  const std::vector<std::uint8_t> song = AddSong(3, 3 * BlockSize);
  constexpr rlim_t Limit = 40000;  // the second piece is written in part, then refused
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = Limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  try {
    Get(3, Path);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("writing to '" + Path + "' failed"));
    // The bytes of the write that was cut short stay too, and count.
    EXPECT_THAT(error.what(), HasSubstr("copying stopped after 40000 of 101376 bytes"));
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previousHandler);
  EXPECT_EQ(FileBytes(Path), std::vector(song.begin(), song.begin() + Limit));
  EXPECT_EQ(Console.Writes, BarWrites(13, false));
}

struct TFailureCase {
  const char* Name;
  std::uint32_t Size;
  std::vector<std::int32_t> Chain;
  int UnplugAfterPages;  // song pages that still come; -1: the player stays
  bool FullDisk;
  std::int32_t Copied;   // bytes in the file when the copy stops
  int Cells;
  const char* Reason;
};

void PrintTo(const TFailureCase& c, std::ostream* out) { *out << c.Name; }

class TGetFailureTest : public TGetCommandTest, public ::testing::WithParamInterface<TFailureCase> {};

TEST_P(TGetFailureTest, StopsWithOneErrorAndKeepsWhatWasCopied) {
  const TFailureCase& c = GetParam();
  const std::vector<std::uint8_t> song = AddSong(3, c.Size, c.Chain);
  if (c.UnplugAfterPages >= 0) Player.UnplugAfter(static_cast<std::uint32_t>(InfoPageReads) + c.UnplugAfterPages);
  const std::string name = c.FullDisk ? "/dev/full" : Path;

  std::string message;
  try {
    Get(3, name);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    message = error.what();
  }
  EXPECT_THAT(message, HasSubstr("Song 3 was not copied completely: "));
  EXPECT_THAT(message, HasSubstr(c.Reason));
  EXPECT_THAT(message, HasSubstr("copying stopped after " + std::to_string(c.Copied) + " of " +
                                 std::to_string(c.Size) + " bytes, which stay in '" + name + "'"));
  EXPECT_EQ(message.find('\n'), std::string::npos) << "one line on standard error";
  EXPECT_EQ(Console.Writes, BarWrites(c.Cells, false));
  if (!c.FullDisk) {
    EXPECT_EQ(FileBytes(Path), std::vector(song.begin(), song.begin() + c.Copied));
  }
  // Nothing but the filesystem information is read from block 0 (where the
  // pages of a block 4096 would land on the link).
  const std::vector<TPageRef> read = PagesRead();
  for (std::size_t page = InfoPageReads; page < read.size(); ++page) {
    EXPECT_FALSE(read[page].Chip == 0 && read[page].Page < 64) << read[page];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TGetFailureTest,
    ::testing::Values(
        TFailureCase{"UnpluggedInTheSecondPiece", 3 * 33792, {40, 7, 9}, 64 + 10, false, 33792, 13,
                     "the player did not deliver page 10 of block 7"},
        TFailureCase{"UnpluggedAtTheFirstPage", 1, {40}, 0, false, 0, 0,
                     "the player did not deliver page 0 of block 40"},
        TFailureCase{"UnpluggedAtTheTailPage", 33792 + 600, {40, 7}, 64 + 1, false, 33792, 39,
                     "the player did not deliver page 1 of block 7"},
        TFailureCase{"ChainEndsEarly", 3 * 33792, {40, 7}, -1, false, 2 * 33792, 26,
                     "the song's chain of blocks ends after 2 blocks"},
        TFailureCase{"NoFirstBlock", 100, {}, -1, false, 0, 0, "ends after 0 blocks"},
        TFailureCase{"ChainLeadsToBlock4096", 2 * 33792, {40, 4096}, -1, false, 33792, 20,
                     "leads to block 4096"},
        TFailureCase{"FullDisk", 33793, {40, 7}, -1, true, 0, 0, "writing to '/dev/full' failed"}),
    [](const ::testing::TestParamInfo<TFailureCase>& param) { return std::string(param.param.Name); });

}  // namespace
}  // namespace voq
