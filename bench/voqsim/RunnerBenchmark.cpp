// What serving a program's port traffic costs each runner, side by side: the
// probe program runs a loop of out 0x378 / in 0x379 (direct port access) or
// of PPWDATA / PPRSTATUS requests to the ppdev device, served through ptrace
// (the tracer and the program on one processor or free to use any) or in the
// program's own process, on the player of an empty image. Reports the
// accesses served per second, program start included, and their ratio to
// ptrace's (pinned) on the same way; and what starting and ending a program
// that does nothing costs each runner.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ImageFile.h"
#include "InProcessRun.h"
#include "MachineFiles.h"
#include "MakeImage.h"
#include "PlayerBackend.h"
#include "PortTracer.h"
#include "QuietStdout.h"

namespace {

namespace sim = voq::sim;

// An empty player's image for the runs, removed when it goes.
class TEmptyImage {
 public:
  TEmptyImage() {
    sim::TFlashChips chips;
    sim::LayOutPlayer(chips, {}, {});
    sim::CreateImageFile(Path, chips);
  }
  ~TEmptyImage() { std::remove(Path.c_str()); }
  TEmptyImage(const TEmptyImage&) = delete;
  TEmptyImage& operator=(const TEmptyImage&) = delete;

  const std::string Path = "/tmp/voq-bench-runner-" + std::to_string(getpid()) + ".img";
};

enum class TRunner { PtracePinned, Ptrace, InProcess };

// Runs the probe with steps and returns the accesses served.
std::uint64_t RunProbe(const std::vector<std::string>& steps, TRunner runner, bool ppdev) {
  static const TEmptyImage image;
  const voq::bench::TQuietStdout quiet;
  std::vector<std::string> command{VOQ_PORT_PROBE};
  command.insert(command.end(), steps.begin(), steps.end());
  sim::TImageFile file(image.Path);
  const sim::TMachine machine{.Base = voq::PortBase, .OtherPorts = {}, .Ways = {.Ppdev = ppdev, .DirectForRoot = false}};
  if (runner == TRunner::InProcess) {
    const sim::TInProcessRun run = sim::RunInProcess(command, file, {}, machine, VOQSIM_INPROCESS_LIBRARY);
    if (run.Status != 0) throw std::runtime_error("the probe failed");
    return run.Instructions + run.Requests;
  }
  sim::TImagePlayer player(file.ChipsPresent(), file.PageArea(), {});
  const sim::TMachineFiles files(ppdev, voq::PortBase);
  sim::TPortTracer tracer(command, {.Ports = {},
                                    .PinToOneCpu = runner == TRunner::PtracePinned,
                                    .DirectAccess = sim::DirectAccessRuleOf(machine.Ways),
                                    .Machine = &files});
  if (tracer.Serve(player) != 0) throw std::runtime_error("the probe failed");
  return tracer.ServedInstructions() + tracer.ServedRequests();
}

// Starting and ending a program that does nothing.
void BM_ProgramStart(benchmark::State& state) {
  const auto runner = static_cast<TRunner>(state.range(0));
  for (auto _ : state) RunProbe({"exit:0"}, runner, false);
}
BENCHMARK(BM_ProgramStart)->ArgName("runner")->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// Accesses per second of pinned ptrace, by way, for the ratios (its cases run
// first).
std::map<bool, double>& PtraceRates() {
  static std::map<bool, double> rates;
  return rates;
}

// Accesses served per second (items), program start included: the wall-clock
// time counts, as the program waits for the tracer.
void BM_ServedAccesses(benchmark::State& state) {
  const auto runner = static_cast<TRunner>(state.range(0));
  const bool ppdev = state.range(1) != 0;
  const std::string loops = std::to_string(state.range(2));
  const std::vector<std::string> steps =
      ppdev ? std::vector<std::string>{"open:/dev/parport0", "ioctl:excl", "ioctl:claim", "ploop:" + loops}
            : std::vector<std::string>{"ioperm:378:3:1", "loop:" + loops};
  std::uint64_t served = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) served += RunProbe(steps, runner, ppdev);
  const double rate =
      static_cast<double>(served) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(static_cast<std::int64_t>(served));
  if (runner == TRunner::PtracePinned) {
    PtraceRates()[ppdev] = rate;
  } else if (const auto found = PtraceRates().find(ppdev); found != PtraceRates().end()) {
    state.counters["vs_ptrace"] = rate / found->second;
  }
}
// runner 0: ptrace pinned, 1: ptrace not pinned, 2: in the program's process.
BENCHMARK(BM_ServedAccesses)
    ->ArgNames({"runner", "ppdev", "loops"})
    ->Args({0, 0, 10000})
    ->Args({0, 1, 10000})
    ->Args({1, 0, 10000})
    ->Args({1, 1, 10000})
    ->Args({2, 0, 30000})
    ->Args({2, 1, 10000000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
