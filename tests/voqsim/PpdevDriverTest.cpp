// The model of the kernel's ppdev driver: what it refuses before the claim,
// the sizes in which it copies arguments, the exclusive registration, and
// the claim and release of the port by the open files of the device.

#include "PpdevDriver.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <linux/parport.h>
#include <linux/ppdev.h>  // needs sys/ioctl.h first

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace voq::sim {
namespace {

constexpr std::uint16_t Base = 0x378;

// The port's registers: every access noted as "out 37a=08" or "in 379";
// the status register reads 0x5F.
class TNotedPort final : public TPortBackend {
 public:
  std::vector<std::string> Accesses;
  void Out(std::uint16_t port, std::uint8_t value) override {
    char text[16];
    std::snprintf(text, sizeof text, "out %x=%02x", port, value);
    Accesses.push_back(text);
  }
  std::uint8_t In(std::uint16_t port) override {
    char text[16];
    std::snprintf(text, sizeof text, "in %x", port);
    Accesses.push_back(text);
    return port == Base + 1 ? 0x5F : 0x00;
  }
};

// Eight bytes of the caller at Address, each 0xEE unless set; every copy
// noted as "read 2+1" (offset + size) or "write 0+4". Nothing else is there.
class TNotedMemory final : public TCallerMemory {
 public:
  static constexpr std::uint64_t Address = 0x7000;
  std::array<std::uint8_t, 8> Bytes{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  std::vector<std::string> Copies;

  bool Read(std::uint64_t address, std::span<std::uint8_t> bytes) override {
    if (!Note("read", address, bytes.size())) return false;
    std::copy_n(Bytes.begin() + static_cast<std::ptrdiff_t>(address - Address), bytes.size(), bytes.begin());
    return true;
  }
  bool Write(std::uint64_t address, std::span<const std::uint8_t> bytes) override {
    if (!Note("write", address, bytes.size())) return false;
    std::copy(bytes.begin(), bytes.end(), Bytes.begin() + static_cast<std::ptrdiff_t>(address - Address));
    return true;
  }

 private:
  bool Note(const char* what, std::uint64_t address, std::size_t size) {
    if (address < Address || address + size > Address + Bytes.size()) return false;
    Copies.push_back(std::string(what) + " " + std::to_string(address - Address) + "+" + std::to_string(size));
    return true;
  }
};

class PpdevDriverTest : public ::testing::Test {
 protected:
  // The requests are the ioctl numbers, unsigned long; the kernel takes
  // them as unsigned int.
  long Request(TPpdevDriver::TFileId file, unsigned long request, std::uint64_t argument = TNotedMemory::Address) {
    return Driver.Request(file, static_cast<std::uint32_t>(request), argument, Memory);
  }
  // The accesses and copies noted since the last call.
  std::vector<std::string> Taken(std::vector<std::string>& noted) { return std::exchange(noted, {}); }

  TNotedPort Port;
  TNotedMemory Memory;
  std::set<TPpdevDriver::TFileId> Open{1, 2};
  TPpdevDriver Driver{Port, Base, [this](TPpdevDriver::TFileId file) { return Open.contains(file); }};
};

TEST_F(PpdevDriverTest, RefusesEveryRequestThatNeedsThePortBeforeTheClaim) {
  for (const unsigned long request : std::vector<unsigned long>{PPRSTATUS, PPRDATA, PPRCONTROL, PPWDATA, PPWCONTROL,
                                                                PPFCONTROL, PPDATADIR, PPYIELD, PPRELEASE, PPNEGOT,
                                                                PPWCTLONIRQ, TCGETS}) {
    EXPECT_EQ(Request(1, request), -EINVAL) << std::hex << request;
  }
  EXPECT_TRUE(Port.Accesses.empty());
  EXPECT_TRUE(Memory.Copies.empty()) << "nothing copied for a refused request";
  // Those that do not need it are served.
  for (const unsigned long request :
       std::vector<unsigned long>{PPEXCL, PPGETMODE, PPGETPHASE, PPGETMODES, PPGETFLAGS, PPSETFLAGS, PPSETMODE}) {
    EXPECT_EQ(Request(1, request), 0) << std::hex << request;
  }
  EXPECT_TRUE(Port.Accesses.empty());
}

TEST_F(PpdevDriverTest, CopiesArgumentsInTheKernelsSizesAndReachesTheRegisters) {
  ASSERT_EQ(Request(1, PPCLAIM), 0);
  // The claim puts back the control value of the last release: idle.
  EXPECT_EQ(Taken(Port.Accesses), std::vector<std::string>{"out 37a=00"});
  struct TCase {
    unsigned long Request;
    std::vector<std::uint8_t> Argument;  // the first bytes before the call
    std::vector<std::string> Copies;
    std::vector<std::string> Accesses;
    std::vector<std::uint8_t> After;  // the first four bytes after it
  };
  const TCase cases[] = {
      {PPRSTATUS, {}, {"write 0+1"}, {"in 379"}, {0x5F, 0xEE, 0xEE, 0xEE}},
      {PPRDATA, {}, {"write 0+1"}, {"in 378"}, {0x00, 0xEE, 0xEE, 0xEE}},
      {PPWDATA, {0xD0}, {"read 0+1"}, {"out 378=d0"}, {0xD0, 0xEE, 0xEE, 0xEE}},
      {PPWCONTROL, {0x08}, {"read 0+1"}, {"out 37a=08"}, {0x08, 0xEE, 0xEE, 0xEE}},
      // From the driver's copy of the register, without reading it.
      {PPRCONTROL, {}, {"write 0+1"}, {}, {0x08, 0xEE, 0xEE, 0xEE}},
      // The mask, then the value; the lines outside the mask keep theirs.
      {PPFCONTROL, {0x0A, 0x02}, {"read 0+1", "read 1+1"}, {"out 37a=02"}, {0x0A, 0x02, 0xEE, 0xEE}},
      {PPGETMODE, {}, {"write 0+4"}, {}, {0x00, 0x01, 0x00, 0x00}},  // IEEE1284_MODE_COMPAT
      {PPGETMODES, {}, {"write 0+4"}, {}, {PARPORT_MODE_PCSPP | PARPORT_MODE_SAFEININT, 0x00, 0x00, 0x00}},
      {PPSETFLAGS, {0xFF, 0xFF, 0xFF, 0xFF}, {"read 0+4"}, {}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {PPGETFLAGS, {}, {"write 0+4"}, {}, {PP_FLAGMASK, 0x00, 0x00, 0x00}},
      // The data lines cannot be turned around on this port: the register
      // is written as it was.
      {PPDATADIR, {0x01, 0x00, 0x00, 0x00}, {"read 0+4"}, {"out 37a=02"}, {0x01, 0x00, 0x00, 0x00}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.Request);
    Memory.Bytes.fill(0xEE);
    std::copy(c.Argument.begin(), c.Argument.end(), Memory.Bytes.begin());
    EXPECT_EQ(Request(1, c.Request), 0);
    EXPECT_EQ(Taken(Memory.Copies), c.Copies);
    EXPECT_EQ(Taken(Port.Accesses), c.Accesses);
    EXPECT_EQ(std::vector<std::uint8_t>(Memory.Bytes.begin(), Memory.Bytes.begin() + 4), c.After);
  }
}

TEST_F(PpdevDriverTest, MemoryThatIsNotThereGivesEfaultAndWritesNothing) {
  ASSERT_EQ(Request(1, PPCLAIM), 0);
  Port.Accesses.clear();
  for (const unsigned long request : std::vector<unsigned long>{PPWDATA, PPWCONTROL, PPSETMODE, PPDATADIR, PPGETMODE}) {
    EXPECT_EQ(Request(1, request, 0x10), -EFAULT) << std::hex << request;
  }
  // The second byte of PPFCONTROL is beyond the memory.
  EXPECT_EQ(Request(1, PPFCONTROL, TNotedMemory::Address + 7), -EFAULT);
  EXPECT_TRUE(Port.Accesses.empty());
  EXPECT_EQ(Request(1, PPRCONTROL), 0);
  EXPECT_EQ(Memory.Bytes[0], 0x00) << "the control register was not changed";
}

TEST_F(PpdevDriverTest, ExclusiveRegistrationKeepsOtherFilesOutUntilItsFileIsClosed) {
  EXPECT_EQ(Request(1, PPEXCL), 0);
  EXPECT_EQ(Request(1, PPCLAIM), 0);
  EXPECT_EQ(Request(1, PPEXCL), 0) << "already registered exclusively: not an error";
  EXPECT_EQ(Request(1, PPCLAIM), -EINVAL) << "claimed twice";

  // File 2 cannot register beside it, exclusively or not, even after the
  // release: the registration lasts until the close.
  EXPECT_EQ(Request(2, PPCLAIM), -ENXIO);
  EXPECT_EQ(Request(2, PPEXCL), 0);
  EXPECT_EQ(Request(2, PPCLAIM), -ENXIO);
  EXPECT_EQ(Request(1, PPRELEASE), 0);
  EXPECT_EQ(Request(1, PPRELEASE), -EINVAL) << "released twice";
  EXPECT_EQ(Request(2, PPCLAIM), -ENXIO);
  EXPECT_EQ(Driver.Claimant(), std::nullopt);

  // The last descriptor of file 1 closed (the driver learns it when it asks).
  Open.erase(1);
  EXPECT_EQ(Request(2, PPCLAIM), 0);
  EXPECT_EQ(Driver.Claimant(), 2u);
}

TEST_F(PpdevDriverTest, ExclusiveFlagComesTooLateAfterAPlainRegistration) {
  EXPECT_EQ(Request(1, PPCLAIM), 0);
  EXPECT_EQ(Request(1, PPEXCL), -EINVAL);
  // Two plain registrations share the port, one claim at a time.
  EXPECT_EQ(Request(2, PPCLAIM), -EBUSY);
  EXPECT_EQ(Request(1, PPRELEASE), 0);
  EXPECT_EQ(Request(2, PPCLAIM), 0);
  EXPECT_EQ(Request(1, PPRSTATUS), -EINVAL) << "file 1 no longer holds the port";
}

TEST_F(PpdevDriverTest, AClaimPutsBackTheControlValueOfTheFilesLastRelease) {
  const auto writeControl = [&](TPpdevDriver::TFileId file, std::uint8_t value) {
    Memory.Bytes[0] = value;
    return Request(file, PPWCONTROL);
  };
  ASSERT_EQ(Request(1, PPCLAIM), 0);
  ASSERT_EQ(writeControl(1, 0x04), 0);
  ASSERT_EQ(Request(1, PPRELEASE), 0);
  ASSERT_EQ(Request(2, PPCLAIM), 0);
  ASSERT_EQ(writeControl(2, 0x02), 0);
  ASSERT_EQ(Request(2, PPRELEASE), 0);
  Port.Accesses.clear();
  ASSERT_EQ(Request(1, PPCLAIM), 0);
  EXPECT_EQ(Port.Accesses, std::vector<std::string>{"out 37a=04"});
  // Closing the file that holds the port frees it.
  Driver.Close(1);
  EXPECT_EQ(Driver.Claimant(), std::nullopt);
  EXPECT_EQ(Request(2, PPCLAIM), 0);
}

}  // namespace
}  // namespace voq::sim
