// The get command end to end on the virtual player: the file's bytes, the
// exact console output with the progress bar growing piece by piece, the
// slot and file errors, and copies that fail half-way.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "frontend/CommandLine.h"
#include "frontend/GetCommand.h"
#include "player/Filesystem.h"
#include "support/PlayerImageFixture.h"
#include "support/StringConsole.h"
#include "support/Thrown.h"

namespace voq {
namespace {

using ::testing::HasSubstr;
using test::TPageRef;
using TCells = std::vector<std::pair<std::uint64_t, int>>;  // page reads so far, cells filled

using test::InfoPageReads;
// The command writes this line before it reads the filesystem information, so it stands alone on
// the console when loading or checking that information fails.
const std::string InfoLine = "Downloading filesystem information ...\n";

std::string Backspaces(std::size_t count) { return std::string(count, '\b'); }

// The writes of a copy that filled cells cells and then completed, or else
// ended the bar's line there.
std::vector<std::string> BarWrites(int cells, bool completed) {
  // Console.Writes is compared element by element, so these strings fix how the output is split
  // into writes as well as its text. The empty bar is 42 characters wide, and 41 backspaces put
  // the cursor just behind the opening "|", where the first cell goes.
  std::vector<std::string> writes = {InfoLine, "Downloading file: ", "|" + std::string(40, ' ') + "|",
                                     Backspaces(41)};
  // One write per cell, even when a single piece fills several, because the tests count the cells
  // by their "=" writes.
  for (int cell = 0; cell < cells; ++cell) writes.emplace_back("=");
  if (completed) {
    writes.emplace_back("|");
    // After 40 cells and the closing "|" the cursor stands 42 columns in. Going back 42, writing
    // 42 blanks and going back again wipes the bar, so that "Completed" starts in the column where
    // the bar stood.
    writes.push_back(Backspaces(42) + std::string(42, ' ') + Backspaces(42) + "Completed\n");
  } else {
    writes.emplace_back("\n");
  }
  return writes;
}

// A file that cannot be opened gives an empty vector, the same as an empty file. Tests for which
// that difference matters also check FolderNames or the file's existence.
std::vector<std::uint8_t> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TGetCommandTest : public test::TPlayerImageFixture {
 protected:
  void SetUp() override {
    // A parameterised test's name holds a '/': one folder, not two, so that
    // TearDown removes all of it.
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::ranges::replace(test, '/', '_');
    // The process id and the test name together keep test processes that run side by side out of
    // each other's folders. A folder left by an earlier run under the same id is removed before
    // the new one is made.
    Directory = std::filesystem::path(::testing::TempDir()) / ("voq_get_" + std::to_string(::getpid()) + "_" + test);
    std::filesystem::remove_all(Directory);
    std::filesystem::create_directories(Directory);
    Path = (Directory / "song.mp3").string();
    // At each "=" the page reads so far: the cells that each piece filled.
    Console.OnWrite = [this](std::string_view text) {
      // A new key starts at zero, so the first "=" after a piece makes its count 1. Cells drawn
      // without a page read in between share one key and therefore count as one piece.
      if (text == "=") ++CellsAtPageReads[Player.PageReads()];
    };
  }
  void TearDown() override {
    std::filesystem::remove_all(Directory);
    TPlayerImageFixture::TearDown();
  }

  // Publish runs before the command, so songs and edits to Info have to be in place when this is
  // called. Tests that call RunGetCommand directly rely on an earlier Get or call Publish
  // themselves.
  int Get(std::int32_t slot, const std::string& fileName) {
    Publish();
    return RunGetCommand(Console, Errors, LinkPages, slot, fileName);
  }

  // The names in the test's folder: no temporary file may stay behind.
  std::vector<std::string> FolderNames() const {
    // Lists the top level of the folder, so a subfolder or a link shows up as one name. The
    // iterator's order is unspecified, hence the sort before the names are compared.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Directory)) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }

  // The cell count after each piece, with the page reads made by then.
  TCells CellsAfterEachPiece() const {
    // The map is ordered by page reads, which puts the pieces in the order they were copied, and
    // the running total turns cells per piece into cells so far. For 33793 bytes, 39 cells and
    // then 1 become 39 and 40.
    TCells cells;
    int total = 0;
    for (const auto& [pageReads, filled] : CellsAtPageReads) cells.emplace_back(pageReads, total += filled);
    return cells;
  }

  std::filesystem::path Directory;
  // A name inside Directory that does not exist yet when the test starts; tests that need an
  // existing file create it here themselves.
  std::string Path;
  test::TStringConsole Console;
  test::TStringConsole Errors;
  std::map<std::uint64_t, int> CellsAtPageReads;
};

struct TCopyCase {
  const char* Name;
  // Bytes in the song, which also decide how many pages and pieces the copy takes.
  std::uint32_t Size;
  std::vector<std::int32_t> Chain;  // empty: the first free blocks
  TCells Cells;                     // after each piece
};

void PrintTo(const TCopyCase& c, std::ostream* out) { *out << c.Name; }

class TGetCopyTest : public TGetCommandTest, public ::testing::WithParamInterface<TCopyCase> {};

TEST_P(TGetCopyTest, CopiesTheSongByteForByteWhileTheBarGrows) {
  const TCopyCase& c = GetParam();
  AddSong(0, 2 * BlockSize);  // slot 0 is not the one asked for
  // AddSong returns the song's bytes, which are the reference for the copied file. A case with a
  // chain fixes the blocks, so that the page order can be checked further down.
  const std::vector<std::uint8_t> song = c.Chain.empty() ? AddSong(5, c.Size) : AddSong(5, c.Size, c.Chain);

  EXPECT_EQ(Get(5, Path), StatusSuccess);

  EXPECT_EQ(FileBytes(Path), song);
  // This also proves that the empty song leaves a file behind, which comparing bytes alone cannot
  // show.
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"song.mp3"});
  // An empty song has no piece to fill a cell, yet its bar is still closed and the copy reported
  // as completed.
  EXPECT_EQ(Console.Writes, BarWrites(c.Cells.empty() ? 0 : 40, true));
  EXPECT_EQ(CellsAfterEachPiece(), c.Cells);
  const std::vector<TPageRef> read = PagesRead();
  // An assertion that ends the test, because the iterators below would run past the end of a
  // shorter list.
  ASSERT_GE(read.size(), InfoPageReads);
  EXPECT_EQ(std::vector(read.begin(), read.begin() + InfoPageReads), test::InfoPages());
  // Without a given chain the test does not know which blocks the song lies in. With one, the
  // pages after the information must be those of the blocks in chain order, not in ascending
  // order.
  if (!c.Chain.empty()) {
    EXPECT_EQ(std::vector(read.begin() + InfoPageReads, read.end()), test::BlockPages(c.Chain));
  }
  ExpectWholePagesAfterReadId();
}

// A page holds 528 bytes and a block 64 pages, or 33792 bytes; a piece is at most one block. So
// 529 bytes take two pages but fill all 40 cells at once, while 33793 bytes take two pieces. Cells
// are rounded down: 33792 * 40 / 33793 gives 39, and one block of three gives 13.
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

struct TRefusalCase {
  const char* Name;
  // The size the directory entry claims, which may be far more than the chain can hold.
  std::uint32_t Size;
  std::vector<std::int32_t> Chain;
  // The part of the message that names the damage; the test adds the fixed text around it.
  const char* Damage;
  std::uint16_t LastLeadsTo = NoBlock;  // the successor of the chain's last block
};

void PrintTo(const TRefusalCase& c, std::ostream* out) { *out << c.Name; }

class TGetRefusalTest : public TGetCommandTest, public ::testing::WithParamInterface<TRefusalCase> {};

// What the filesystem information in memory shows cannot be copied is refused
// before any file is created and any page of the song is read.
TEST_P(TGetRefusalTest, ADamagedSongIsRefusedBeforeAnythingIsCreated) {
  const TRefusalCase& c = GetParam();
  // The song is made with at most three blocks of bytes, as a claim like 4294967295 is too large
  // to build. The claimed size goes into the entry afterwards, so it must be set after AddSong.
  AddSong(3, std::min<std::uint32_t>(c.Size, 3 * BlockSize), c.Chain);
  Info.Entries[3].FileSize = c.Size;
  // Block b is described at index b - 1. An empty chain has no last block, and calling back() on
  // it would be undefined. In ChainLoops, block 9 is led back to 40.
  if (!c.Chain.empty()) Info.Blocks[static_cast<std::size_t>(c.Chain.back() - 1)].Successor = c.LastLeadsTo;
  const std::string existing = (Directory / "old.mp3").string();
  std::ofstream(existing) << "old bytes";
  // The first name does not exist and the second does; a refusal must neither create the one nor
  // change the other.
  for (const std::string& name : {Path, existing}) {
    Console = {};
    const std::string message = test::ThrownMessage<TFilesystemError>([&] { Get(3, name); });
    EXPECT_EQ(message, "Song 3 cannot be copied: Damaged filesystem information: " + std::string(c.Damage) +
                           "; '" + name + "' was not touched");
    // No bar is drawn, as the song is refused before the copy starts.
    EXPECT_EQ(Console.Text, InfoLine);
  }
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"old.mp3"});
  EXPECT_EQ(FileBytes(existing), std::vector<std::uint8_t>({'o', 'l', 'd', ' ', 'b', 'y', 't', 'e', 's'}));
  std::vector<TPageRef> infoTwice = test::InfoPages();
  infoTwice.insert(infoTwice.end(), infoTwice.begin(), infoTwice.end());
  // Two runs, each reading the information and no page of the song.
  EXPECT_EQ(PagesRead(), infoTwice);
}

// A chain is followed for as many blocks as the size needs. 101376 bytes need three, so the chain
// 40, 7 is too short; 100 bytes need one and find none. ChainLoops claims four blocks, so the step
// after block 9 is taken and arrives at 40 again.
INSTANTIATE_TEST_SUITE_P(
    Damage, TGetRefusalTest,
    ::testing::Values(
        // Erased flash: no player holds 2 GiB.
        TRefusalCase{"ErasedSize", 0xFFFFFFFFU, {40}, "song 3 claims 4294967295 bytes, more than any player holds"},
        TRefusalCase{"SizeOf2GiB", 0x80000000U, {40}, "song 3 claims 2147483648 bytes, more than any player holds"},
        TRefusalCase{"ChainEndsEarly", 3 * 33792, {40, 7},
                     "the song's chain of blocks ends after 2 blocks, too short for its 101376 bytes"},
        TRefusalCase{"NoFirstBlock", 100, {}, "the song's chain of blocks ends after 0 blocks, too short for its 100 bytes"},
        // Block 4096 would lie on a ninth chip.
        TRefusalCase{"ChainLeadsToBlock4096", 2 * 33792, {40, 4096}, "the song's chain of blocks leads to block 4096"},
        TRefusalCase{"ChainLoops", 4 * 33792, {40, 7, 9}, "the song's chain of blocks returns to block 40", 40}),
    [](const ::testing::TestParamInfo<TRefusalCase>& param) { return std::string(param.param.Name); });

TEST_F(TGetCommandTest, DamageBeyondTheBlocksTheSongNeedsDoesNotStopTheCopy) {
  // 33802 bytes fill block 40 and ten bytes of block 7, so two blocks are enough and the successor
  // of block 9 is not followed. The same loop is refused in ChainLoops, whose size needs a fourth
  // block.
  const std::vector<std::uint8_t> song = AddSong(3, 33792 + 10, std::vector<std::int32_t>{40, 7, 9});
  Info.Blocks[8].Successor = 40;  // block 9, which the song does not need, leads back to the first
  EXPECT_EQ(Get(3, Path), StatusSuccess);
  EXPECT_EQ(FileBytes(Path), song);
}

TEST_F(TGetCommandTest, AnExistingFileIsReplacedKeepingItsModeAndANewOneGetsMode0666LessTheUmask) {
  const std::vector<std::uint8_t> song = AddSong(5, 529);
  {
    // The old file is far longer than the song's 529 bytes, so any of it left behind the new bytes
    // would show. The inner scope closes the stream, which puts the bytes in the file before the
    // command runs.
    std::ofstream existing(Path, std::ios::binary);
    existing << std::string(100000, 'x');
  }
  // Set explicitly, because the mode a new file gets depends on the umask the tests run under.
  ASSERT_EQ(::chmod(Path.c_str(), 0640), 0);
  EXPECT_EQ(Get(5, Path), StatusSuccess);
  EXPECT_EQ(FileBytes(Path), song);
  struct stat replaced {};
  ASSERT_EQ(::stat(Path.c_str(), &replaced), 0);
  EXPECT_EQ(replaced.st_mode & 07777, 0640U);

  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    const std::string fresh = (Directory / ("new" + std::to_string(mask))).string();
    // The umask belongs to the whole process, so it is put back right after the copy, before an
    // assertion can end the test.
    const mode_t saved = ::umask(mask);
    RunGetCommand(Console, Errors, LinkPages, 5, fresh);
    ::umask(saved);
    struct stat status {};
    ASSERT_EQ(::stat(fresh.c_str(), &status), 0);
    // Masking with 07777 drops the file type and keeps the permission bits. Umask 022 gives 0644,
    // 027 gives 0640 and 0 gives 0666.
    EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask) << "umask " << mask;
    EXPECT_EQ(FileBytes(fresh), song);
  }
  // The names carry the masks in decimal: 022 is 18 and 027 is 23.
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"new0", "new18", "new23", "song.mp3"}));
}

TEST_F(TGetCommandTest, ASymbolicLinkStaysALinkAndTheFileItLeadsToIsReplaced) {
  const std::vector<std::uint8_t> song = AddSong(5, 529);
  std::filesystem::create_directory(Directory / "real");
  std::ofstream(Directory / "real" / "target.mp3") << "old";
  // A relative target is resolved from the link's own folder, not from the working directory. The
  // second link leads to a file that does not exist yet, which the copy has to create there.
  std::filesystem::create_symlink("real/target.mp3", Directory / "link.mp3");
  std::filesystem::create_symlink("real/new.mp3", Directory / "dangling.mp3");

  EXPECT_EQ(Get(5, (Directory / "link.mp3").string()), StatusSuccess);
  EXPECT_EQ(RunGetCommand(Console, Errors, LinkPages, 5, (Directory / "dangling.mp3").string()), StatusSuccess);

  for (const char* link : {"link.mp3", "dangling.mp3"}) {
    // Renaming a finished file onto the link's own name would put a regular file in the link's
    // place, and this check would fail.
    EXPECT_TRUE(std::filesystem::is_symlink(Directory / link)) << link;
  }
  EXPECT_EQ(std::filesystem::read_symlink(Directory / "link.mp3"), "real/target.mp3");
  EXPECT_EQ(FileBytes(Directory / "real" / "target.mp3"), song);
  EXPECT_EQ(FileBytes(Directory / "real" / "new.mp3"), song);
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"dangling.mp3", "link.mp3", "real"}));
}

TEST_F(TGetCommandTest, DevicesAndFifosAreWrittenDirectlyNeverReplaced) {
  AddSong(5, 1000);
  const std::string fifo = (Directory / "fifo").string();
  // Nothing reads from this fifo, so the command must not wait for a reader when it opens it. The
  // song's 1000 bytes fit into the pipe's buffer, so the writes do not block either.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& name : {std::string("/dev/null"), fifo}) {
    Console = {};
    EXPECT_EQ(Get(5, name), StatusSuccess) << name;
    EXPECT_TRUE(Console.Text.ends_with("Completed\n")) << name;
  }
  // Had a finished file been renamed over either name, it would now be a regular file.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"fifo"});
}

TEST_F(TGetCommandTest, AnEmptySlotCreatesNoFileAndLeavesAnExistingOneAlone) {
  AddSong(4, 1000);
  EXPECT_EQ(Get(5, Path), StatusFailure);
  EXPECT_EQ(Console.Text, InfoLine + "No such song on player\n\n");
  // An empty slot is an ordinary answer: its message goes to the console and not to the error
  // output, though the status is a failure.
  EXPECT_EQ(Errors.Text, "");
  EXPECT_FALSE(std::filesystem::exists(Path));
  EXPECT_EQ(PagesRead(), test::InfoPages());

  {
    std::ofstream existing(Path, std::ios::binary);
    existing << "keep me";
  }
  RunGetCommand(Console, Errors, LinkPages, 5, Path);
  EXPECT_EQ(FileBytes(Path), std::vector<std::uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

TEST_F(TGetCommandTest, AFileThatCannotBeCreatedIsReportedAndTheSongIsNotRead) {
  AddSong(5, 1000);
  Publish();
  std::ofstream(Directory / "plain") << "a file, no folder";
  // In turn a file in a missing folder, an empty name, an existing folder, a name ending in a
  // slash under a missing folder, and a path that goes through a plain file.
  const std::string names[] = {(Directory / "missing" / "song.mp3").string(), "", Directory.string(),
                               (Directory / "missing" / "").string(), (Directory / "plain" / "song.mp3").string()};
  for (const std::string& name : names) {
    Console = {};
    // Forgets the page reads of the round before, so that PagesRead below covers one run. Publish
    // was called once ahead of the loop for all names.
    Player.ClearOperations();
    EXPECT_EQ(RunGetCommand(Console, Errors, LinkPages, 5, name), StatusFailure) << name;
    EXPECT_EQ(Console.Text, InfoLine + "Could not create file '" + name + "'\n");
    EXPECT_EQ(Errors.Text, "") << name;
    EXPECT_EQ(PagesRead(), test::InfoPages()) << name;
  }
  // Missing folders on the way to the file are not created.
  EXPECT_FALSE(std::filesystem::exists(Directory / "missing"));
}

TEST_F(TGetCommandTest, APlayerThatDoesNotAnswerGetsNothingWrittenOrCreated) {
  AddSong(5, 1000);
  Publish();
  // Switched off after Publish, so the song is on the player and the missing answer is the sole
  // reason for the failure.
  Player.SetPoweredOn(false);
  EXPECT_EQ(RunGetCommand(Console, Errors, LinkPages, 5, Path), StatusFailure);
  // Not even the information line appears, so the connection is tried before anything is
  // announced.
  EXPECT_EQ(Console.Text, "");
  EXPECT_EQ(Errors.Text,
            "Unable to connect to player. Please make sure the VOQ is turned on and connected"
            " ('voqcmdline info' looks for it on every port)\n");
  EXPECT_FALSE(std::filesystem::exists(Path));
  EXPECT_THAT(PagesRead(), ::testing::IsEmpty());
}

TEST_F(TGetCommandTest, AFilesystemThatCannotBeLoadedCreatesNoFile) {
  AddSong(5, 1000);
  Publish();
  // The player goes away while the filesystem information is still being read. Unlike a player
  // that never answers, this leaves the command as an exception and not as a status.
  Player.UnplugAfter(10);
  EXPECT_THROW(RunGetCommand(Console, Errors, LinkPages, 5, Path), std::runtime_error);
  EXPECT_EQ(Console.Text, InfoLine);
  EXPECT_FALSE(std::filesystem::exists(Path));
}

TEST_F(TGetCommandTest, TheCommandLineCopiesTheSlotItNames) {
  AddSong(0, 1000);
  const std::vector<std::uint8_t> song = AddSong(5, 70000);
  Publish();
  // The command name is accepted in capitals, and "$5" names slot 5. Slot 0 holds another song, so
  // a slot that was misread as 0 would give the wrong bytes.
  const std::string_view args[] = {"GET", "$5", Path};
  EXPECT_EQ(RunCommandLine(args, Console, Errors, [this]() -> TVoqLink& { return Link; }), StatusSuccess);
  EXPECT_EQ(FileBytes(Path), song);
  EXPECT_EQ(Console.Writes, BarWrites(40, true));
}

// ---------------------------------------------------------------------------
// Copies that cannot be completed.

TEST_F(TGetCommandTest, AWriteCutShortByTheFileSizeLimitStopsTheCopy) {
  const std::vector<std::uint8_t> song = AddSong(3, 3 * BlockSize);
  // The first piece ends at 33792 bytes and the second would end at 67584. The limit lets 6208
  // bytes of the second through.
  constexpr rlim_t Limit = 40000;  // the second piece is written in part, then refused
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that the
  // command can report.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  // A copy with just the soft limit lowered. The hard limit stays as it was, so the soft one can
  // be raised again without privileges.
  rlimit limited = saved;
  limited.rlim_cur = Limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  try {
    Get(3, Path);
    // Records the failure without leaving the test, so the limit and the signal handler are still
    // restored below.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("writing to '" + Path + "' failed"));
    // The bytes of the write that was cut short count too.
    EXPECT_THAT(error.what(), HasSubstr("copying stopped after 40000 of 101376 bytes; '" + Path +
                                        "' was not created"));
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previousHandler);
  EXPECT_THAT(FolderNames(), ::testing::IsEmpty());
  // The bar counts finished pieces: one of three gives 13 cells. The 6208 bytes of the broken
  // piece appear in the error message but add no cell.
  EXPECT_EQ(Console.Writes, BarWrites(13, false));
}

// Where a failing copy goes.
enum class TTarget {
  New,       // a file that does not exist yet: it is not created
  Existing,  // a file the user has: it keeps its bytes and mode
  DevNull,   // a device: written directly
  DevFull,   // a device that takes nothing: written directly
};

struct TFailureCase {
  const char* Name;
  std::uint32_t Size;
  std::vector<std::int32_t> Chain;
  int UnplugAfterPages;  // song pages that still come; -1: the player stays
  TTarget Target;
  // Whole pieces for an unplugged player: pages of a block that arrived before the break are not
  // written.
  std::int32_t Copied;   // bytes written when the copy stops
  int Cells;
  const char* Reason;
};

void PrintTo(const TFailureCase& c, std::ostream* out) { *out << c.Name; }

class TGetFailureTest : public TGetCommandTest, public ::testing::WithParamInterface<TFailureCase> {};

TEST_P(TGetFailureTest, StopsWithOneErrorAndCostsNoFile) {
  const TFailureCase& c = GetParam();
  AddSong(3, c.Size, c.Chain);
  // The information pages come first and count too, so they are added. With 64 + 10 song pages,
  // block 40 arrives whole and so do pages 0 to 9 of block 7; page 10 is the first one missing.
  if (c.UnplugAfterPages >= 0) Player.UnplugAfter(static_cast<std::uint32_t>(InfoPageReads) + static_cast<std::uint32_t>(c.UnplugAfterPages));
  const std::string old(70000, 'o');
  if (c.Target == TTarget::Existing) {
    std::ofstream(Path, std::ios::binary) << old;
    // An unusual mode that a newly created file would not get by chance, so finding it afterwards
    // shows that the old file was kept.
    ASSERT_EQ(::chmod(Path.c_str(), 0604), 0);
  }
  const std::string name = c.Target == TTarget::DevNull   ? "/dev/null"
                           : c.Target == TTarget::DevFull ? "/dev/full"
                                                          : Path;
  // The message must say what became of the target. Bytes written to a device cannot be taken
  // back, so there it reports them as staying.
  const std::string outcome = c.Target == TTarget::New        ? "; '" + name + "' was not created"
                              : c.Target == TTarget::Existing ? "; '" + name + "' was left as it was"
                                                              : ", which stay in '" + name + "'";

  const std::string message = test::ThrownMessage<std::runtime_error>([&] { Get(3, name); });
  EXPECT_THAT(message, HasSubstr("Song 3 was not copied completely: "));
  EXPECT_THAT(message, HasSubstr(c.Reason));
  // Matching the end of the message makes sure that nothing follows the outcome.
  EXPECT_THAT(message, ::testing::EndsWith("; copying stopped after " + std::to_string(c.Copied) + " of " +
                                           std::to_string(c.Size) + " bytes" + outcome));
  EXPECT_EQ(message.find('\n'), std::string::npos) << "one line on standard error";
  EXPECT_EQ(Console.Writes, BarWrites(c.Cells, false));
  if (c.Target == TTarget::Existing) {
    EXPECT_EQ(FileBytes(Path), std::vector<std::uint8_t>(old.begin(), old.end()));
    struct stat status {};
    ASSERT_EQ(::stat(Path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0604U);
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"song.mp3"});
  } else {
    // Neither a partial file nor a temporary one may remain, also when the target was a device
    // outside this folder.
    EXPECT_THAT(FolderNames(), ::testing::IsEmpty());
  }
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

// UnpluggedAtTheTailPage has 600 bytes in its second block, so two pages; the second is lost after
// 33792 of 34392 bytes, and 33792 * 40 / 34392 rounds down to 39 cells. FullDisk fails on its
// first write, so no byte and no cell is counted.
INSTANTIATE_TEST_SUITE_P(
    Failures, TGetFailureTest,
    ::testing::Values(
        TFailureCase{"UnpluggedInTheSecondPiece", 3 * 33792, {40, 7, 9}, 64 + 10, TTarget::New, 33792, 13,
                     "the player did not deliver page 10 of block 7"},
        TFailureCase{"UnpluggedInTheSecondPieceOverAnExistingFile", 3 * 33792, {40, 7, 9}, 64 + 10,
                     TTarget::Existing, 33792, 13, "the player did not deliver page 10 of block 7"},
        TFailureCase{"UnpluggedAtTheFirstPage", 1, {40}, 0, TTarget::Existing, 0, 0,
                     "the player did not deliver page 0 of block 40"},
        TFailureCase{"UnpluggedAtTheTailPage", 33792 + 600, {40, 7}, 64 + 1, TTarget::New, 33792, 39,
                     "the player did not deliver page 1 of block 7"},
        TFailureCase{"UnpluggedWhileWritingToDevNull", 3 * 33792, {40, 7, 9}, 64 + 10, TTarget::DevNull, 33792,
                     13, "the player did not deliver page 10 of block 7"},
        TFailureCase{"FullDisk", 33793, {40, 7}, -1, TTarget::DevFull, 0, 0, "writing to '/dev/full' failed"}),
    [](const ::testing::TestParamInfo<TFailureCase>& param) { return std::string(param.param.Name); });

}  // namespace
}  // namespace voq
