#pragma once
// What `dd if=IMAGE of=COPY bs=528` does: reads and writes of one flash page
// (528 bytes) at a time, the yardstick of the commands that read an image.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "link/FlashGeometry.h"

namespace voq::bench {

// Copies bytes bytes (all of them, by default) of the file from, from
// offset on, into the file to, a page at a time; the bytes copied, or -1
// when a read or a write fails.
inline std::int64_t CopyInPages(const std::filesystem::path& from, const std::filesystem::path& to,
                                std::int64_t offset = 0,
                                std::int64_t bytes = std::numeric_limits<std::int64_t>::max()) {
  std::array<char, FlashPageSize> page{};
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  std::int64_t done = 0;
  bool failed = in < 0 || out < 0 || ::lseek(in, static_cast<off_t>(offset), SEEK_SET) < 0;
  while (!failed && done < bytes) {
    const ssize_t got = ::read(in, page.data(), page.size());
    if (got <= 0) {
      failed = got < 0 || bytes != std::numeric_limits<std::int64_t>::max();
      break;
    }
    failed = ::write(out, page.data(), static_cast<std::size_t>(got)) != got;
    done += got;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return failed ? -1 : done;
}

}  // namespace voq::bench
