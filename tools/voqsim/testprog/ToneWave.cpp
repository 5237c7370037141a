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

namespace {

constexpr std::uint32_t SampleRate = 32000;

void PutLittle(std::vector<char>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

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
  const std::uint32_t dataBytes = samples * 2;

  std::vector<char> wav;
  wav.insert(wav.end(), {'R', 'I', 'F', 'F'});
  PutLittle(wav, 36 + dataBytes, 4);
  wav.insert(wav.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutLittle(wav, 16, 4);              // size of the format chunk
  PutLittle(wav, 1, 2);               // PCM
  PutLittle(wav, 1, 2);               // mono
  PutLittle(wav, SampleRate, 4);
  PutLittle(wav, SampleRate * 2, 4);  // bytes a second
  PutLittle(wav, 2, 2);               // bytes a sample
  PutLittle(wav, 16, 2);              // bits a sample
  wav.insert(wav.end(), {'d', 'a', 't', 'a'});
  PutLittle(wav, dataBytes, 4);
  for (std::uint32_t i = 0; i < samples; ++i) {
    const double value = 12000.0 * std::sin(2.0 * std::numbers::pi * hertz * i / SampleRate);
    PutLittle(wav, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value))), 2);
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
