#pragma once
// Copies between the program's memory and the library's own that stop at the
// first byte that is not there, as the kernel's copies from and to a
// caller's memory end in EFAULT, rather than crashing the program. A copy
// that meets a missing byte faults; the library's fault handler asks
// ProbeResumeAt where such a fault is to resume, and resumes it there.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace voq::sim::inprocess {

// Copies size bytes from source to target, one by one in order, and stops at
// the first that cannot be read or written. Returns the bytes copied.
std::size_t ProbeCopy(void* target, const void* source, std::size_t size) noexcept;

// Where a fault at the instruction address rip resumes, when it is one of
// ProbeCopy's: at its end, with the bytes copied so far as its result.
std::optional<std::uintptr_t> ProbeResumeAt(std::uintptr_t rip) noexcept;

}  // namespace voq::sim::inprocess
