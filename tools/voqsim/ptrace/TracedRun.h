#pragma once
// Serving a program through ptrace: what `voqsim run` falls back to for the
// programs it cannot serve in their own process.

#include <span>
#include <string>

#include "MachinePorts.h"
#include "port/PortBackend.h"

namespace voq::sim {

// Runs the program and every program it starts under the port tracer
// (PortTracer.h), on machine, with its files (MachineFiles.h): the port
// instructions it addresses to the three registers of the player's port,
// and its requests to that port's ppdev device, are served by player, which
// sees them as those of the port at 0x378 (same order, same offsets); those
// to the machine's other ports reach ports with nothing attached
// (TMachineBackend). Returns the status voqsim exits with: the program's own,
// 128 + signal when a signal ended it, 127 when it could not be found and 126
// when it could not be started otherwise. Failures are reported on standard
// error.
int RunTraced(std::span<const std::string> command, TPortBackend& player, const TMachine& machine = {});

}  // namespace voq::sim
