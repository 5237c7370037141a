#pragma once
// What the virtual player's tests share: register cycles issued access by
// access (so a test controls every port access, unlike the device link), and
// a fixture with a player on six fitted chips, a fake clock and a link.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "link/DeviceLink.h"
#include "sim/ControllerProtocol.h"
#include "sim/FlashChips.h"
#include "sim/VirtualPlayer.h"
#include "support/FakeClock.h"

namespace voq::sim::test {

namespace proto = voq::sim::protocol;

class TRawClient {
 public:
  explicit TRawClient(TPortBackend& port) : Port(port) {}

  void Select(std::uint8_t reg) {
    Port.Out(DataPort, reg);
    Port.Out(ControlPort, proto::ControlSelectStrobe);
    Port.Out(ControlPort, proto::ControlIdle);
  }
  void Write(std::uint8_t value) {
    Port.Out(DataPort, value);
    Port.Out(ControlPort, proto::ControlDataStrobe);
    Port.Out(ControlPort, proto::ControlIdle);
  }
  void Write(std::uint8_t reg, std::uint8_t value) {
    Select(reg);
    Write(value);
  }
  // The two status readings of a nibble read: strobe asserted, then released.
  std::pair<std::uint8_t, std::uint8_t> ReadLines() {
    Port.Out(ControlPort, proto::ControlDataStrobe);
    const std::uint8_t first = Port.In(StatusPort);
    Port.Out(ControlPort, proto::ControlIdle);
    return {first, Port.In(StatusPort)};
  }
  std::uint8_t Read() {
    const auto [first, second] = ReadLines();
    return static_cast<std::uint8_t>((second & 0xF0) | (first >> 4));
  }
  std::uint8_t Read(std::uint8_t reg) {
    Select(reg);
    return Read();
  }
  bool Ready() { return (Port.In(StatusPort) & proto::StatusReadyBit) != 0; }

  void EnableChip(std::uint8_t chip) { Write(proto::ChipSelectReg, static_cast<std::uint8_t>(0x40 | chip)); }
  void Command(std::uint8_t command) { Write(proto::FlashCommandReg, command); }
  void PageAddress(std::uint16_t page) {
    Select(proto::FlashAddressReg);
    Write(0x00);
    Write(static_cast<std::uint8_t>(page & 0xFF));
    Write(static_cast<std::uint8_t>(page >> 8));
  }

 private:
  TPortBackend& Port;
};

// A page whose bytes all differ from their neighbours and from other seeds'.
inline TPage Pattern(std::uint8_t seed) {
  TPage page;
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return page;
}

class TPlayerTest : public ::testing::Test {
 protected:
  static constexpr std::uint8_t FittedChips = 6;  // chips 6 and 7 are missing
  static constexpr std::uint8_t MissingChip = 6;

  void ExpectNoViolations() const {
    EXPECT_EQ(Player.ViolationCount(), 0u);
    for (const TViolation& violation : Player.Violations()) ADD_FAILURE() << violation;
  }

  TFlashChips Flash{FittedChips};
  TVirtualPlayer Player{Flash};
  voq::test::TFakeClock Clock;
  TVoqLink Link{Player, Clock};
  TRawClient Raw{Player};
};

}  // namespace voq::sim::test
