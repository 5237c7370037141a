#pragma once
// Keeps a traced program's lines out of the benchmark report.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace voq::bench {

// Standard output goes to /dev/null while it lives.
class TQuietStdout {
 public:
  TQuietStdout() : Saved(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~TQuietStdout() {
    dup2(Saved, STDOUT_FILENO);
    close(Saved);
  }
  TQuietStdout(const TQuietStdout&) = delete;
  TQuietStdout& operator=(const TQuietStdout&) = delete;

 private:
  int Saved;
};

}  // namespace voq::bench
