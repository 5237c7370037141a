#include "TracedRun.h"

#include <cstdio>
#include <system_error>

#include "MachineFiles.h"
#include "PlayerBackend.h"
#include "PortTracer.h"
#include "ProgramStart.h"

namespace voq::sim {

int RunTraced(std::span<const std::string> command, TPortBackend& port, std::uint16_t base, TPortWays ways) {
  try {
    const TMachineFiles machine(ways.Ppdev, base);
    TPortTracerOptions options;
    options.Ports.First = base;
    options.Machine = &machine;
    options.DirectAccess = DirectAccessRuleOf(ways);
    TPortTracer tracer(command, options);
    TRelocatedPort relocated(port, base);
    const TKeyboardSignalsIgnored keyboard;
    return tracer.Serve(relocated);
  } catch (const std::system_error& failure) {
    std::fprintf(stderr, "voqsim: %s\n", failure.what());
    return StartFailureStatus(failure);
  }
}

}  // namespace voq::sim
