#pragma once
// A failure of the operating system told as one finished line: what went
// wrong and what the user can do about it. It is a std::system_error (code()
// keeps the errno), but what() is the line as composed, with no strerror text
// glued to its end.

#include <stdexcept>
#include <string>
#include <system_error>

namespace voq {

class TPortError : public std::system_error {
 public:
  TPortError(int error, const std::string& line)
      : std::system_error(error, std::generic_category()), Line(line) {}

  const char* what() const noexcept override { return Line.what(); }

 private:
  std::runtime_error Line;  // copies without throwing
};

}  // namespace voq
