#pragma once
// What both ways of serving a program do alike around its run: the keyboard's
// signals left to the program, and the status of a program that could not be
// started.

#include <signal.h>

#include <system_error>

namespace voq::sim {

// Leaves the keyboard's interrupt and quit signals to the program while it
// runs: it decides what they do, and voqsim reports how it ended.
class TKeyboardSignalsIgnored {
 public:
  TKeyboardSignalsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &SavedInterrupt);
    sigaction(SIGQUIT, &ignore, &SavedQuit);
  }
  ~TKeyboardSignalsIgnored() {
    sigaction(SIGINT, &SavedInterrupt, nullptr);
    sigaction(SIGQUIT, &SavedQuit, nullptr);
  }
  TKeyboardSignalsIgnored(const TKeyboardSignalsIgnored&) = delete;
  TKeyboardSignalsIgnored& operator=(const TKeyboardSignalsIgnored&) = delete;

 private:
  struct sigaction SavedInterrupt {};
  struct sigaction SavedQuit {};
};

// The status a shell gives a command it cannot run: 127 when it is not
// found, 126 when it cannot be executed, 1 for any other failure.
inline int StartFailureStatus(const std::system_error& failure) noexcept {
  if (failure.code() == std::errc::no_such_file_or_directory) return 127;
  if (failure.code() == std::errc::permission_denied || failure.code() == std::errc::executable_format_error)
    return 126;
  return 1;
}

// The exit status a shell would show for a wait status.
int ExitStatusOf(int waitStatus) noexcept;

}  // namespace voq::sim
