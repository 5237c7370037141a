// One run per port: the wait for the run that holds the port, and the kernel's
// flock on the files that stand for the port.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "port/PortError.h"
#include "port/PortLock.h"
#include "port/PpdevPort.h"
#include "support/TempDir.h"

namespace voq::test {
namespace {

namespace fs = std::filesystem;

// Answers each lock from a script and records whether it was to wait.
class TScriptedLock final : public TPortLock {
 public:
  explicit TScriptedLock(std::vector<int> results) : Results(std::move(results)) {}
  int Lock(bool wait) noexcept override {
    Waits.push_back(wait);
    return Results.at(Waits.size() - 1);
  }
  std::vector<bool> Waits;

 private:
  std::vector<int> Results;
};

TEST(TakePortLock, WaitsOnlyForARunThatHoldsThePortAndSaysSoOnce) {
  const std::string port = "the port at 0x378 (/dev/parport0)";
  const std::string waiting = "voqcmdline: waiting for the port at 0x378 (/dev/parport0), which another run is using";
  struct TCase {
    const char* Name;
    std::vector<int> Results;
    std::vector<bool> Waits;
    std::vector<std::string> Notices;
    std::string Failure;  // empty: the lock is taken
  };
  const TCase cases[] = {
      {"free", {0}, {false}, {}, ""},
      {"held by another run", {EWOULDBLOCK, 0}, {false, true}, {waiting}, ""},
      {"refused", {ENOLCK}, {false}, {}, "cannot lock the port at 0x378 (/dev/parport0): No locks available"},
      {"refused while waiting", {EWOULDBLOCK, EDEADLK}, {false, true}, {waiting},
       "cannot lock the port at 0x378 (/dev/parport0): Resource deadlock avoided"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedLock lock(c.Results);
    std::vector<std::string> notices;
    try {
      TakePortLock(lock, port, [&](const std::string& line) { notices.push_back(line); });
      EXPECT_EQ(c.Failure, "") << "the lock should have been refused";
    } catch (const TPortError& error) {
      EXPECT_EQ(error.what(), c.Failure);
    }
    EXPECT_EQ(lock.Waits, c.Waits);
    EXPECT_EQ(notices, c.Notices);
  }
}

// The real flock(2): the lock of one open file keeps a second one out until
// the first is closed, as when the run that held it ends.
TEST(PortLockFile, IsHeldByOneOpenFileUntilItsRunEnds) {
  TTempDir dir;
  const fs::path file = PortLockFile(0xE010, dir.Get());
  EXPECT_EQ(file, dir.Get() / "voqcmdline-0xE010.lock");
  TSystemPpdevOpener opener;
  TLockAccess first = opener.OpenLock(file, true);
  ASSERT_TRUE(first.Opened) << first.Error;
  TLockAccess second = opener.OpenLock(file, true);
  ASSERT_TRUE(second.Opened) << second.Error;

  EXPECT_EQ(first.Opened->Lock(false), 0);
  EXPECT_EQ(second.Opened->Lock(false), EWOULDBLOCK);
  first.Opened.reset();
  EXPECT_EQ(second.Opened->Lock(false), 0);
}

// The lock file lives in a directory everyone may write to (/run/lock), and a
// setuid-root install creates it: never through a symbolic link, and never
// held up by a FIFO put in its place.
TEST(PortLockFile, IsNeverOpenedThroughALinkNorHeldUpByAFifo) {
  TTempDir dir;
  TSystemPpdevOpener opener;
  const fs::path target = dir.Get() / "target";
  const fs::path link = PortLockFile(0x378, dir.Get());
  fs::create_symlink(target, link);
  const TLockAccess linked = opener.OpenLock(link, true);
  EXPECT_FALSE(linked.Opened);
  EXPECT_EQ(linked.Error, ELOOP);
  EXPECT_FALSE(fs::exists(target));

  const fs::path fifo = PortLockFile(0x278, dir.Get());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const TLockAccess piped = opener.OpenLock(fifo, true);
  ASSERT_TRUE(piped.Opened) << piped.Error;
  EXPECT_EQ(piped.Opened->Lock(false), 0);

  const TLockAccess missing = opener.OpenLock(dir.Get() / "no-such-device", false);
  EXPECT_EQ(missing.Error, ENOENT);
}

}  // namespace
}  // namespace voq::test
