// voqsim_tone HERTZ SECONDS OUT.wav: writes a sine tone as a WAV file (PCM,
// 16 bits, mono, 32000 samples a second), the raw material of the songs made
// for the demonstration and the tests.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "WaveHeader.h"

namespace {

constexpr std::uint32_t SampleRate = 32000;

bool Number(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && value > 0 && value < 3600;
}

}  // namespace

int main(int argc, char** argv) {
  double hertz = 0;
  double seconds = 0;
  if (argc != 4 || !Number(argv[1], hertz) || !Number(argv[2], seconds)) {
    std::fprintf(stderr, "usage: voqsim_tone HERTZ SECONDS OUT.wav\n");
    return 2;
  }
  const auto samples = static_cast<std::uint32_t>(seconds * SampleRate);

  std::vector<char> wav = voq::sim::WaveHeader(1, SampleRate, samples);
  for (std::uint32_t i = 0; i < samples; ++i) {
    const double value = 12000.0 * std::sin(2.0 * std::numbers::pi * hertz * i / SampleRate);
    voq::sim::PutLittle(wav, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value))), 2);
  }

  std::ofstream out(argv[3], std::ios::binary);
  out.write(wav.data(), static_cast<std::streamsize>(wav.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "voqsim_tone: cannot write '%s'\n", argv[3]);
    return 1;
  }
  return 0;
}
