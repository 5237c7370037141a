#pragma once
// Bytes that follow from a number alone, for what voqsim makes up: the same
// number gives the same bytes on every machine.

#include <cstdint>

namespace voq::sim {

class TMadeUpBytes {
 public:
  explicit TMadeUpBytes(std::uint64_t seed) noexcept : State(0x9E3779B97F4A7C15ULL * (seed + 1)) {}
  // xorshift64.
  std::uint64_t NextWord() noexcept {
    State ^= State << 13;
    State ^= State >> 7;
    State ^= State << 17;
    return State;
  }
  std::uint8_t Next() noexcept { return static_cast<std::uint8_t>(NextWord() >> 24); }
  // A number from 0 to bound - 1 (bound > 0).
  std::uint64_t Below(std::uint64_t bound) noexcept { return NextWord() % bound; }

 private:
  std::uint64_t State;
};

}  // namespace voq::sim
