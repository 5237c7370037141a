/*
 * Supplies the link's timing from the system: steady_clock measures intervals, and usleep makes
 * the pauses.
 */
#include "link/LinkClock.h"

#include <unistd.h>

namespace voq {

std::chrono::nanoseconds TSystemClock::Monotonic() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

void TSystemClock::SleepMilliseconds(std::uint32_t milliseconds) {
  usleep(static_cast<useconds_t>(milliseconds) * 1000U);
}

}  // namespace voq
