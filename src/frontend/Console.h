#pragma once
// Standard output as the front end uses it: every write goes out at once
// (flushed), and its result is tested at once; a failed write throws
// std::system_error, which nobody in the front end catches.

#include <cstdio>
#include <string>
#include <string_view>

namespace voq {

class TConsole {
 public:
  virtual ~TConsole() = default;

  // Writes text and flushes it.
  virtual void Write(std::string_view text) = 0;

  // Composes the line with its line feed in full, then writes it in one go.
  void WriteLine(std::string_view text);

 protected:
  TConsole() = default;
  TConsole(const TConsole&) = default;
  TConsole& operator=(const TConsole&) = default;
};

// A console on a C stream (standard output in the program).
class TFileConsole final : public TConsole {
 public:
  explicit TFileConsole(std::FILE* stream) noexcept : Stream(stream) {}
  void Write(std::string_view text) override;

 private:
  std::FILE* Stream;
};

}  // namespace voq
