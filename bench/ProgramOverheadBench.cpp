// What the program itself adds to the port accesses the protocol needs:
// the device link's cost per access on a port that costs nothing, and a whole
// get command on the virtual player, with the heap it uses at its peak for
// songs of different sizes (it must not grow with the song).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "HeapWatch.h"
#include "frontend/Console.h"
#include "frontend/GetCommand.h"
#include "link/DeviceLink.h"
#include "link/LinkClock.h"
#include "player/PageSource.h"
#include "sim/FlashChips.h"
#include "sim/PlayerImage.h"
#include "sim/VirtualPlayer.h"

namespace {

// A port that costs nothing: outs vanish, ins show all lines high (a valid
// status word, the ready bit).
class TFreePort final : public voq::TPortBackend {
 public:
  void Out(std::uint16_t, std::uint8_t) override { ++Accesses; }
  std::uint8_t In(std::uint16_t) override {
    ++Accesses;
    return 0xFF;
  }
  std::uint64_t Accesses = 0;
};

void BM_LinkPageReadOnAFreePort(benchmark::State& state) {
  TFreePort port;
  voq::TSystemClock clock;
  voq::TVoqLink link(port, clock);
  std::array<std::uint8_t, voq::FlashPageSize> page{};
  for (auto _ : state) {
    link.KeepLinkAlive();
    link.ReadFlashId(0);
    benchmark::DoNotOptimize(link.ReadFlashRam(0, 100, voq::FlashPageSize, page));
    benchmark::ClobberMemory();
  }
  state.counters["accesses/page"] =
      benchmark::Counter(static_cast<double>(port.Accesses) / static_cast<double>(state.iterations()));
  state.counters["ns/access"] = benchmark::Counter(static_cast<double>(port.Accesses),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LinkPageReadOnAFreePort)->Unit(benchmark::kMicrosecond);

class TNullConsole final : public voq::TConsole {
 public:
  void Write(std::string_view) override {}
};

// get of a song of state.range(0) blocks, its file written to /dev/null.
void BM_GetSong(benchmark::State& state) {
  const auto blocks = static_cast<std::size_t>(state.range(0));
  voq::sim::TFlashChips flash;
  voq::TFilesystemInfo info = voq::sim::EmptyFilesystem(8);
  const std::vector<std::int32_t> chain = voq::sim::TakeFreeBlocks(info, blocks);
  info.Entries[0].FileId = 1;
  info.Entries[0].Day = info.Entries[0].Month = 1;
  info.Entries[0].Century = 20;
  info.Entries[0].FileSize = static_cast<std::uint32_t>(blocks * voq::BlockSize);
  info.Entries[0].FirstBlock = static_cast<std::uint16_t>(chain.front());
  voq::sim::StoreFilesystemInfo(flash, info);
  voq::sim::StoreSongData(flash, chain, std::vector<std::uint8_t>(blocks * voq::BlockSize, 0x3C));

  voq::sim::TVirtualPlayer player(flash);
  player.SetRecordAccesses(false);
  player.SetRecordOperations(false);
  voq::TSystemClock clock;
  voq::TVoqLink link(player, clock);
  voq::TPlayerPages pages(link);
  TNullConsole console;
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = voq::bench::HeapInUse();
    voq::bench::ResetHeapPeak();
    voq::RunGetCommand(console, console, pages, 0, "/dev/null");
    peak = std::max(peak, voq::bench::HeapPeak() - before);
  }
  if (player.ViolationCount() != 0) state.SkipWithError("protocol violation");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blocks * voq::BlockSize));
  state.counters["peak_heap_bytes"] = benchmark::Counter(static_cast<double>(peak));
}
BENCHMARK(BM_GetSong)->ArgName("blocks")->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
