#pragma once
// Serving a program through ptrace: what `voqsim run` falls back to for the
// programs it cannot serve in their own process.

#include <cstdint>
#include <span>
#include <string>

#include "MachinePorts.h"
#include "port/PortBackend.h"

namespace voq::sim {

// Runs the program and every program it starts under the port tracer
// (PortTracer.h), on a machine of its own (MachineFiles.h) offering the ways
// to the port given, with the port instructions it addresses to the three
// registers at base, and its requests to the ppdev device, served by port,
// which sees them as those of the port at 0x378 (same order, same offsets).
// Returns the status voqsim exits with: the program's own, 128 + signal when
// a signal ended it, 127 when it could not be found and 126 when it could not
// be started otherwise. Failures are reported on standard error.
int RunTraced(std::span<const std::string> command, TPortBackend& port, std::uint16_t base = PortBase,
              TPortWays ways = {});

}  // namespace voq::sim
