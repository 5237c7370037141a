#pragma once
// The port backend that `voqsim run` serves the program's port instructions
// with.

#include <memory>

#include "RunCommand.h"
#include "port/PortBackend.h"

namespace voq::sim {

std::unique_ptr<TPortBackend> CreatePlayerBackend(const TRunOptions& options);

}  // namespace voq::sim
