#pragma once
// The start of a WAV file of 16-bit PCM, for the programs that make the raw
// material of the test songs.

#include <cstdint>
#include <vector>

namespace voq::sim {

// Appends value to out, its bytes least significant first.
inline void PutLittle(std::vector<char>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The header of a WAV file of samples samples a channel, 16 bits each.
inline std::vector<char> WaveHeader(std::uint32_t channels, std::uint32_t rate, std::uint32_t samples) {
  const std::uint32_t dataBytes = samples * channels * 2;
  std::vector<char> wav;
  wav.insert(wav.end(), {'R', 'I', 'F', 'F'});
  PutLittle(wav, 36 + dataBytes, 4);
  wav.insert(wav.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutLittle(wav, 16, 4);  // size of the format chunk
  PutLittle(wav, 1, 2);   // PCM
  PutLittle(wav, channels, 2);
  PutLittle(wav, rate, 4);
  PutLittle(wav, rate * channels * 2, 4);  // bytes a second
  PutLittle(wav, channels * 2, 2);         // bytes a sample of every channel
  PutLittle(wav, 16, 2);                   // bits a sample
  wav.insert(wav.end(), {'d', 'a', 't', 'a'});
  PutLittle(wav, dataBytes, 4);
  return wav;
}

}  // namespace voq::sim
