// The local file of a copy: a signal in the middle of a copy, a copy that
// cannot be put in place, and folders that take no new file. The cases that
// end the process run in a child (death tests).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frontend/LocalFile.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"

namespace voq {
namespace {

namespace fs = std::filesystem;

using test::ReadFile;

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

mode_t Mode(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

sighandler_t HandlerOf(int signal) {
  struct sigaction action {};
  ::sigaction(signal, nullptr, &action);
  return action.sa_handler;
}

const std::vector<std::uint8_t> Bytes(5000, 0x5A);

class LocalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child must share this test's folder: fork, not a fresh run.
    ::testing::FLAGS_gtest_death_test_style = "fast";
    std::ofstream(Existing, std::ios::binary) << "the user's own bytes";
    ASSERT_EQ(::chmod(Existing.c_str(), 0640), 0);
  }

  test::TTempDir Dir;
  const std::string Existing = Dir / "existing.mp3";
  const std::string Fresh = Dir / "fresh.mp3";
};

TEST_F(LocalFileTest, ASignalDuringTheCopyRemovesTheTemporaryFileAndLeavesTheTargetAlone) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    for (const std::string& target : {Existing, Fresh}) {
      EXPECT_EXIT(
          {
            std::optional<TLocalFile> file = TLocalFile::Create(target);
            if (!file || file->WritesDirectly()) std::_Exit(10);
            file->Write(Bytes);
            if (Names(Dir.Get()).size() != 2) std::_Exit(11);  // the temporary file is there
            ::raise(signal);
            std::_Exit(12);
          },
          ::testing::KilledBySignal(signal), "")
          << strsignal(signal) << " " << target;
      EXPECT_EQ(Names(Dir.Get()), std::vector<std::string>{"existing.mp3"}) << strsignal(signal);
    }
  }
  EXPECT_EQ(ReadFile(Existing), "the user's own bytes");
  EXPECT_EQ(Mode(Existing), 0640U);
}

TEST_F(LocalFileTest, HandlersComeBackAfterTheCopyAndAnIgnoredSignalStaysIgnored) {
  const sighandler_t savedInterrupt = ::signal(SIGINT, SIG_IGN);
  const sighandler_t savedHangUp = ::signal(SIGHUP, SIG_DFL);
  {
    std::optional<TLocalFile> file = TLocalFile::Create(Existing);
    ASSERT_TRUE(file);
    EXPECT_EQ(HandlerOf(SIGINT), SIG_IGN);
    EXPECT_NE(HandlerOf(SIGHUP), SIG_DFL);
    file->Write(Bytes);
    file->Commit();
    EXPECT_EQ(HandlerOf(SIGINT), SIG_IGN);
    EXPECT_EQ(HandlerOf(SIGHUP), SIG_DFL);
  }
  {
    std::optional<TLocalFile> abandoned = TLocalFile::Create(Fresh);
    ASSERT_TRUE(abandoned);
    EXPECT_NE(HandlerOf(SIGHUP), SIG_DFL);
  }
  EXPECT_EQ(HandlerOf(SIGHUP), SIG_DFL);
  ::signal(SIGINT, savedInterrupt);
  ::signal(SIGHUP, savedHangUp);
  EXPECT_EQ(ReadFile(Existing), std::string(Bytes.begin(), Bytes.end()));
  EXPECT_EQ(Mode(Existing), 0640U);
  EXPECT_EQ(Names(Dir.Get()), std::vector<std::string>{"existing.mp3"});
}

TEST_F(LocalFileTest, AReplacedFileKeepsItsOwnerWhereTheSystemAllows) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  constexpr uid_t Nobody = 65534;
  ASSERT_EQ(::chown(Existing.c_str(), Nobody, Nobody), 0);
  ASSERT_EQ(::chmod(Existing.c_str(), 02640), 0);  // chown clears set-id bits: they must come back
  std::optional<TLocalFile> file = TLocalFile::Create(Existing);
  ASSERT_TRUE(file);
  ASSERT_FALSE(file->WritesDirectly());
  file->Write(Bytes);
  file->Commit();
  struct stat status {};
  ASSERT_EQ(::stat(Existing.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, Nobody);
  EXPECT_EQ(status.st_gid, Nobody);
  EXPECT_EQ(status.st_mode & 07777, 02640U);
  EXPECT_EQ(ReadFile(Existing), std::string(Bytes.begin(), Bytes.end()));
}

TEST_F(LocalFileTest, ACopyThatCannotBePutInPlaceLeavesNoTemporaryFile) {
  std::optional<TLocalFile> file = TLocalFile::Create(Fresh);
  ASSERT_TRUE(file);
  file->Write(Bytes);
  // Meanwhile a folder with a file in it takes the name: the rename fails.
  fs::create_directory(Fresh);
  std::ofstream(fs::path(Fresh) / "inside") << "x";
  EXPECT_THROW(file->Commit(), std::system_error);
  file.reset();
  EXPECT_EQ(Names(Dir.Get()), (std::vector<std::string>{"existing.mp3", "fresh.mp3"}));
  EXPECT_EQ(ReadFile(fs::path(Fresh) / "inside"), "x");
}

// As an ordinary user (root writes anywhere): a folder that takes no new file
// still lets a writable target be overwritten, but only by a complete copy:
// one abandoned or interrupted leaves it as it was. A target that may not be
// written is not replaced through a writable folder either.
TEST_F(LocalFileTest, AWritableFileInAFolderThatTakesNoNewFileChangesOnlyWithACompleteCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t Nobody = 65534;
  const fs::path locked = Dir / "locked";
  fs::create_directory(locked);
  const std::string inLocked = locked / "song.mp3";
  const std::string original(2 * Bytes.size(), 'u');  // longer than the copy: what is left over goes
  std::ofstream(inLocked) << original;
  ASSERT_EQ(::chown(inLocked.c_str(), Nobody, Nobody), 0);
  ASSERT_EQ(::chmod(inLocked.c_str(), 0604), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Dir.Get().c_str(), 0777), 0);  // writable for everyone; Existing stays root's 0640
  const auto asNobody = [] {
    if (::setresgid(Nobody, Nobody, Nobody) != 0 || ::setresuid(Nobody, Nobody, Nobody) != 0) std::_Exit(10);
  };
  const auto staged = [&] {
    std::optional<TLocalFile> file = TLocalFile::Create(inLocked);
    if (!file || !file->TargetExisted()) std::_Exit(11);
    file->Write(Bytes);
    return file;
  };

  EXPECT_EXIT(
      {
        asNobody();
        staged().reset();  // abandoned
        if (ReadFile(inLocked) != original) std::_Exit(12);
        std::optional<TLocalFile> interrupted = staged();
        ::raise(SIGINT);
        std::_Exit(13);
      },
      ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EQ(ReadFile(inLocked), original);

  EXPECT_EXIT(
      {
        asNobody();
        std::optional<TLocalFile> file = staged();
        if (file->WritesDirectly()) std::_Exit(16);  // a failure would name the file as changed
        file->Commit();
        if (TLocalFile::Create((locked / "new.mp3").string())) std::_Exit(14);
        if (TLocalFile::Create(Existing)) std::_Exit(15);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadFile(inLocked), std::string(Bytes.begin(), Bytes.end()));
  EXPECT_EQ(Mode(inLocked), 0604U) << "the same file, overwritten";
  EXPECT_EQ(Names(locked), std::vector<std::string>{"song.mp3"});
  EXPECT_EQ(ReadFile(Existing), "the user's own bytes");
}

}  // namespace
}  // namespace voq
