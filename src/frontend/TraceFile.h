#pragma once
// The trace of a run (--trace FILE): every line passed to LogMessage goes to
// the file at once, after the time since the run started, with one write(2)
// a line and no buffer of its own, so that a crash, a hang or Ctrl-C leaves
// every line written so far in the file. What an owner sends with a report.

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "link/LinkClock.h"

namespace voq {

// The trace file could not be created; what() is the line the user is shown.
class TTraceFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TTraceFile {
 public:
  // Creates the file, or empties an existing one, with the rights the process
  // has now (a setuid or setgid install gives its rights up first), and
  // installs itself as the trace handler. started is clock's monotonic
  // reading at the run's start. Throws TTraceFileError when the file cannot
  // be created.
  TTraceFile(const std::string& file, TLinkClock& clock, std::chrono::nanoseconds started);
  // Removes the handler and closes the file.
  ~TTraceFile();
  TTraceFile(const TTraceFile&) = delete;
  TTraceFile& operator=(const TTraceFile&) = delete;

  // The errno of the first write that failed, after which nothing more was
  // written; 0 when every line is in the file.
  int WriteError() const noexcept { return Error; }
  // "the trace file 'trace.txt' is incomplete: No space left on device", when
  // a write failed; empty otherwise.
  std::string IncompleteText() const;

  // Writes one line: "    1.234567 text".
  void Write(std::string_view text);

 private:
  std::string Name;
  TLinkClock& Clock;
  std::chrono::nanoseconds Started;
  int Fd = -1;
  int Error = 0;
};

}  // namespace voq
