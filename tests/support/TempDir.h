#pragma once
// A fresh directory under /tmp for one test, removed with everything in it
// when the test ends.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>

namespace voq::test {

class TTempDir {
 public:
  TTempDir() {
    std::string name = "/tmp/voq-test-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    Path = name;
  }
  ~TTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::filesystem::path& Get() const noexcept { return Path; }
  std::filesystem::path operator/(const std::string& name) const { return Path / name; }
  std::size_t FileCount() const {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(Path), std::filesystem::directory_iterator()));
  }

 private:
  std::filesystem::path Path;
};

}  // namespace voq::test
