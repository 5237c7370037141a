#include "frontend/LocalFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace voq {

std::optional<TLocalFile> TLocalFile::Create(const std::string& name) {
  const int descriptor = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (descriptor < 0) return std::nullopt;
  return TLocalFile(descriptor, name);
}

TLocalFile::TLocalFile(TLocalFile&& other) noexcept
    : Descriptor(std::exchange(other.Descriptor, -1)),
      Name(std::move(other.Name)),
      BytesWritten(other.BytesWritten) {}

TLocalFile& TLocalFile::operator=(TLocalFile&& other) noexcept {
  if (this != &other) {
    if (Descriptor >= 0) ::close(Descriptor);
    Descriptor = std::exchange(other.Descriptor, -1);
    Name = std::move(other.Name);
    BytesWritten = other.BytesWritten;
  }
  return *this;
}

TLocalFile::~TLocalFile() {
  if (Descriptor >= 0) ::close(Descriptor);
}

void TLocalFile::Write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(Descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      throw std::system_error(written < 0 ? errno : EIO, std::generic_category(),
                              "writing to '" + Name + "' failed");
    }
    BytesWritten += written;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

void TLocalFile::Close() {
  const int descriptor = std::exchange(Descriptor, -1);
  if (descriptor >= 0 && ::close(descriptor) != 0 && errno != EINTR) {
    throw std::system_error(errno, std::generic_category(), "closing '" + Name + "' failed");
  }
}

}  // namespace voq
