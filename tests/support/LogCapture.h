#pragma once
// Installs a trace handler for the length of a test and keeps the lines.

#include <string>
#include <vector>

#include "common/TraceLog.h"

namespace voq::test {

class TLogCapture {
 public:
  TLogCapture() {
    OnLogMessage = [this](std::string_view text) { Lines.emplace_back(text); };
  }
  ~TLogCapture() { OnLogMessage = nullptr; }
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;

  std::vector<std::string> Lines;
};

}  // namespace voq::test
