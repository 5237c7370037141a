// voqsim_music SEED RATE CHANNELS SECONDS OUT.wav: writes made-up music as a
// WAV file (PCM, 16 bits): notes with their overtones that change every few
// tenths of a second, chords, slides, noise and drum-like hits, all following
// from the seed. Less regular than a tone, whose frames repeat: the raw
// material of songs whose blocks must be told apart by their bytes.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "WaveHeader.h"

namespace {

bool Number(const char* text, double& value, double most) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && value > 0 && value <= most;
}

struct TVoice {
  double Hertz = 0;
  double Level = 0;
  double Phase = 0;
  double Slide = 0;  // hertz a second
};

}  // namespace

int main(int argc, char** argv) {
  double seed = 0;
  double rate = 0;
  double channels = 0;
  double seconds = 0;
  if (argc != 6 || !Number(argv[1], seed, 1e9) || !Number(argv[2], rate, 48000) || !Number(argv[3], channels, 2) ||
      !Number(argv[4], seconds, 3600)) {
    std::fprintf(stderr, "usage: voqsim_music SEED RATE CHANNELS SECONDS OUT.wav\n");
    return 2;
  }
  const auto sampleRate = static_cast<std::uint32_t>(rate);
  const auto channelCount = static_cast<std::uint32_t>(channels);
  const auto samples = static_cast<std::uint32_t>(seconds * sampleRate);
  std::mt19937 random(static_cast<std::uint32_t>(seed));
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  std::vector<char> wav = voq::sim::WaveHeader(channelCount, sampleRate, samples);

  std::vector<TVoice> voices;
  double noise = 0;
  double hit = 0;     // a drum-like hit, decaying
  double pan = 0.5;
  std::uint32_t change = 0;
  for (std::uint32_t i = 0; i < samples; ++i) {
    if (i >= change) {
      // A new bar of music: one to four voices, some sliding, some noise.
      change = i + static_cast<std::uint32_t>(sampleRate * (0.12 + 0.5 * unit(random)));
      voices.resize(1 + random() % 4);
      for (TVoice& voice : voices) {
        voice.Hertz = 110.0 * std::pow(2.0, static_cast<double>(random() % 48) / 12.0);
        voice.Level = 0.05 + 0.3 * unit(random);
        voice.Slide = unit(random) < 0.2 ? (unit(random) - 0.5) * 4000.0 : 0.0;
      }
      noise = unit(random) < 0.4 ? 0.25 * unit(random) : 0.0;
      if (unit(random) < 0.5) hit = 0.6;
      pan = unit(random);
    }
    double value = 0;
    for (TVoice& voice : voices) {
      voice.Hertz = std::clamp(voice.Hertz + voice.Slide / sampleRate, 40.0, sampleRate / 2.5);
      voice.Phase += 2.0 * std::numbers::pi * voice.Hertz / sampleRate;
      value += voice.Level *
               (std::sin(voice.Phase) + 0.5 * std::sin(2 * voice.Phase) + 0.2 * std::sin(3 * voice.Phase));
    }
    const double hiss = noise * (2 * unit(random) - 1);
    const double thump = hit * (2 * unit(random) - 1);
    hit *= 0.9995;
    const double left = (value + hiss + thump) * (0.6 + 0.4 * pan);
    const double right = (value * 0.8 + hiss * 0.5 + thump) * (1.0 - 0.4 * pan);
    const double mix[2] = {left, right};
    for (std::uint32_t channel = 0; channel < channelCount; ++channel) {
      const double mixed = channelCount == 1 ? (left + right) / 2 : mix[channel];
      const double sample = std::clamp(mixed * 12000.0, -32767.0, 32767.0);
      voq::sim::PutLittle(wav, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(sample))), 2);
    }
  }

  std::ofstream out(argv[5], std::ios::binary);
  out.write(wav.data(), static_cast<std::streamsize>(wav.size()));
  return out ? 0 : 1;
}
