// What serving a program's port instructions through the tracer costs: the
// probe program runs a loop of out 0x378 / in 0x379 under the tracer, with
// the tracer and the program on one processor or free to use any.

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "PortTracer.h"
#include "QuietStdout.h"

namespace {

// Answers at once, so that only the tracer's own cost is measured.
class TNullPort final : public voq::TPortBackend {
 public:
  void Out(std::uint16_t, std::uint8_t) override {}
  std::uint8_t In(std::uint16_t) override { return 0; }
};

std::uint64_t RunProbe(const std::vector<std::string>& steps, bool pinned) {
  const voq::bench::TQuietStdout quiet;
  std::vector<std::string> command{VOQ_PORT_PROBE};
  command.insert(command.end(), steps.begin(), steps.end());
  TNullPort port;
  voq::sim::TPortTracer tracer(command, {.Ports = {}, .PinToOneCpu = pinned});
  if (tracer.Serve(port) != 0) throw std::runtime_error("the probe failed");
  return tracer.ServedInstructions();
}

// Starting and ending a traced program that does nothing.
void BM_TracedProgramStart(benchmark::State& state) {
  const bool pinned = state.range(0) != 0;
  for (auto _ : state) RunProbe({"exit:0"}, pinned);
}
BENCHMARK(BM_TracedProgramStart)->ArgName("pinned")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

// Port instructions served per second (items), program start included:
// the wall-clock time counts, as the program waits for the tracer.
void BM_ServedPortInstructions(benchmark::State& state) {
  const bool pinned = state.range(0) != 0;
  const std::string loop = "loop:" + std::to_string(state.range(1));
  std::uint64_t served = 0;
  for (auto _ : state) served += RunProbe({"ioperm:378:3:1", loop}, pinned);
  state.SetItemsProcessed(static_cast<std::int64_t>(served));
}
BENCHMARK(BM_ServedPortInstructions)
    ->ArgNames({"pinned", "loops"})
    ->Args({1, 10000})
    ->Args({0, 10000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
