// The choice of the port among those the kernel lists, the ppdev device found
// by its base address, the direct way first, and the error lines when no way
// is open.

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
#include "port/PortChoice.h"
#include "port/PortError.h"
#include "support/FakeSystemTree.h"
#include "support/LogCapture.h"

namespace voq::test {
namespace {

namespace fs = std::filesystem;

// One entry of the fake parport tree, handed to AddPort. BaseAddr is the text the kernel would
// show: the base address in decimal, a tab, then a second number. "57360\t0\n" thus means base
// 0xE010.
struct TPortDirectory {
  const char* Name;
  const char* BaseAddr;
};

TEST_F(FakeSystemTree, ListsThePortsTheKernelKnowsLowestNumberFirst) {
  // The entries are out of order on purpose. Three survive, sorted by number and not by text, so
  // parport10 comes after parport2. The rest fall out for their name (default, parportx, printer),
  // for an address that is absent or not plain decimal (parport3, parport4, parport6), or for its
  // range: 65534 is 0xFFFE, and a port needs base + 2 to fit in 16 bits.
  const std::vector<TPortDirectory> tree = {
      {"default", nullptr},        {"parport10", "57360\t0\n"}, {"parport2", "888\t1912\n"},
      {"parport0", "956\t0\n"},    {"parportx", "888\t0\n"},    {"printer", "888\t0\n"},
      {"parport3", "0x378\n"},     {"parport4", nullptr},       {"parport5", "65534\t0\n"},
      {"parport6", "88x\t888\n"},
  };
  for (const auto& port : tree) AddPort(port.Name, port.BaseAddr);
  EXPECT_EQ(ListKernelPorts(Place), (std::vector<TKernelPort>{{Place.DevRoot / "parport0", 0x3BC},
                                                              {Place.DevRoot / "parport2", 0x378},
                                                              {Place.DevRoot / "parport10", 0xE010}}));
}

// No AddPort call comes first, so the tree is absent. That must give an empty list, not an
// exception, because a machine without the parport modules is an ordinary case.
TEST_F(FakeSystemTree, NoParportTreeListsNoPort) { EXPECT_TRUE(ListKernelPorts(Place).empty()); }

// A name parses to an address or to a device path, never to both here. Whether the port exists or
// may be used is not decided at this stage: 0x70 parses, and ChoosePort refuses it later under
// raised rights.
TEST(PortName, AddressesAndDevices) {
  struct TCase {
    const char* Text;
    std::optional<std::uint16_t> Base;
    const char* Device;  // null: not a device
  };
  // 0xFFFD is the highest base accepted, since its control register lies at 0xFFFD + 2 = 0xFFFF. A
  // device is recognised by its path form: "./parport0" passes, while a bare "parport1" is
  // rejected below.
  const TCase cases[] = {
      {"0xE010", 0xE010, nullptr},   {"0Xe010", 0xE010, nullptr},      {"888", 0x378, nullptr},
      {"0x70", 0x70, nullptr},       {"0xFFFD", 0xFFFD, nullptr},      {"/dev/parport1", std::nullopt, "/dev/parport1"},
      {"./parport0", std::nullopt, "./parport0"},
  };
  for (const TCase& c : cases) {
    const auto name = ParsePortName(c.Text);
    ASSERT_TRUE(name.has_value()) << c.Text;
    // Both halves are compared in each case, so an address that also filled in Device would fail,
    // as would a path that also produced a base.
    EXPECT_EQ(name->Base, c.Base) << c.Text;
    EXPECT_EQ(name->Device, c.Device ? fs::path(c.Device) : fs::path()) << c.Text;
  }
  // Near misses that must not be rounded, wrapped or trimmed into an address. 0xFFFE would put the
  // control register at 0x10000, "0x378 " has a trailing blank, and "e010" is hexadecimal without
  // its prefix.
  for (const char* text : {"", "0x", "0xFFFE", "0x10000", "99999999999", "-1", "+1", "0xg", "0x378 ", "parport1",
                           "lpt1", "e010"}) {
    EXPECT_EQ(ParsePortName(text), std::nullopt) << '\'' << text << '\'';
  }
}

// The port chosen over a fake /proc tree, with or without a port asked for,
// with or without the rights of a setuid install.
struct TPortChoiceCase {
  const char* Case;
  // Use only entries that ListKernelPorts accepts: the test expects as many known ports as there
  // are entries here.
  std::vector<TPortDirectory> Ports;
  const char* Asked;  // null: no option; "@" stands for the fake /dev
  // Passed to ChoosePort as its last argument. When true, an address is accepted only if a listed
  // port has it.
  bool Raised;
  // Not looked at in the refused cases, which carry 0 here.
  std::uint16_t Base;          // chosen
  const char* Device;          // under the fake /dev; null: none
  // Compared as a prefix, so a case may stop before the list of known ports or the hint about
  // modules. Null means that the choice must succeed.
  const char* Refusal;         // the start of the refusal line, when the choice is refused
  friend void PrintTo(const TPortChoiceCase& value, std::ostream* out) { *out << value.Case; }
};

// These lists are copied into PortChoiceCases when the program starts. Objects in one source file
// are initialised in the order they are defined, so they have to stay above the table.
const std::vector<TPortDirectory> NoPorts = {};
const std::vector<TPortDirectory> OneAt378 = {{"parport0", "888\t0\n"}};
// 57360 is 0xE010. The second number, 57344, is not zero here and must not be taken for the base.
const std::vector<TPortDirectory> OneOnACard = {{"parport0", "57360\t57344\n"}};
// The port at 0x378 is the second one (53264 is 0xD010), so a choice that simply took the first
// listed port would fail.
const std::vector<TPortDirectory> TwoWith378 = {{"parport0", "53264\t0\n"}, {"parport1", "888\t1912\n"}};
const std::vector<TPortDirectory> TwoOnCards = {{"parport0", "53264\t0\n"}, {"parport1", "57360\t0\n"}};

// With no option, a listed port at 0x378 wins, then a port that is the only one; with several and
// none at 0x378, the choice falls back to 0x378 without a device. An address takes the device of
// the listed port that has it, and without such a port it stands alone unless Raised is set. A
// device path has to be listed whatever the rights.
const TPortChoiceCase PortChoiceCases[] = {
    // No option.
    {"NoneKnown", NoPorts, nullptr, false, 0x378, nullptr, nullptr},
    {"NoneKnownSetuid", NoPorts, nullptr, true, 0x378, nullptr, nullptr},
    {"OneAt0x378", OneAt378, nullptr, false, 0x378, "parport0", nullptr},
    {"OneOnACard", OneOnACard, nullptr, false, 0xE010, "parport0", nullptr},
    {"OneOnACardSetuid", OneOnACard, nullptr, true, 0xE010, "parport0", nullptr},
    {"TwoWith0x378", TwoWith378, nullptr, false, 0x378, "parport1", nullptr},
    {"TwoOnCards", TwoOnCards, nullptr, false, 0x378, nullptr, nullptr},
    // An address.
    {"AddressOfAKnownPort", TwoOnCards, "0xE010", false, 0xE010, "parport1", nullptr},
    {"AddressOfAKnownPortSetuid", TwoOnCards, "0xd010", true, 0xD010, "parport0", nullptr},
    {"AddressInDecimal", TwoWith378, "888", true, 0x378, "parport1", nullptr},
    {"AddressTheKernelDoesNotKnow", OneAt378, "0xE010", false, 0xE010, nullptr, nullptr},
    {"AddressWithNoPortKnown", NoPorts, "0xE010", false, 0xE010, nullptr, nullptr},
    {"AddressTheKernelDoesNotKnowSetuid", OneAt378, "0x70", true, 0, nullptr,
     "refusing the port at 0x70: with the rights of a setuid or setgid install only a parallel port the kernel"
     " knows may be used; the kernel knows one parallel port: @/parport0 at 0x378"},
    {"ClassicAddressUnknownSetuid", NoPorts, "0x378", true, 0, nullptr,
     "refusing the port at 0x378: with the rights of a setuid or setgid install only a parallel port the kernel"
     " knows may be used; the kernel knows no parallel port (are the parport_pc and ppdev modules loaded?)"},
    // A device.
    {"DeviceOfAKnownPort", TwoOnCards, "@/parport1", false, 0xE010, "parport1", nullptr},
    {"DeviceOfAKnownPortSetuid", TwoWith378, "@/parport0", true, 0xD010, "parport0", nullptr},
    {"DeviceTheKernelDoesNotKnow", TwoOnCards, "@/parport2", false, 0, nullptr,
     "cannot use @/parport2: it is no parallel port the kernel knows; the kernel knows these parallel ports:"
     " @/parport0 at 0xD010, @/parport1 at 0xE010"},
    {"DeviceTheKernelDoesNotKnowSetuid", NoPorts, "@/parport0", true, 0, nullptr,
     "cannot use @/parport0: it is no parallel port the kernel knows; the kernel knows no parallel port"},
};

class PortChoice : public FakeSystemTree, public testing::WithParamInterface<TPortChoiceCase> {
 protected:
  // Puts the temporary /dev in place of each '@', as its path is known only at run time. The
  // search restarts at the front after a replacement, so DevRoot itself must not contain '@' or
  // the loop would not end.
  std::string Placed(std::string text) const {
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@'))
      text.replace(at, 1, Place.DevRoot.string());
    return text;
  }
};

TEST_P(PortChoice, TakesTheRightPortOrRefuses) {
  const TPortChoiceCase& c = GetParam();
  for (const auto& port : c.Ports) AddPort(port.Name, port.BaseAddr);
  // Stays empty when the case asks for nothing, which is how ChoosePort is told that no option was
  // given.
  std::optional<TPortName> asked;
  if (c.Asked) {
    asked = ParsePortName(Placed(c.Asked));
    // A name that failed to parse would look like no option at all, and the case would then test
    // the wrong rule.
    ASSERT_TRUE(asked.has_value());
  }
  if (c.Refusal) {
    try {
      ChoosePort(asked, ListKernelPorts(Place), c.Raised);
      // Reached only if ChoosePort returned. FAIL records the failure and leaves the test without
      // throwing, so the handler below does not see it.
      FAIL() << "the choice should be refused";
    } catch (const TPortError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(Placed(c.Refusal))) << error.what();
    }
    return;
  }
  // Called outside a try block: a refusal here ends the test as an unexpected exception.
  const TChosenPort chosen = ChoosePort(asked, ListKernelPorts(Place), c.Raised);
  EXPECT_EQ(chosen.Base, c.Base);
  EXPECT_EQ(chosen.Device, c.Device ? Place.DevRoot / c.Device : fs::path());
  // The choice carries the whole list along, not just the port it picked, because later steps name
  // the known ports in their error lines.
  EXPECT_EQ(chosen.Known.size(), c.Ports.size());
}

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Proc, PortChoice, testing::ValuesIn(PortChoiceCases),
                         [](const auto& test) { return std::string(test.param.Case); });

class PlayerPortChoice : public FakeSystemTree {
 protected:
  // Runs the start-up steps in order: parse, list, choose, ask for access. directError is the
  // errno of the direct attempt, 0 when it was granted; asRoot affects how a refusal is explained.
  // The choice is made without raised rights.
  TPortPermission Request(const char* asked, int directError, bool asRoot = false) {
    std::optional<TPortName> name;
    if (asked) name = ParsePortName(asked);
    return RequestPortPermission(ChoosePort(name, ListKernelPorts(Place), false), {directError, asRoot}, Opener);
  }
  // Shares its log with the devices and lock files it hands out, so a test can read here what
  // happened to them after they moved into a permission or a port.
  TFakePpdevOpener Opener;
};

TEST_F(PlayerPortChoice, DirectAccessWinsAndLeavesPpdevAlone) {
  AddPort("parport0", "888\t0\n");
  // Direct access is granted, so the device is opened through OpenLock to be locked, and Open, the
  // one that fills Opened, is not called.
  TPortPermission permission = Request(nullptr, 0);
  const auto port = OpenPlayerPort(permission);
  // The concrete type is what shows which way was taken, since both ways return the same port
  // interface.
  EXPECT_NE(dynamic_cast<TDirectIoPort*>(port.get()), nullptr);
  EXPECT_TRUE(Opener.Opened.empty());
  // The device is only locked: no request reaches it.
  EXPECT_EQ(Opener.Log->Calls, (std::vector<TIoctlCall>{{DeviceLocked, 0}}));
}

// What the direct way locks, opened at start-up.
TEST_F(PlayerPortChoice, DirectWayLocksTheDeviceWhenItOpensElseTheLockFileOfThePort) {
  AddPort("parport0", "888\t0\n");
  const fs::path device = Place.DevRoot / "parport0";
  // Given explicitly in place of the default directory. The fake opener only records the path, so
  // nothing is created there.
  const fs::path lockDirectory = Root / "lock";
  struct TCase {
    const char* Asked;
    // The errno that opening the device for its lock fails with; 0 lets it open.
    int DeviceError;
    std::vector<std::pair<fs::path, bool>> Opened;  // with whether it was to be created
  };
  // The device is tried first and never created, while the lock file is created if needed and has
  // the base in its name. The last case asks for 0xE010, which is not listed, so there is no
  // device to try and the lock file is opened at once.
  const TCase cases[] = {
      {nullptr, 0, {{device, false}}},
      // Listed, but without its device (no ppdev module): only root can
      // reach the port, and the lock file stands for it.
      {nullptr, ENOENT, {{device, false}, {lockDirectory / "voqcmdline-0x378.lock", true}}},
      {"0xE010", 0, {{lockDirectory / "voqcmdline-0xE010.lock", true}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Asked ? c.Asked : "no port asked");
    TFakePpdevOpener opener;
    // The fake treats an entry in this map as a failure even if its value is 0, so the entry is
    // added only for a real errno.
    if (c.DeviceError != 0) opener.LockOpenErrors[device] = c.DeviceError;
    std::optional<TPortName> asked;
    if (c.Asked) asked = ParsePortName(c.Asked);
    TPortPermission permission =
        RequestPortPermission(ChoosePort(asked, ListKernelPorts(Place), false), {0, true}, opener, lockDirectory);
    // Checked before the port is opened: the files to lock are opened while permission is
    // requested, and the lock itself is taken only by OpenPlayerPort.
    EXPECT_EQ(opener.LockOpened, c.Opened);
    EXPECT_TRUE(opener.Log->Calls.empty()) << "locked before a command asked for the port";
    const auto port = OpenPlayerPort(permission);
    EXPECT_EQ(opener.Log->Calls, (std::vector<TIoctlCall>{{DeviceLocked, 0}}));
  }
}

// Another run holds the port: one line, then the wait, and only then the
// first request to the device.
TEST_F(PlayerPortChoice, ASecondRunSaysOnceThatItWaitsThenWaitsBeforeTouchingThePort) {
  AddPort("parport0", "888\t0\n");
  const std::string line =
      "voqcmdline: waiting for the port at 0x378 (" + (Place.DevRoot / "parport0").string() + "), which another run is using";
  // The value tells the two attempts apart: 0 for the one that returns at once, 1 for the one that
  // waits.
  const std::vector<TIoctlCall> wait = {{DeviceLocked, 0}, {DeviceLocked, 1}};
  struct TCase {
    const char* Way;
    int DirectError;
    std::vector<TIoctlCall> Calls;
  };
  // Direct access makes no request to the device, so its list ends with the locks. Through ppdev,
  // exclusive use, the claim and the first control byte come strictly after the lock that waited.
  const TCase cases[] = {
      {"direct", 0, wait},
      {"ppdev", EPERM, {{DeviceLocked, 0}, {DeviceLocked, 1}, {PPEXCL, 0}, {PPCLAIM, 0}, {PPWCONTROL, 0}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Way);
    TFakePpdevOpener opener;
    // One scripted answer is enough: the first lock finds the port held, and the second gets 0
    // because the script is used up.
    opener.Log->LockResults = {EWOULDBLOCK};
    TPortPermission permission =
        RequestPortPermission(ChoosePort(std::nullopt, ListKernelPorts(Place), false), {c.DirectError, false}, opener);
    std::vector<std::string> notices;
    const auto port = OpenPlayerPort(permission, [&](const std::string& notice) { notices.push_back(notice); });
    EXPECT_EQ(notices, std::vector<std::string>{line});
    // Compared while the port and the permission are still in scope, since a fake device adds
    // DeviceClosed to the log when it is destroyed.
    EXPECT_EQ(opener.Log->Calls, c.Calls);
  }
}

TEST_F(PlayerPortChoice, RefusedIopermFallsBackToTheDeviceOpenedAtStartUp) {
  // 632 is 0x278. This port is listed first but must be passed over for the one at 0x378, so the
  // device is matched by base address and not by position.
  AddPort("parport0", "632\t0\n");
  AddPort("parport1", "888\t0\n");
  TPortPermission permission = Request(nullptr, EPERM);
  // Opened at start-up, claimed only when a command asks for the port.
  EXPECT_EQ(Opener.Opened, std::vector<fs::path>{Place.DevRoot / "parport1"});
  EXPECT_TRUE(Opener.Log->Calls.empty());

  const auto port = OpenPlayerPort(permission);
  EXPECT_NE(dynamic_cast<TPpdevPort*>(port.get()), nullptr);
  // Locked before the claim: a run that waits has not touched the port.
  EXPECT_EQ(Opener.Log->Calls,
            (std::vector<TIoctlCall>{{DeviceLocked, 0}, {PPEXCL, 0}, {PPCLAIM, 0}, {PPWCONTROL, 0}}));
}

TEST_F(PlayerPortChoice, PortAskedForByAddressIsReachedThroughItsDevice) {
  AddPort("parport0", "888\t0\n");
  AddPort("parport1", "57360\t0\n");
  // Without the option the port at 0x378 would be chosen, so opening parport1 proves that the
  // address asked for selected the device.
  TPortPermission permission = Request("0xE010", EPERM);
  EXPECT_EQ(Opener.Opened, std::vector<fs::path>{Place.DevRoot / "parport1"});

  // The link's register names reach the registers of that device.
  const auto port = OpenPlayerPort(permission);
  // Drops the lock, the claim and the first control byte, leaving only the register accesses below
  // to compare.
  Opener.Log->Calls.clear();
  port->Out(DataPort, 0xD0);
  port->Out(ControlPort, 0x08);
  // The byte read is not used. The log shows 0 for it because the fake's Status returns 0 unless a
  // test replaces it.
  port->In(StatusPort);
  EXPECT_EQ(Opener.Log->Calls, (std::vector<TIoctlCall>{{PPWDATA, 0xD0}, {PPWCONTROL, 0x08}, {PPRSTATUS, 0}}));
}

struct TNoAccess {
  const char* Case;
  const char* Asked;  // null: no option
  // 0 means direct access was granted; such a case can then fail only at the lock.
  int DirectError;
  // Separates "needs root" from "refused even to root" when DirectError is EPERM.
  bool AsRoot;
  bool DeviceListed;  // parport0 at 0x378 and parport1 at 0xE010; else none
  int OpenError;
  // The errno PPCLAIM fails with, after the device has been opened and locked.
  int ClaimError;
  int LockOpenError;  // of the lock file of the direct way
  // EWOULDBLOCK means the port is held, so a second, waiting lock follows, and that one fails with
  // Code.
  int LockError;      // of the first lock
  // The errno carried by the exception. When both ways fail it comes from the ppdev side, not from
  // the direct attempt: EPERM followed by ENOENT gives ENOENT, and ENODEV stands for no device
  // with that base.
  int Code;
  std::string Line;  // "@" stands for the fake /dev
  friend void PrintTo(const TNoAccess& value, std::ostream* out) { *out << value.Case; }
};

// Used to build lines in the table below, so it must be defined before it. The '@' signs are
// replaced when the test runs.
const std::string TwoKnown = "the kernel knows these parallel ports: @/parport0 at 0x378, @/parport1 at 0xE010";
const std::string NoneKnown = "the kernel knows no parallel port (are the parport_pc and ppdev modules loaded?)";

// When neither way is open, the line gives the reason for the direct way, then the one for ppdev,
// then the ports the kernel knows. EACCES gets advice about access rights instead of the system's
// text. A failed claim or lock has a shorter line, because by then a way to the port was found.
const TNoAccess NoAccessCases[] = {
    {"NotRootNoPpdevDevice", nullptr, EPERM, false, false, 0, 0, 0, 0, ENODEV,
     "cannot reach the parallel port at 0x378: direct port access needs root; no ppdev device has that base"
     " address; " + NoneKnown},
    {"NotRootAskedPortNotListed", "0xD010", EPERM, false, true, 0, 0, 0, 0, ENODEV,
     "cannot reach the parallel port at 0xD010: direct port access needs root; no ppdev device has that base"
     " address; " + TwoKnown},
    {"NotRootDeviceNotAccessible", nullptr, EPERM, false, true, EACCES, 0, 0, 0, EACCES,
     "cannot reach the parallel port at 0x378: direct port access needs root; @/parport0 needs read"
     " and write access, for example through the lp group; " + TwoKnown},
    {"NotRootAskedDeviceNotAccessible", "0xE010", EPERM, false, true, EACCES, 0, 0, 0, EACCES,
     "cannot reach the parallel port at 0xE010: direct port access needs root; @/parport1 needs read"
     " and write access, for example through the lp group; " + TwoKnown},
    {"NoIopermDeviceNotAccessible", nullptr, ENOSYS, false, true, EACCES, 0, 0, 0, EACCES,
     "cannot reach the parallel port at 0x378: this kernel offers no direct port access; @/parport0"
     " needs read and write access, for example through the lp group; " + TwoKnown},
    {"RootRefusedByTheKernel", nullptr, EPERM, true, false, 0, 0, 0, 0, ENODEV,
     "cannot reach the parallel port at 0x378: direct port access is refused even to root here (kernel"
     " lockdown, or a container without CAP_SYS_RAWIO); no ppdev device has that base address; " + NoneKnown},
    {"RootRefusedDeviceMissing", "0xE010", EPERM, true, true, ENOENT, 0, 0, 0, ENOENT,
     "cannot reach the parallel port at 0xE010: direct port access is refused even to root here (kernel"
     " lockdown, or a container without CAP_SYS_RAWIO); @/parport1: No such file or directory; " + TwoKnown},
    {"AddressOutOfReach", "0xE010", EINVAL, true, false, 0, 0, 0, 0, ENODEV,
     "cannot reach the parallel port at 0xE010: direct port access failed: Invalid argument; no ppdev device"
     " has that base address; " + NoneKnown},
    {"PortHeldByLp", nullptr, EPERM, false, true, 0, ENXIO, 0, 0, ENXIO,
     "cannot claim @/parport0: another driver such as lp holds the port (free it, for example with"
     " 'modprobe -r lp')"},
    {"LockFileCannotBeOpened", nullptr, 0, true, false, 0, 0, EROFS, 0, EROFS,
     "cannot lock the port at 0x378: /run/lock/voqcmdline-0x378.lock: Read-only file system"},
    {"LockRefused", nullptr, EPERM, false, true, 0, 0, 0, ENOLCK, ENOLCK,
     "cannot lock the port at 0x378 (@/parport0): No locks available"},
    {"LockRefusedWhileWaiting", nullptr, 0, true, true, 0, 0, 0, EWOULDBLOCK, EDEADLK,
     "cannot lock the port at 0x378 (@/parport0): Resource deadlock avoided"},
};

class NoPortAccess : public FakeSystemTree, public testing::WithParamInterface<TNoAccess> {};

TEST_P(NoPortAccess, EndsWithOneClearLine) {
  const TNoAccess& access = GetParam();
  if (access.DeviceListed) {
    AddPort("parport0", "888\t0\n");
    AddPort("parport1", "57360\t0\n");
  }
  TFakePpdevOpener opener;
  opener.OpenError = access.OpenError;
  if (access.ClaimError != 0) opener.Log->Failures[PPCLAIM] = access.ClaimError;
  // The request below passes no directory, so the failure is set for the lock file in the default
  // one. The base is fixed, so a case that uses LockOpenError must be about the port at 0x378.
  if (access.LockOpenError != 0) opener.LockOpenErrors[PortLockFile(0x378, LockDirectory)] = access.LockOpenError;
  if (access.LockError == EWOULDBLOCK) {
    // The first answer sends the run into its wait and the second ends that wait with an error.
    // For LockRefusedWhileWaiting these are EWOULDBLOCK and EDEADLK.
    opener.Log->LockResults = {EWOULDBLOCK, access.Code};
  } else if (access.LockError != 0) {
    opener.Log->LockResults = {access.LockError};
  }
  std::optional<TPortName> asked;
  if (access.Asked) asked = ParsePortName(access.Asked);
  // Kept outside the try block: a refusal at start-up is stored in the permission and must not
  // throw. It is reported only when a command opens the port.
  TPortPermission permission = RequestPortPermission(ChoosePort(asked, ListKernelPorts(Place), false),
                                                     {access.DirectError, access.AsRoot}, opener);

  std::string line = access.Line;
  for (auto at = line.find('@'); at != std::string::npos; at = line.find('@'))
    line.replace(at, 1, Place.DevRoot.string());
  try {
    OpenPlayerPort(permission);
    FAIL() << "the port should not be open";
  } catch (const TPortError& error) {
    // The whole line must match, unlike the refusals of PortChoice, so a change of wording has to
    // be made in the table too.
    EXPECT_EQ(std::string(error.what()), line);
    EXPECT_EQ(error.code().value(), access.Code);
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, NoPortAccess, testing::ValuesIn(NoAccessCases),
                         [](const auto& test) { return std::string(test.param.Case); });

// A run that looks for the player on every port asks, at start-up, for every
// other port the kernel lists, each the way it asks for its own: ioperm()
// first, the device when that is refused, what the direct way locks when it
// is granted. Nothing is claimed or locked before a port is looked at.
TEST_F(PlayerPortChoice, OtherPortsAreEveryListedPortButTheRunsOwnEachAskedForLikeIt) {
  AddPort("parport0", "53264\t0\n");
  AddPort("parport1", "888\t0\n");
  AddPort("parport2", "57360\t0\n");
  const TPortPermission own = Request(nullptr, EPERM);
  // The checks below count on the run's own port being the middle one, so that a listed port on
  // either side of it has to be found.
  ASSERT_EQ(own.Port.Base, 0x378);
  std::vector<std::uint16_t> asked;
  // Stands in for the direct request for one port: it notes the base and grants only 0xE010, so
  // that one call covers both outcomes.
  const auto direct = [&](std::uint16_t base) {
    asked.push_back(base);
    return TDirectAccess{base == 0xE010 ? 0 : EPERM, false};
  };
  // A separate opener, so that its records do not include the device opened for the run's own
  // port.
  TFakePpdevOpener opener;
  const std::vector<TPortPermission> others = RequestOtherPortPermissions(own, direct, opener, Root / "lock");
  // The run's own base, 0x378, is missing: it was asked for already and must not be requested a
  // second time.
  EXPECT_EQ(asked, (std::vector<std::uint16_t>{0xD010, 0xE010}));
  // Stops the test before others[0] and others[1] are read if the list is shorter.
  ASSERT_EQ(others.size(), 2u);
  EXPECT_EQ(others[0].Port.Device, Place.DevRoot / "parport0");
  EXPECT_FALSE(others[0].Granted());
  EXPECT_NE(others[0].Ppdev.Opened, nullptr);
  EXPECT_EQ(others[1].Port.Device, Place.DevRoot / "parport2");
  EXPECT_TRUE(others[1].Granted());
  EXPECT_NE(others[1].DirectLock.Opened, nullptr);
  EXPECT_EQ(opener.Opened, std::vector<fs::path>{Place.DevRoot / "parport0"});
  // The port granted directly has its device opened only for the lock, without creating it. It
  // therefore appears here and not in Opened.
  EXPECT_EQ(opener.LockOpened, (std::vector<std::pair<fs::path, bool>>{{Place.DevRoot / "parport2", false}}));
  EXPECT_TRUE(opener.Log->Calls.empty());

  // A port named by the user, or one alone, has no others.
  TPortPermission alone = RequestPortPermission(ChoosePort(ParsePortName("0x378"), {}, false), {EPERM, false}, opener);
  EXPECT_TRUE(RequestOtherPortPermissions(alone, direct, opener).empty());
}

// Looking at a port another run holds does not wait for it: one line.
TEST_F(PlayerPortChoice, APortOnlyLookedAtIsNotWaitedFor) {
  AddPort("parport0", "888\t0\n");
  for (const int directError : {0, EPERM}) {
    SCOPED_TRACE(directError == 0 ? "direct" : "ppdev");
    TFakePpdevOpener opener;
    // Only the first lock is refused. A second attempt would get 0 and the port would open, which
    // the FAIL below would report.
    opener.Log->LockResults = {EWOULDBLOCK};
    TPortPermission permission =
        RequestPortPermission(ChoosePort(std::nullopt, ListKernelPorts(Place), false), {directError, false}, opener);
    std::vector<std::string> notices;
    try {
      OpenPlayerPort(permission, [&](const std::string& notice) { notices.push_back(notice); }, TLockWait::DoNotWait);
      FAIL() << "the port was opened";
    } catch (const TPortError& error) {
      EXPECT_EQ(std::string(error.what()),
                "cannot lock the port at 0x378 (" + (Place.DevRoot / "parport0").string() + "): another run is using it");
      // The code lets a caller tell a port that is merely busy from one that cannot be used.
      EXPECT_EQ(error.code().value(), EWOULDBLOCK);
    }
    EXPECT_TRUE(notices.empty());
    // A single lock that does not wait and no request after it. There is no DeviceClosed either:
    // the refusal leaves the device open in the permission.
    EXPECT_EQ(opener.Log->Calls, (std::vector<TIoctlCall>{{DeviceLocked, 0}}));
  }
}

// The start-up's decisions reach a trace once one is installed, and the way
// the port is reached once it is opened; the user reads the same way.
TEST_F(PlayerPortChoice, TheDecisionsAndTheWayAreTraced) {
  AddPort("parport0", "888\t0\n");
  const std::string device = (Place.DevRoot / "parport0").string();
  struct TCase {
    int DirectError;
    // In the order they are written: the start-up's decisions first, then the lock and the way,
    // which are known only once the port is opened.
    std::vector<std::string> Lines;
    std::string Way;
  };
  const TCase cases[] = {
      {0,
       {"Port: the kernel knows one parallel port: " + device + " at 0x378",
        "Port: the port to use is " + device + " at 0x378", "Port: direct access granted",
        "Port: the lock of direct access, " + device + ", opened",
        "Port: the port at 0x378 (" + device + ") locked for this run",
        "Port: 0x378 (" + device + "), by direct access"},
       "0x378 (" + device + "), by direct access"},
      {EPERM,
       {"Port: the kernel knows one parallel port: " + device + " at 0x378",
        "Port: the port to use is " + device + " at 0x378", "Port: direct port access needs root",
        "Port: " + device + " opened", "Port: the port at 0x378 (" + device + ") locked for this run",
        "Port: 0x378 (" + device + "), through its ppdev device, claimed"},
       "0x378 (" + device + "), through its ppdev device"},
  };
  for (const TCase& c : cases) {
    TFakePpdevOpener opener;
    TPortPermission permission =
        RequestPortPermission(ChoosePort(std::nullopt, ListKernelPorts(Place), false), {c.DirectError, false}, opener);
    // Installed after the permission was requested, so the earlier decisions can reach it only if
    // the permission kept them for LogPortPermission to write.
    TLogCapture log;
    LogPortPermission(permission);
    const auto port = OpenPlayerPort(permission);
    EXPECT_EQ(log.Lines, c.Lines);
    // The text for the user matches the last trace line without its "Port: " prefix and, for
    // ppdev, without the closing ", claimed".
    EXPECT_EQ(PortWayText(permission), c.Way);
  }
}

}  // namespace
}  // namespace voq::test
