#pragma once
// Captures this process's standard output while it lives, so that the output
// a program started from it inherits can be read back.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace voq::test {

// Sends this process's standard output to a file while it lives.
class TCapturedStdout {
 public:
  TCapturedStdout() : File(std::tmpfile()), Saved(dup(STDOUT_FILENO)) {
    if (File == nullptr || Saved < 0) throw std::system_error(errno, std::generic_category(), "capture");
    std::fflush(stdout);
    dup2(fileno(File), STDOUT_FILENO);
  }
  ~TCapturedStdout() {
    Restore();
    std::fclose(File);
  }
  TCapturedStdout(const TCapturedStdout&) = delete;
  TCapturedStdout& operator=(const TCapturedStdout&) = delete;

  std::string Text() {
    Restore();
    std::string text;
    std::rewind(File);
    for (int c; (c = std::fgetc(File)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
  }

 private:
  void Restore() {
    if (Saved < 0) return;
    std::fflush(stdout);
    dup2(Saved, STDOUT_FILENO);
    close(Saved);
    Saved = -1;
  }
  std::FILE* File;
  int Saved;
};

}  // namespace voq::test
