#include "link/LinkClock.h"

#include <sys/time.h>
#include <unistd.h>

namespace voq {

std::chrono::nanoseconds TSystemClock::Monotonic() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

TTimeOfDay TSystemClock::TimeOfDay() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return {static_cast<std::int32_t>(now.tv_sec), static_cast<std::int32_t>(now.tv_usec)};
}

void TSystemClock::SleepMilliseconds(std::uint32_t milliseconds) {
  usleep(static_cast<useconds_t>(milliseconds) * 1000U);
}

}  // namespace voq
