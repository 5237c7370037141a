// The choice of the way to the port: the ppdev device found by its base
// address, the direct way first, and the error lines when no way is open.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <linux/ppdev.h>  // needs sys/ioctl.h first
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "port/DirectIoPort.h"
#include "port/FakePpdev.h"
#include "port/PortAccess.h"
#include "port/PortError.h"

namespace voq::test {
namespace {

namespace fs = std::filesystem;

// A fake /proc and /dev in a directory of its own.
class FakeSystemTree : public testing::Test {
 protected:
  FakeSystemTree() {
    std::string pattern = (fs::temp_directory_path() / "voq-port-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), pattern);
    Root = pattern;
    Place.ProcRoot = Root / "proc";
    Place.DevRoot = Root / "dev";
    fs::create_directories(Place.DevRoot);
  }
  ~FakeSystemTree() override { fs::remove_all(Root); }

  // A port directory; a null content leaves out its base-addr file.
  void AddPort(const std::string& name, const char* baseAddr) {
    const fs::path directory = Place.ProcRoot / "sys/dev/parport" / name;
    fs::create_directories(directory);
    if (baseAddr) std::ofstream(directory / "base-addr") << baseAddr;
  }

  fs::path Root;
  TPpdevPlace Place;
};

struct TPortDirectory {
  const char* Name;
  const char* BaseAddr;
};

struct TDeviceChoice {
  const char* Case;
  std::vector<TPortDirectory> Ports;
  std::optional<std::string> Device;  // under the fake /dev
  friend void PrintTo(const TDeviceChoice& value, std::ostream* out) { *out << value.Case; }
};

const TDeviceChoice DeviceChoices[] = {
    {"OnePortAt0x378", {{"parport0", "888\t0\n"}}, "parport0"},
    {"SecondOfSeveral",
     {{"default", nullptr}, {"parport0", "956\t0\n"}, {"parport1", "888\t1912\n"}, {"parport2", "632\t0\n"}},
     "parport1"},
    {"LowestNumberWhenSeveralMatch", {{"parport10", "888\t0\n"}, {"parport2", "888\t0\n"}}, "parport2"},
    {"NoneMatching",
     {{"default", nullptr}, {"parport0", "8880\t0\n"}, {"parport1", "0x378\n"}, {"parport2", "88\t888\n"}},
     std::nullopt},
    {"NotAPortDirectory", {{"parportx", "888\t0\n"}, {"printer", "888\t0\n"}}, std::nullopt},
    {"NoParportTree", {}, std::nullopt},
};

class DeviceChoice : public FakeSystemTree, public testing::WithParamInterface<TDeviceChoice> {};

TEST_P(DeviceChoice, TakesThePortWhoseBaseAddressIs888) {
  for (const auto& port : GetParam().Ports) AddPort(port.Name, port.BaseAddr);
  const auto found = FindPpdevDevice(Place);
  if (GetParam().Device) {
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, Place.DevRoot / *GetParam().Device);
  } else {
    EXPECT_EQ(found, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Proc, DeviceChoice, testing::ValuesIn(DeviceChoices),
                         [](const auto& test) { return std::string(test.param.Case); });

class PlayerPortChoice : public FakeSystemTree {
 protected:
  TFakePpdevOpener Opener;
};

TEST_F(PlayerPortChoice, DirectAccessWinsAndLeavesPpdevAlone) {
  AddPort("parport0", "888\t0\n");
  TPortPermission permission = RequestPortPermission(0, Place, Opener);
  const auto port = OpenPlayerPort(permission);
  EXPECT_NE(dynamic_cast<TDirectIoPort*>(port.get()), nullptr);
  EXPECT_TRUE(Opener.Opened.empty());
}

TEST_F(PlayerPortChoice, RefusedIopermFallsBackToTheDeviceOpenedAtStartUp) {
  AddPort("parport0", "632\t0\n");
  AddPort("parport1", "888\t0\n");
  TPortPermission permission = RequestPortPermission(EPERM, Place, Opener);
  // Opened at start-up, claimed only when a command asks for the port.
  EXPECT_EQ(Opener.Opened, std::vector<fs::path>{Place.DevRoot / "parport1"});
  EXPECT_TRUE(Opener.Log->Calls.empty());

  const auto port = OpenPlayerPort(permission);
  EXPECT_NE(dynamic_cast<TPpdevPort*>(port.get()), nullptr);
  EXPECT_EQ(Opener.Log->Calls, (std::vector<TIoctlCall>{{PPEXCL, 0}, {PPCLAIM, 0}, {PPWCONTROL, 0}}));
}

struct TNoAccess {
  const char* Case;
  int DirectError;
  bool DeviceListed;
  int OpenError;
  int ClaimError;
  int Code;
  std::string Line;  // "@" stands for the fake /dev
  friend void PrintTo(const TNoAccess& value, std::ostream* out) { *out << value.Case; }
};

const TNoAccess NoAccessCases[] = {
    {"NotRootNoPpdevDevice", EPERM, false, 0, 0, ENODEV,
     "cannot reach the parallel port at 0x378: direct port access needs root; no ppdev device has"
     " base address 0x378 (are the parport_pc and ppdev modules loaded?)"},
    {"NotRootDeviceNotAccessible", EPERM, true, EACCES, 0, EACCES,
     "cannot reach the parallel port at 0x378: direct port access needs root; @/parport0 needs read"
     " and write access, for example through the lp group"},
    {"NoIopermDeviceNotAccessible", ENOSYS, true, EACCES, 0, EACCES,
     "cannot reach the parallel port at 0x378: this kernel offers no direct port access; @/parport0"
     " needs read and write access, for example through the lp group"},
    {"DeviceNodeMissing", EPERM, true, ENOENT, 0, ENOENT,
     "cannot reach the parallel port at 0x378: direct port access needs root; @/parport0: No such"
     " file or directory"},
    {"PortHeldByLp", EPERM, true, 0, ENXIO, ENXIO,
     "cannot claim @/parport0: another driver such as lp holds the parallel port at 0x378 (free it,"
     " for example with 'modprobe -r lp')"},
};

class NoPortAccess : public FakeSystemTree, public testing::WithParamInterface<TNoAccess> {};

TEST_P(NoPortAccess, EndsWithOneClearLine) {
  const TNoAccess& access = GetParam();
  if (access.DeviceListed) AddPort("parport0", "888\t0\n");
  TFakePpdevOpener opener;
  opener.OpenError = access.OpenError;
  if (access.ClaimError != 0) opener.Log->Failures[PPCLAIM] = access.ClaimError;
  TPortPermission permission = RequestPortPermission(access.DirectError, Place, opener);

  std::string line = access.Line;
  if (const auto at = line.find('@'); at != std::string::npos) line.replace(at, 1, Place.DevRoot.string());
  try {
    OpenPlayerPort(permission);
    FAIL() << "no way to the port should be open";
  } catch (const TPortError& error) {
    EXPECT_EQ(std::string(error.what()), line);
    EXPECT_EQ(error.code().value(), access.Code);
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, NoPortAccess, testing::ValuesIn(NoAccessCases),
                         [](const auto& test) { return std::string(test.param.Case); });

}  // namespace
}  // namespace voq::test
