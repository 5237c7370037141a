#pragma once
// Runs a program to its end with its standard output and standard error
// captured, for the tests that check the real binary.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace voq::test {

struct TProgramRun {
  int Status = -1;  // the exit status, or 128 + signal
  std::string Out;
  std::string Err;
};

// A program started with its standard output and standard error going to
// temporary files, which can be read while it runs.
class TStartedProgram {
 public:
  // argv[0] is the program's path. stdoutPath, when given, replaces the
  // capture of standard output (e.g. "/dev/full").
  explicit TStartedProgram(const std::vector<std::string>& argv, const std::string& stdoutPath = {}) {
    const int outFd = mkstemp(OutName);
    const int errFd = mkstemp(ErrName);
    if (outFd < 0 || errFd < 0) throw std::system_error(errno, std::generic_category(), "mkstemp");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutPath.empty()) {
      posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int spawned = posix_spawn(&Pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outFd);
    close(errFd);
    if (spawned != 0) {
      Pid = -1;
      RemoveFiles();
      throw std::system_error(spawned, std::generic_category(), "posix_spawn " + argv[0]);
    }
  }
  ~TStartedProgram() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
    RemoveFiles();
  }
  TStartedProgram(const TStartedProgram&) = delete;
  TStartedProgram& operator=(const TStartedProgram&) = delete;

  pid_t Pid = -1;

  // What the program has written to standard output so far.
  std::string OutSoFar() const { return Slurp(OutName); }

  // Waits for the program's end.
  TProgramRun Wait() {
    TProgramRun run;
    int status = 0;
    waitpid(std::exchange(Pid, -1), &status, 0);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.Out = Slurp(OutName);
    run.Err = Slurp(ErrName);
    return run;
  }

 private:
  static std::string Slurp(const char* name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void RemoveFiles() {
    std::remove(OutName);
    std::remove(ErrName);
  }

  char OutName[24] = "/tmp/voq-run-out-XXXXXX";
  char ErrName[24] = "/tmp/voq-run-err-XXXXXX";
};

// Runs a program to its end (see TStartedProgram).
inline TProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& stdoutPath = {}) {
  return TStartedProgram(argv, stdoutPath).Wait();
}

}  // namespace voq::test
