#pragma once
// A console for the tests: keeps what was written, write by write.

#include <functional>
#include <string>
#include <vector>

#include "frontend/Console.h"

namespace voq::test {

class TStringConsole final : public TConsole {
 public:
  void Write(std::string_view text) override {
    Writes.emplace_back(text);
    Text.append(text);
    if (OnWrite) OnWrite(text);
  }
  bool IsTerminal() const override { return Terminal; }
  bool Colours() const override { return Coloured; }

  bool Terminal = false;  // whether the console passes for a terminal
  bool Coloured = false;  // whether it takes colours
  std::string Text;
  std::vector<std::string> Writes;  // each write, which is also each flush
  std::function<void(std::string_view)> OnWrite;
};

}  // namespace voq::test
