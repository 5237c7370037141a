/*
 * Counts heap bytes by adding a block's usable size in operator new and subtracting it in operator
 * delete, beside a high-water mark.
 */
#include "HeapWatch.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> InUse{0};
std::atomic<std::size_t> Peak{0};
}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr) throw std::bad_alloc();
  const std::size_t now = InUse += malloc_usable_size(block);
  std::size_t peak = Peak.load();
  // A failed exchange reloads peak, so the loop ends once another thread has stored a higher one.
  while (now > peak && !Peak.compare_exchange_weak(peak, now)) {
  }
  return block;
}
// The replacement pairs malloc with free itself; the compiler cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  // Read before free, while the block is still valid.
  InUse -= malloc_usable_size(pointer);
  std::free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

namespace voq::bench {

std::size_t HeapInUse() noexcept { return InUse; }
std::size_t HeapPeak() noexcept { return Peak; }
// With 100 bytes in use the peak restarts at 100, not 0.
void ResetHeapPeak() noexcept { Peak = InUse.load(); }

}  // namespace voq::bench
