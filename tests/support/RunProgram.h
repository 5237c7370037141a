#pragma once
// Runs a program to its end with its standard output and standard error
// captured, for the tests that check the real binary.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace voq::test {

struct TProgramRun {
  int Status = -1;  // the exit status, or 128 + signal
  std::string Out;
  std::string Err;
};

// argv[0] is the program's path. stdoutPath, when given, replaces the capture
// of standard output (e.g. "/dev/full").
inline TProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& stdoutPath = {}) {
  char outName[] = "/tmp/voq-run-out-XXXXXX";
  char errName[] = "/tmp/voq-run-err-XXXXXX";
  const int outFd = mkstemp(outName);
  const int errFd = mkstemp(errName);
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
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outFd);
  close(errFd);

  TProgramRun run;
  if (spawned == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const auto slurp = [](const char* name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(name);
    return text.str();
  };
  run.Out = slurp(outName);
  run.Err = slurp(errName);
  if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "posix_spawn " + argv[0]);
  return run;
}

}  // namespace voq::test
