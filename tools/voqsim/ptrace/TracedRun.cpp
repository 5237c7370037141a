/*
 * Starts a command under the port tracer, serves it through the player's backend and turns system
 * errors into an exit status.
 */
#include "TracedRun.h"

#include <cstdio>
#include <system_error>

#include "MachineFiles.h"
#include "PlayerBackend.h"
#include "PortTracer.h"
#include "ProgramStart.h"

namespace voq::sim {

int RunTraced(std::span<const std::string> command, TPortBackend& player, const TMachine& machine) {
  try {
    const TServedPorts served = machine.Served();
    // Declared before the tracer, which keeps a pointer to it, so that it is destroyed later.
    const TMachineFiles files(machine.Ways.Ppdev, machine.Bases());
    TPortTracerOptions options;
    options.Ports = served;
    options.Machine = &files;
    options.DirectAccess = DirectAccessRuleOf(machine.Ways);
    TPortTracer tracer(command, options);
    TMachineBackend backend(player, served);
    const TKeyboardSignalsIgnored keyboard;
    return tracer.Serve(backend);
  } catch (const std::system_error& failure) {
    // Unwinding has by now destroyed a fully built tracer, killing whatever it still traced.
    std::fprintf(stderr, "voqsim: %s\n", failure.what());
    return StartFailureStatus(failure);
  }
}

}  // namespace voq::sim
