#pragma once
// What voqsim can tell of a program from its file before it runs it: whether
// the program can be served in its own process (the in-process runner loads
// a library into it), or only through ptrace.

#include <optional>
#include <string>
#include <string_view>

namespace voq::sim {

// The file that execvp() would run for name: name itself when it holds a
// '/', else the first executable file of that name in the directories of
// PATH (the default search path when PATH is not set). None when there is
// none.
std::optional<std::string> FindProgram(std::string_view name);

// Why a program cannot be served in its own process.
struct TInProcessObstacle {
  std::string Why;
  // The library cannot be loaded into the program at all; otherwise the
  // program may do what keeps it from being served (start other programs
  // or threads), but need not.
  bool Absolute = false;
};

// Why the program in the file at path cannot be served in its own process:
// it is no 64-bit x86 program (or a script, whose interpreter may start
// other programs), it is linked statically (nothing can be loaded into it),
// the kernel runs it with raised privileges (set-user-ID or set-group-ID, or
// with file capabilities: it would not load the library), all of which are
// absolute; or it calls the C library to start other programs or threads
// (the player lives in one process, served from one thread). None when it
// can be served there, or when the file cannot be read (running it then
// fails the same either way).
std::optional<TInProcessObstacle> InProcessObstacle(const std::string& path);

}  // namespace voq::sim
