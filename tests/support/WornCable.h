#pragma once
// The virtual player's port with worn pages and a worn cable, chosen page by
// page: reads that go wrong in a byte given by the number of the page read,
// pages that never get ready, and a page whose every read goes wrong in a
// byte of its own, so that no two of its reads agree.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "link/Registers.h"
#include "port/PortBackend.h"
#include "sim/VirtualPlayer.h"
#include "support/PlayerImageFixture.h"

namespace voq::test {

class TWornCable final : public TPortBackend {
 public:
  explicit TWornCable(sim::TVirtualPlayer& player) : Player(player) {}
  void Out(std::uint16_t port, std::uint8_t value) override { Player.Out(port, value); }
  std::uint8_t In(std::uint16_t port) override {
    std::uint8_t value = Player.In(port);
    if (port != StatusPort) return value;
    const std::uint64_t read = Player.PageReads();
    if (read != CurrentRead) StartRead(read);
    if (Current && std::ranges::find(NeverReady, *Current) != NeverReady.end()) {
      return static_cast<std::uint8_t>(value & ~StatusReadyBit);
    }
    // After the ready reading, the data phase reads each byte's low nibble,
    // then its high nibble; the low nibble of the chosen byte comes wrong.
    ++Readings;
    const auto wrong = Wrong.find(read);
    if (wrong != Wrong.end() && Readings == 2 + 2 * wrong->second) value ^= 0x10;
    if (Current && Current == Unsettled && Readings == 2 + 2 * UnsettledReads) value ^= 0x10;
    return value;
  }

  // Page read (as the player counts them, from 1) -> the byte that goes
  // wrong in it. Reads garbled at different bytes differ; at the same byte
  // they are garbled alike.
  std::map<std::uint64_t, std::uint64_t> Wrong;
  // Pages whose chip never gets ready (the player's operations must be
  // recorded for these and the next).
  std::vector<TPageRef> NeverReady;
  // A page whose n-th read goes wrong in its n-th byte.
  std::optional<TPageRef> Unsettled;

 private:
  void StartRead(std::uint64_t read) {
    CurrentRead = read;
    Readings = 0;
    const auto ops = Player.Operations();
    const auto last = std::find_if(ops.rbegin(), ops.rend(),
                                   [](const sim::TFlashOp& op) { return op.Kind == sim::TFlashOpKind::PageRead; });
    Current = last == ops.rend() ? std::optional<TPageRef>() : TPageRef{last->Chip, last->Page};
    if (Current && Current == Unsettled) ++UnsettledReads;
  }

  sim::TVirtualPlayer& Player;
  std::uint64_t CurrentRead = 0;
  std::uint64_t Readings = 0;
  std::optional<TPageRef> Current;
  std::uint64_t UnsettledReads = 0;
};

}  // namespace voq::test
