#pragma once
// The time sources of the device link, handed in so that every timing rule
// (the 3 s ready wait, the 64 ms keep-alive, the 100 ms status retries) can be
// driven by a fake clock in the tests.

#include <chrono>
#include <cstdint>

namespace voq {

class TLinkClock {
 public:
  virtual ~TLinkClock() = default;
  // A monotonic clock, millisecond resolution or finer: the ready waits and
  // the keep-alive interval. Setting the time of day does not move it.
  virtual std::chrono::nanoseconds Monotonic() = 0;
  // Blocks the caller: the pause between status attempts.
  virtual void SleepMilliseconds(std::uint32_t milliseconds) = 0;

 protected:
  TLinkClock() = default;
  TLinkClock(const TLinkClock&) = default;
  TLinkClock& operator=(const TLinkClock&) = default;
};

// The real clocks: clock_gettime(CLOCK_MONOTONIC) and usleep().
class TSystemClock final : public TLinkClock {
 public:
  std::chrono::nanoseconds Monotonic() override;
  void SleepMilliseconds(std::uint32_t milliseconds) override;
};

}  // namespace voq
