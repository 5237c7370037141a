#pragma once
// The bytes of a file as the tests compare them.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

namespace voq::test {

// The bytes of the file at path from offset on, at most count of them: fewer
// where the file ends, none when it cannot be opened. A count keeps the reads
// of a large, mostly sparse player image to the part a test looks at.
inline std::string ReadFile(const std::filesystem::path& path, std::uint64_t offset = 0,
                            std::size_t count = std::numeric_limits<std::size_t>::max()) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes;
  std::array<char, 1 << 16> chunk{};
  while (in && bytes.size() < count) {
    in.read(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), count - bytes.size())));
    bytes.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  return bytes;
}

}  // namespace voq::test
