// The ppdev backend: the claim and release around the traffic, and register
// traffic identical to that of a backend that reaches the registers directly.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <linux/ppdev.h>  // needs sys/ioctl.h first

#include <cerrno>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/DeviceLink.h"
#include "port/FakePpdev.h"
#include "port/PortError.h"
#include "port/PpdevPort.h"
#include "support/FakeClock.h"

namespace voq::test {
namespace {

// Checks the ppdev port against a fake device that logs each ioctl with its value, so the tests
// compare whole call sequences. Building a port already issues three calls, traffic adds one per
// register access, and destroying it adds two more. The traffic test runs one exchange on a link
// over a recording register backend and again over the ppdev port, feeds both the same status
// bytes, and compares accesses and results. Failure tests enter an errno for a request in the log
// and check the exception. The log is shared, so it can still be read after the port is gone.
const std::filesystem::path DeviceName = "/dev/parport0";
// PPEXCL has to come before PPCLAIM: the kernel refuses it once the port is claimed.
const TIoctlCall Exclusive{PPEXCL, 0};
const TIoctlCall Claim{PPCLAIM, 0};
const TIoctlCall ControlIdle{PPWCONTROL, 0x00};
const TIoctlCall Release{PPRELEASE, 0};
// Not an ioctl: the close is logged as an entry of its own, so that its order against the release
// can be checked.
const TIoctlCall Closed{DeviceClosed, 0};

// One register access as the link issues it.
struct TPortOp {
  bool Output = false;
  std::uint16_t Port = 0;
  std::uint8_t Value = 0;
  friend bool operator==(const TPortOp&, const TPortOp&) = default;
  friend std::ostream& operator<<(std::ostream& out, const TPortOp& op) {
    // The value is widened because a uint8_t would print as a character; writing 0x08 to port
    // 0x37B shows as "out 37b=8".
    return out << (op.Output ? "out " : "in ") << std::hex << op.Port << '=' << unsigned{op.Value};
  }
};

// The same status readings, in the same order, for both backends: bytes of a
// fixed pseudo-random sequence, so that nibbles, the ready bit and valid and
// invalid status words all turn up.
class TStatusScript {
 public:
  std::uint8_t Next() {
    // The unsigned product wraps modulo 2^32, which is well defined.
    State = State * 1103515245U + 12345U;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat after short periods.
    // From the seed 2024 the first state is 131874305, which gives 0xDC.
    return static_cast<std::uint8_t>(State >> 16);
  }

 private:
  // Both backends start from this same seed, so one status read more or less on either side shifts
  // all later bytes and shows up as a difference.
  std::uint32_t State = 2024;
};

// A backend standing for the registers themselves.
class TRecordingBackend final : public TPortBackend {
 public:
  std::vector<TPortOp> Ops;
  void Out(std::uint16_t port, std::uint8_t value) override { Ops.push_back({true, port, value}); }
  std::uint8_t In(std::uint16_t port) override {
    const std::uint8_t value = Script.Next();
    Ops.push_back({false, port, value});
    return value;
  }

 private:
  TStatusScript Script;
};

// The register accesses that a series of ioctls stands for.
std::vector<TPortOp> RegisterTraffic(const std::vector<TIoctlCall>& calls) {
  std::vector<TPortOp> ops;
  for (const TIoctlCall& call : calls) {
    switch (call.Request) {
      case PPWDATA: ops.push_back({true, DataPort, call.Value}); break;
      case PPWCONTROL: ops.push_back({true, ControlPort, call.Value}); break;
      // For a read, the log holds the byte that the device returned, so results are compared along
      // with the order.
      case PPRSTATUS: ops.push_back({false, StatusPort, call.Value}); break;
      // A claim or release amid the traffic lands here; the loop goes on, so the comparison of the
      // rest is still reported.
      default: ADD_FAILURE() << "unexpected ioctl " << std::hex << call.Request;
    }
  }
  return ops;
}

struct TExchange {
  const char* Name;
  // Runs the exchange; returns what the link delivered.
  std::function<std::vector<std::uint8_t>(TVoqLink&)> Run;
  friend void PrintTo(const TExchange& value, std::ostream* out) { *out << value.Name; }
};

// High byte first: 0x1234 becomes 0x12, 0x34.
std::vector<std::uint8_t> Word(std::uint16_t word) {
  return {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
}

const TExchange Exchanges[] = {
    {"StatusExchange", [](TVoqLink& link) { return Word(link.ReadPlayerStatus()); }},
    {"PageRead",
     [](TVoqLink& link) {
       link.KeepLinkAlive();
       std::vector<std::uint8_t> result = Word(link.ReadFlashId(0));
       std::vector<std::uint8_t> page(FlashPageSize);
       result.push_back(link.ReadFlashRam(0, 64, FlashPageSize, page) ? 1 : 0);
       // Checked before the page is appended, while the last element is still the ready flag. It
       // runs once for each backend.
       EXPECT_EQ(result.back(), 1) << "the script must let the chip get ready";
       result.insert(result.end(), page.begin(), page.end());
       return result;
     }},
};

class PpdevTraffic : public testing::TestWithParam<TExchange> {};

TEST_P(PpdevTraffic, IssuesTheSameRegisterAccessesAsTheDirectBackend) {
  TRecordingBackend direct;
  TFakeClock directClock;
  TVoqLink directLink(direct, directClock);
  const auto directResult = GetParam().Run(directLink);

  auto log = std::make_shared<TPpdevLog>();
  // The script sits behind a shared pointer, so copies of this callable go on drawing from one
  // sequence instead of restarting it.
  log->Status = [script = std::make_shared<TStatusScript>()] { return script->Next(); };
  std::vector<std::uint8_t> ppdevResult;
  {
    TPpdevPort ppdev(std::make_unique<TFakePpdevDevice>(log), DeviceName);
    TFakeClock ppdevClock;
    TVoqLink ppdevLink(ppdev, ppdevClock);
    // Neither the port nor the link may issue more than the three opening calls before the
    // exchange; the slice below counts on it.
    ASSERT_EQ(log->Calls.size(), 3U);
    ppdevResult = GetParam().Run(ppdevLink);
  }

  // Three opening and two closing calls; with fewer, the range below would run backwards.
  ASSERT_GE(log->Calls.size(), 5U);
  // Cuts off the claim and the release: of 30 logged calls, those at index 3 to 27 remain, 25
  // register accesses.
  const std::vector<TIoctlCall> traffic(log->Calls.begin() + 3, log->Calls.end() - 2);
  EXPECT_EQ(RegisterTraffic(traffic), direct.Ops);
  EXPECT_EQ(ppdevResult, directResult);
  // Guards against a hollow pass, since two empty lists would also be equal.
  EXPECT_GT(direct.Ops.size(), 20U);
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Link, PpdevTraffic, testing::ValuesIn(Exchanges),
                         [](const auto& test) { return std::string(test.param.Name); });

TEST(PpdevPort, ClaimsExclusivelySetsControlIdleAndReleasesBeforeClosing) {
  auto log = std::make_shared<TPpdevLog>();
  {
    TPpdevPort port(std::make_unique<TFakePpdevDevice>(log), DeviceName);
    EXPECT_EQ(log->Calls, (std::vector<TIoctlCall>{Exclusive, Claim, ControlIdle}));
    log->Calls.clear();
    port.Out(DataPort, 0xD0);
    port.Out(ControlPort, 0x08);
    log->Status = [] { return std::uint8_t{0xA7}; };
    // The status byte must come back as the device gave it, with no bit inverted or masked.
    EXPECT_EQ(port.In(StatusPort), 0xA7);
    EXPECT_EQ(log->Calls,
              (std::vector<TIoctlCall>{{PPWDATA, 0xD0}, {PPWCONTROL, 0x08}, {PPRSTATUS, 0xA7}}));
    // Emptied so that the check after the scope sees only what the destructor issues.
    log->Calls.clear();
  }
  EXPECT_EQ(log->Calls, (std::vector<TIoctlCall>{Release, Closed}));
}

struct TClaimFailure {
  const char* Name;
  unsigned long FailingRequest;
  int Error;
  std::string Line;
  std::vector<TIoctlCall> Calls;  // everything issued, up to the close
  friend void PrintTo(const TClaimFailure& value, std::ostream* out) { *out << value.Name; }
};

// The failing request is logged too, and the list shows how far the cleanup must go. Release
// appears only where the claim had succeeded: when setting the idle control value fails, the
// constructor has to release the port itself, because the destructor of a half-built object does
// not run. ENXIO alone gets the hint about another driver; the other texts end with the C
// library's message for the errno.
const TClaimFailure ClaimFailures[] = {
    {"PortHeldByAnotherDriver", PPCLAIM, ENXIO,
     "cannot claim /dev/parport0: another driver such as lp holds the port"
     " (free it, for example with 'modprobe -r lp')",
     {Exclusive, Claim, Closed}},
    {"ClaimRefused", PPCLAIM, EINVAL, "cannot claim /dev/parport0: Invalid argument",
     {Exclusive, Claim, Closed}},
    {"ExclusiveRefused", PPEXCL, EBUSY, "cannot claim /dev/parport0: Device or resource busy",
     {Exclusive, Closed}},
    {"IdleControlFails", PPWCONTROL, EIO, "I/O on /dev/parport0 failed: Input/output error",
     {Exclusive, Claim, ControlIdle, Release, Closed}},
};

class PpdevClaimFailure : public testing::TestWithParam<TClaimFailure> {};

TEST_P(PpdevClaimFailure, ThrowsOneLineAndLeavesThePortFree) {
  const TClaimFailure& failure = GetParam();
  auto log = std::make_shared<TPpdevLog>();
  log->Failures[failure.FailingRequest] = failure.Error;
  try {
    TPpdevPort port(std::make_unique<TFakePpdevDevice>(log), DeviceName);
    // Returns from the test at once, so the call list below is not compared when nothing was
    // thrown.
    FAIL() << "the claim should have failed";
  } catch (const TPortError& error) {
    EXPECT_EQ(std::string(error.what()), failure.Line);
    EXPECT_EQ(error.code().value(), failure.Error);
  }
  // The close is expected here already: the device must not outlive the failed construction.
  EXPECT_EQ(log->Calls, failure.Calls);
}

INSTANTIATE_TEST_SUITE_P(Claim, PpdevClaimFailure, testing::ValuesIn(ClaimFailures),
                         [](const auto& test) { return std::string(test.param.Name); });

TEST(PpdevPort, FailedIoctlDuringTrafficThrowsWithTheDeviceName) {
  auto log = std::make_shared<TPpdevLog>();
  TPpdevPort port(std::make_unique<TFakePpdevDevice>(log), DeviceName);
  // Set after the constructor, so the port is claimed normally and only the later read fails.
  log->Failures[PPRSTATUS] = EIO;
  try {
    port.In(StatusPort);
    FAIL() << "the status read should have failed";
  } catch (const TPortError& error) {
    EXPECT_STREQ(error.what(), "I/O on /dev/parport0 failed: Input/output error");
  }
}

TEST(PpdevPort, RefusesRegistersAndControlBitsItDoesNotDrive) {
  auto log = std::make_shared<TPpdevLog>();
  TPpdevPort port(std::make_unique<TFakePpdevDevice>(log), DeviceName);
  log->Calls.clear();
  // Status can only be read, data and control only written; each wrong direction is refused.
  EXPECT_THROW(port.Out(StatusPort, 0x00), std::invalid_argument);
  EXPECT_THROW(port.Out(0x37B, 0x00), std::invalid_argument);
  EXPECT_THROW(port.In(DataPort), std::invalid_argument);
  EXPECT_THROW(port.In(ControlPort), std::invalid_argument);
  EXPECT_THROW(port.Out(ControlPort, 0x20), std::invalid_argument);  // data lines to input
  EXPECT_THROW(port.Out(ControlPort, 0x10), std::invalid_argument);  // interrupt enable
  // The refusals must come before any ioctl, so nothing reaches the device.
  EXPECT_TRUE(log->Calls.empty());
}

}  // namespace
}  // namespace voq::test
