// Accesses per second through the virtual player: whole page transfers
// through the device link, and bare nibble reads straight on the port.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "link/DeviceLink.h"
#include "link/LinkClock.h"
#include "sim/FlashChips.h"
#include "sim/VirtualPlayer.h"

namespace {

using voq::sim::TFlashChips;
using voq::sim::TPage;
using voq::sim::TVirtualPlayer;

TPage Pattern() {
  TPage page;
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return page;
}

// Runs one transfer per iteration and reports the port accesses per second;
// state.range(0) switches recording (accesses and operations) on.
template <typename TTransfer>
void RunTransfers(benchmark::State& state, TTransfer transfer) {
  TFlashChips flash;
  flash.Store(0, 100, Pattern());
  TVirtualPlayer player{flash};
  const bool recording = state.range(0) != 0;
  player.SetRecordAccesses(recording);
  player.SetRecordOperations(recording);
  voq::TSystemClock clock;
  voq::TVoqLink link{player, clock};
  std::uint64_t accesses = 0;
  for (auto _ : state) {
    transfer(link);
    accesses += player.AccessCount();
    player.ClearRecords();  // keeps the recording's capacity
  }
  if (player.ViolationCount() != 0) state.SkipWithError("protocol violation");
  state.counters["accesses/s"] = benchmark::Counter(static_cast<double>(accesses), benchmark::Counter::kIsRate);
}

void BM_PageReadThroughLink(benchmark::State& state) {
  std::array<std::uint8_t, voq::sim::PageBytes> buffer{};
  RunTransfers(state, [&](voq::TVoqLink& link) {
    benchmark::DoNotOptimize(link.ReadFlashRam(0, 100, voq::FlashPageSize, buffer));
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_PageReadThroughLink)->ArgName("recording")->Arg(0)->Arg(1);

void BM_PageProgramThroughLink(benchmark::State& state) {
  const TPage data = Pattern();
  RunTransfers(state, [&](voq::TVoqLink& link) {
    benchmark::DoNotOptimize(link.WriteFlashRam(0, 101, voq::FlashPageSize, data));
  });
}
BENCHMARK(BM_PageProgramThroughLink)->ArgName("recording")->Arg(0)->Arg(1);

// The player alone: a nibble read of the status byte, four accesses, through
// the port interface as a served client's instructions arrive.
void BM_NibbleReadOnPort(benchmark::State& state) {
  TFlashChips flash;
  TVirtualPlayer player{flash};
  player.SetRecordAccesses(false);
  voq::TPortBackend& port = player;
  port.Out(voq::DataPort, voq::StatusLowReg);
  port.Out(voq::ControlPort, voq::ControlSelectStrobe);
  port.Out(voq::ControlPort, voq::ControlIdle);
  for (auto _ : state) {
    port.Out(voq::ControlPort, voq::ControlDataStrobe);
    benchmark::DoNotOptimize(port.In(voq::StatusPort));
    port.Out(voq::ControlPort, voq::ControlIdle);
    benchmark::DoNotOptimize(port.In(voq::StatusPort));
  }
  state.counters["accesses/s"] =
      benchmark::Counter(static_cast<double>(player.AccessCount()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NibbleReadOnPort);

}  // namespace
