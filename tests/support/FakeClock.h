#pragma once
// A clock for the tests: one timeline that moves only when the code under
// test reads the monotonic clock (by MonotonicStep per reading) or sleeps, or
// when the test advances it, so every timing rule is checked instantly.

#include <chrono>
#include <cstdint>
#include <vector>

#include "link/LinkClock.h"

namespace voq::test {

class TFakeClock final : public TLinkClock {
 public:
  std::chrono::nanoseconds Now{std::chrono::seconds(1000)};
  std::chrono::nanoseconds MonotonicStep{std::chrono::milliseconds(1)};
  std::vector<std::uint32_t> Sleeps;
  int MonotonicReadings = 0;

  std::chrono::nanoseconds Monotonic() override {
    ++MonotonicReadings;
    const auto reading = Now;
    Now += MonotonicStep;
    return reading;
  }

  void SleepMilliseconds(std::uint32_t milliseconds) override {
    Sleeps.push_back(milliseconds);
    Now += std::chrono::milliseconds(milliseconds);
  }

  void Advance(std::chrono::nanoseconds by) { Now += by; }
};

}  // namespace voq::test
