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

  // True when the text goes to a terminal, where a line may be redrawn (with
  // backspaces) as it grows; elsewhere (a file, a pipe) output stays plain.
  virtual bool IsTerminal() const { return false; }

  // True when text may carry colours: a terminal, and the user has not
  // asked for none (NO_COLOR set and not empty).
  virtual bool Colours() const { return false; }

 protected:
  TConsole() = default;
  TConsole(const TConsole&) = default;
  TConsole& operator=(const TConsole&) = default;
};

// A console on a C stream (standard output and standard error in the
// program); streamName names it in the failure of a write.
class TFileConsole final : public TConsole {
 public:
  explicit TFileConsole(std::FILE* stream, std::string_view streamName = "standard output") noexcept
      : Stream(stream), StreamName(streamName) {}
  void Write(std::string_view text) override;
  bool IsTerminal() const override;
  bool Colours() const override;

 private:
  std::FILE* Stream;
  std::string_view StreamName;
};

}  // namespace voq
