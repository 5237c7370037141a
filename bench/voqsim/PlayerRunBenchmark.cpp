// voqcmdline under voqsim run: the real program's list and get served by the
// virtual player of an image, through each runner (in the program's own
// process, and through ptrace) and each way to the port (the ppdev device,
// and direct port access), side by side in one run. Reports the port
// accesses served per second (port instructions, or requests to the device),
// their ratio to ptrace's on the same way, and, as the time of an iteration,
// the wall time of the whole command. Then a 4 MB song copied, and a
// full-size player (eight chips filled to their last block) listed and
// backed up, in the program's own process through the device. And what a
// run checks of its image before the program starts (the pages missing, the
// checksums of the pages it holds), for a player of one small song and for a
// full one.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ImageFile.h"
#include "InProcessRun.h"
#include "MachineFiles.h"
#include "MakeImage.h"
#include "PlayerBackend.h"
#include "PortTracer.h"
#include "QuietStdout.h"
#include "rescue/ImagePlan.h"

namespace {

namespace sim = voq::sim;

// An image made for the benchmark, removed with what the runs wrote beside it.
class TBenchImage {
 public:
  // With the songs given, then filler songs filling blocks 1 to blocks.
  TBenchImage(const std::vector<sim::TSongFile>& songs, sim::TPlayerShape shape) {
    sim::TFlashChips chips;
    sim::LayOutPlayer(chips, songs, shape);
    sim::CreateImageFile(Path, chips);
  }
  ~TBenchImage() {
    std::error_code ignored;
    std::filesystem::remove(Path, ignored);
    std::filesystem::remove_all(Copies, ignored);
  }
  TBenchImage(const TBenchImage&) = delete;
  TBenchImage& operator=(const TBenchImage&) = delete;

  const std::string Path = "/tmp/voq-bench-player-" + std::to_string(getpid()) + ".img";
  // Where copies go: a file or a folder of it.
  const std::string Copies = "/tmp/voq-bench-copies-" + std::to_string(getpid());
};

// One song of 8 KB (16 pages), like the demonstration's.
sim::TSongFile SmallSong() {
  sim::TSongFile song;
  song.Name = "bench.mp3";
  song.Title = "Benchmark";
  song.Modified = {2024, 1, 2, 3, 4, 5, 0};
  song.FirstFrame.Header = {0xFF, 0xFB, 0x18, 0xC4};
  song.Seconds = 2;
  song.Bytes.assign(8192, 0x5A);
  return song;
}

enum class TRunner { Ptrace, InProcess };

// The command with COPIES replaced by where the copies go.
std::vector<std::string> Command(const std::vector<std::string>& args, const TBenchImage& image) {
  std::vector<std::string> command{VOQCMDLINE_PATH};
  command.insert(command.end(), args.begin(), args.end());
  for (std::string& word : command)
    if (word == "COPIES") word = image.Copies;
  return command;
}

// Runs the command once on the image and returns the port accesses served.
std::uint64_t RunOnce(const std::vector<std::string>& command, const TBenchImage& image, TRunner runner, bool ppdev) {
  std::error_code ignored;
  std::filesystem::remove_all(image.Copies, ignored);
  const voq::bench::TQuietStdout quiet;
  sim::TImageFile file(image.Path);
  const sim::TMachine machine{.Base = voq::PortBase, .OtherPorts = {}, .Ways = {.Ppdev = ppdev, .DirectForRoot = false}};
  if (runner == TRunner::InProcess) {
    const sim::TInProcessRun run = sim::RunInProcess(command, file, {}, machine, VOQSIM_INPROCESS_LIBRARY);
    if (run.Status != 0 || run.ViolationCount != 0) throw std::runtime_error("voqcmdline failed under the player");
    return run.Instructions + run.Requests;
  }
  sim::TImagePlayer player(file.ChipsPresent(), file.PageArea(), {});
  const sim::TMachineFiles files(ppdev, voq::PortBase);
  sim::TPortTracer tracer(command, {.Ports = {},
                                    .PinToOneCpu = true,
                                    .DirectAccess = sim::DirectAccessRuleOf(machine.Ways),
                                    .Machine = &files});
  if (tracer.Serve(player) != 0 || player.Player().ViolationCount() != 0)
    throw std::runtime_error("voqcmdline failed under the player");
  return tracer.ServedInstructions() + tracer.ServedRequests();
}

// Accesses per second of the ptrace runner, by command and way, for the
// ratio of the in-process runner's (the ptrace cases run first).
std::map<std::pair<std::string, bool>, double>& PtraceRates() {
  static std::map<std::pair<std::string, bool>, double> rates;
  return rates;
}

void RunOnPlayer(benchmark::State& state, const std::vector<std::string>& args) {
  const auto runner = static_cast<TRunner>(state.range(0));
  const bool ppdev = state.range(1) != 0;
  const TBenchImage image({SmallSong()}, {});
  const std::vector<std::string> command = Command(args, image);
  std::uint64_t served = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) served += RunOnce(command, image, runner, ppdev);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(served) / seconds;
  state.SetItemsProcessed(static_cast<std::int64_t>(served));
  state.counters["accesses"] = benchmark::Counter(static_cast<double>(served), benchmark::Counter::kAvgIterations);
  const auto key = std::pair{args.front(), ppdev};
  if (runner == TRunner::Ptrace) {
    PtraceRates()[key] = rate;
  } else if (const auto found = PtraceRates().find(key); found != PtraceRates().end()) {
    state.counters["vs_ptrace"] = rate / found->second;
  }
}

// ptrace first (its rates are the yardstick), then in process; each by
// direct access and through the device.
void RunnersAndWays(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"in_process", "ppdev"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});
}

void BM_ListOnPlayer(benchmark::State& state) { RunOnPlayer(state, {"list"}); }
BENCHMARK(BM_ListOnPlayer)->Apply(RunnersAndWays)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GetOnPlayer(benchmark::State& state) { RunOnPlayer(state, {"get", "0", "COPIES"}); }
BENCHMARK(BM_GetOnPlayer)->Apply(RunnersAndWays)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A player of whole songs, in the program's own process through the device:
// the command's wall time and its accesses per second.
void RunOnLargePlayer(benchmark::State& state, const sim::TPlayerShape& shape, const std::vector<std::string>& args) {
  const TBenchImage image({}, shape);
  const std::vector<std::string> command = Command(args, image);
  std::uint64_t served = 0;
  for (auto _ : state) served += RunOnce(command, image, TRunner::InProcess, true);
  state.SetItemsProcessed(static_cast<std::int64_t>(served));
  state.counters["accesses"] = benchmark::Counter(static_cast<double>(served), benchmark::Counter::kAvgIterations);
}

// One song of 124 blocks, 4.2 MB.
void BM_GetFourMegabyteSong(benchmark::State& state) {
  RunOnLargePlayer(state, {.Scatter = false, .Blocks = 124, .FillerSongs = 1}, {"get", "0", "COPIES"});
}
BENCHMARK(BM_GetFourMegabyteSong)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Eight chips, sixty songs, 4095 blocks: 132 MB of songs.
void BM_FullPlayer(benchmark::State& state) {
  const bool backup = state.range(0) != 0;
  RunOnLargePlayer(state, {.Scatter = false, .Blocks = {}, .FillerSongs = 60},
                   backup ? std::vector<std::string>{"backup", "COPIES"} : std::vector<std::string>{"list"});
}
BENCHMARK(BM_FullPlayer)->ArgName("backup")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// What `voqsim run` does with its image before the program starts: opens
// it, counts the pages it does not hold, and checks every page's checksum.
void BM_ImageCheckBeforeARun(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  const TBenchImage image(full ? std::vector<sim::TSongFile>{} : std::vector{SmallSong()},
                          {.Scatter = false, .Blocks = {}, .FillerSongs = full ? 60u : 0u});
  std::size_t problems = 0;
  for (auto _ : state) {
    sim::TImageFile file(image.Path);
    problems += voq::PagesMissingFrom(file.Opened()) + file.DamagedPages().size();
  }
  if (problems != 0) throw std::runtime_error("the image made for the benchmark is not whole");
}
BENCHMARK(BM_ImageCheckBeforeARun)->ArgName("full")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
