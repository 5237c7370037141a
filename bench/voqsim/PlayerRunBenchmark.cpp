// voqcmdline under voqsim run: the real program's list and get served by the
// virtual player of an image, with the tracer and the program on one
// processor or free to use any, through direct port access or through the
// ppdev device. Reports the port accesses served per second (port
// instructions, or requests to the device) and, as the time of an iteration,
// the wall time of the whole command.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "ImageFile.h"
#include "MachineFiles.h"
#include "MakeImage.h"
#include "PlayerBackend.h"
#include "PortTracer.h"
#include "QuietStdout.h"

namespace {

namespace sim = voq::sim;

// An image with one song of 8 KB (16 pages), like the demonstration's.
class TBenchImage {
 public:
  TBenchImage() {
    sim::TSongFile song;
    song.Name = "bench.mp3";
    song.Title = "Benchmark";
    song.Modified = {2024, 1, 2, 3, 4, 5, 0};
    song.FirstFrame.Header = {0xFF, 0xFB, 0x18, 0xC4};
    song.Seconds = 2;
    song.Bytes.assign(8192, 0x5A);
    sim::TFlashChips chips;
    sim::LayOutPlayer(chips, std::vector{song}, {});
    sim::CreateImageFile(Path, chips);
  }
  ~TBenchImage() {
    std::remove(Path.c_str());
    std::remove(Copy.c_str());
  }
  TBenchImage(const TBenchImage&) = delete;
  TBenchImage& operator=(const TBenchImage&) = delete;

  const std::string Path = "/tmp/voq-bench-player-" + std::to_string(getpid()) + ".img";
  const std::string Copy = "/tmp/voq-bench-copy-" + std::to_string(getpid()) + ".mp3";
};

void RunOnPlayer(benchmark::State& state, const std::vector<std::string>& args) {
  const bool pinned = state.range(0) != 0;
  const bool ppdev = state.range(1) != 0;
  const TBenchImage image;
  std::vector<std::string> command{VOQCMDLINE_PATH};
  command.insert(command.end(), args.begin(), args.end());
  for (std::string& word : command)
    if (word == "COPY") word = image.Copy;
  std::uint64_t served = 0;
  for (auto _ : state) {
    const voq::bench::TQuietStdout quiet;
    sim::TImageFile file(image.Path);
    sim::TImagePlayer player(file.ChipsPresent(), file.PageArea(), {});
    const sim::TMachineFiles machine(ppdev, voq::PortBase);
    sim::TPortTracer tracer(command, {.Ports = {},
                                      .PinToOneCpu = pinned,
                                      .DirectAccess = ppdev ? sim::TDirectAccessRule::Nobody
                                                            : sim::TDirectAccessRule::Everyone,
                                      .Machine = &machine});
    if (tracer.Serve(player) != 0 || player.Player().ViolationCount() != 0)
      throw std::runtime_error("voqcmdline failed under the player");
    served += tracer.ServedInstructions() + tracer.ServedRequests();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(served));
  state.counters["accesses"] =
      benchmark::Counter(static_cast<double>(served), benchmark::Counter::kAvgIterations);
}

// Pinned and not, directly; pinned through the ppdev device.
void WaysToThePort(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"pinned", "ppdev"})->Args({1, 0})->Args({0, 0})->Args({1, 1});
}

void BM_ListOnPlayer(benchmark::State& state) { RunOnPlayer(state, {"list"}); }
BENCHMARK(BM_ListOnPlayer)->Apply(WaysToThePort)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

void BM_GetOnPlayer(benchmark::State& state) { RunOnPlayer(state, {"get", "0", "COPY"}); }
BENCHMARK(BM_GetOnPlayer)->Apply(WaysToThePort)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
