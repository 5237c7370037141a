#pragma once
// The heap in use and its peak, for the whole benchmark program: a program
// that links HeapWatch.cpp has its global allocation functions replaced by
// ones that count.

#include <cstddef>

namespace voq::bench {

// Bytes of the heap in use now.
std::size_t HeapInUse() noexcept;
// The most bytes in use since the last ResetHeapPeak.
std::size_t HeapPeak() noexcept;
// Starts a new peak from the bytes in use now.
void ResetHeapPeak() noexcept;

}  // namespace voq::bench
