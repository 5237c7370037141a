/*
 * Turns a wait status into one number: exit(3) gives 3, SIGKILL 137.
 */
#include "ProgramStart.h"

#include <sys/wait.h>

namespace voq::sim {

int ExitStatusOf(int waitStatus) noexcept {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 255;
}

}  // namespace voq::sim
