// The machine's own files: which paths lead to them, and what they hold.

#include "MachineFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/FileBytes.h"

namespace voq::sim {
namespace {

namespace fs = std::filesystem;

// Two steps are checked for each row: NormalPath joins base and path and resolves the dots, then
// MachinePath decides on the result. "/home/user" with "../../dev/./parport0" gives
// "/dev/parport0" and so "/m/dev/parport0". An absolute path ignores the base.
TEST(MachinePath, LeadsTheMachinesOwnPlacesIntoItsDirectoryAndNothingElse) {
  struct TCase {
    const char* Base;
    const char* Path;
    const char* Normal;
    std::optional<std::string> Machine;  // under the root /m
  };
  // /var/lock and /run/lock are one directory, so both lead to run/lock. The neighbours show that
  // a match must end at a whole path component: "/run/locker" begins with "/run/lock" but is not
  // below it.
  const TCase cases[] = {
      {"/", "/dev/parport0", "/dev/parport0", "/m/dev/parport0"},
      {"/", "/dev/parport12", "/dev/parport12", "/m/dev/parport12"},
      {"/dev", "parport0", "/dev/parport0", "/m/dev/parport0"},
      {"/home/user", "../../dev/./parport0", "/dev/parport0", "/m/dev/parport0"},
      {"/", "//proc/sys/dev/parport/", "/proc/sys/dev/parport", "/m/proc/sys/dev/parport"},
      {"/proc/sys/dev", "parport/parport0/base-addr", "/proc/sys/dev/parport/parport0/base-addr",
       "/m/proc/sys/dev/parport/parport0/base-addr"},
      {"/", "/run/lock/voqcmdline-0x378.lock", "/run/lock/voqcmdline-0x378.lock",
       "/m/run/lock/voqcmdline-0x378.lock"},
      {"/", "/var/lock", "/var/lock", "/m/run/lock"},
      {"/var", "lock/x.lock", "/var/lock/x.lock", "/m/run/lock/x.lock"},
      // Neighbours of those places stay the host's.
      {"/", "/dev/null", "/dev/null", std::nullopt},
      {"/", "/dev", "/dev", std::nullopt},
      {"/", "/proc/sys/dev/parports", "/proc/sys/dev/parports", std::nullopt},
      {"/", "/proc/sys/dev", "/proc/sys/dev", std::nullopt},
      {"/", "/run/locker", "/run/locker", std::nullopt},
      {"/", "/run", "/run", std::nullopt},
      {"/tmp", "dev/parport0", "/tmp/dev/parport0", std::nullopt},
      {"/", "/..", "/", std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Base) + " + " + c.Path);
    const std::string normal = NormalPath(c.Base, c.Path);
    EXPECT_EQ(normal, c.Normal);
    EXPECT_EQ(MachinePath("/m", normal), c.Machine);
  }
}

using test::ReadFile;

TEST(MachineFiles, HoldTheKernelsPortsAndDevicesWithPpdevAndGoWithTheRun) {
  // Kept outside the block, as the directory has to be looked for after the object that made it is
  // gone.
  fs::path root;
  {
    // Given with the higher address first, so the test shows that devices are numbered by address
    // and not by the order in which they are passed.
    const std::vector<std::uint16_t> bases = {0xE010, 0x378};
    const TMachineFiles machine(true, bases);
    root = machine.Root();
    // By the order of their addresses.
    ASSERT_EQ(machine.Devices().size(), 2u);
    EXPECT_EQ(machine.Devices()[0].File, root / "dev/parport0");
    EXPECT_EQ(machine.Devices()[0].Base, 0x378);
    EXPECT_EQ(machine.Devices()[1].File, root / "dev/parport1");
    EXPECT_EQ(machine.Devices()[1].Base, 0xE010);
    EXPECT_EQ(machine.Devices()[1].Minor, 1u);
    EXPECT_EQ(machine.Redirect("/dev/parport1"), machine.Devices()[1].File.string());
    // The file holds the base in decimal: 0x378 is 888 and 0xE010 is 57360.
    EXPECT_EQ(ReadFile(root / "proc/sys/dev/parport/parport0/base-addr"), "888\t0\n");
    EXPECT_EQ(ReadFile(root / "proc/sys/dev/parport/parport1/base-addr"), "57360\t0\n");
    // Everyone may use the devices and the lock directory, as on a machine
    // whose user is in the lp group.
    EXPECT_EQ(fs::status(machine.Devices()[1].File).permissions() & fs::perms::all, fs::perms(0666));
    // The sticky bit lets everybody create lock files here but remove only their own.
    EXPECT_EQ(fs::status(root / "run/lock").permissions(), fs::perms::all | fs::perms::sticky_bit);
    EXPECT_TRUE(fs::is_empty(root / "run/lock"));
  }
  EXPECT_FALSE(fs::exists(root));

  // Without ppdev there are no devices and no entries under proc, but the lock directory is still
  // made, since programs using the ports directly lock them too.
  const TMachineFiles plain(false, 0x378);
  EXPECT_TRUE(plain.Devices().empty());
  EXPECT_FALSE(fs::exists(plain.Root() / "dev"));
  EXPECT_FALSE(fs::exists(plain.Root() / "proc"));
  EXPECT_TRUE(fs::is_directory(plain.Root() / "run/lock"));
}

}  // namespace
}  // namespace voq::sim
