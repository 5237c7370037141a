// What voqsim tells of a program from its file before it runs it: where it
// is found, and why it cannot be served in its own process.

#include "ProgramFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace voq::sim {
namespace {

namespace fs = std::filesystem;

// A bare name is searched for in PATH, so an sh must be there. A name with a slash comes back
// unchanged, though nothing here creates such a file.
TEST(FindProgram, LooksInThePathAsExecDoes) {
  const auto shell = FindProgram("sh");
  ASSERT_TRUE(shell);
  EXPECT_TRUE(shell->ends_with("/sh")) << *shell;
  EXPECT_EQ(FindProgram("./relative/prog"), "./relative/prog") << "a name with a '/' is a path";
  EXPECT_FALSE(FindProgram("voqsim-no-such-program"));
  EXPECT_FALSE(FindProgram(""));
}

TEST(InProcessObstacle, NamesWhatKeepsAProgramFromBeingServedInItsOwnProcess) {
  const test::TTempDir dir;
  // Adds the bits to those the file already has. The copied probe can still start other programs,
  // yet the set-ID reason is expected, so that one takes precedence. The group_exec goes with
  // set_gid because Linux ignores the set-group-ID bit on exec without it.
  const auto copy = [&](const std::string& name, fs::perms perms) {
    const fs::path path = dir / name;
    fs::copy_file(VOQ_PORT_PROBE, path);
    fs::permissions(path, perms, fs::perm_options::add);
    return path.string();
  };
  // The temporary stream is closed at the end of its statement, so the content is on file before
  // anything examines it.
  const auto text = [&](const std::string& name, const std::string& content) {
    const fs::path path = dir / name;
    std::ofstream(path) << content;
    fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
    return path.string();
  };
  struct TCase {
    std::string Program;
    std::string Why;  // what it starts with; empty: no obstacle
    // False just for the probe, whose obstacle is the calls it makes; not compared in rows without
    // an obstacle.
    bool Absolute;
  };
  const std::vector<TCase> cases = {
      {VOQCMDLINE_PATH, "", false},
      {VOQ_PORT_PROBE, "it can start other programs (it calls ", false},
      {VOQ_STATIC_PORT_PROBE, "it is statically linked", true},
      {copy("setuid", fs::perms::set_uid), "it is set-user-ID", true},
      {copy("setgid", fs::perms::set_gid | fs::perms::group_exec), "it is set-group-ID", true},
      {text("script", "#!/bin/sh\nexit 0\n"), "it is a script, and its interpreter may start other programs", true},
      {text("text", "no program\n"), "it is no 64-bit x86 program", true},
      {(dir / "missing").string(), "", false},
  };
  for (const TCase& c : cases) {
    const auto obstacle = InProcessObstacle(c.Program);
    if (c.Why.empty()) {
      // The message is evaluated just on failure, when obstacle holds a value, so the dereference
      // is valid.
      EXPECT_FALSE(obstacle) << c.Program << ": " << obstacle->Why;
      continue;
    }
    ASSERT_TRUE(obstacle) << c.Program;
    EXPECT_TRUE(obstacle->Why.starts_with(c.Why)) << obstacle->Why;
    EXPECT_EQ(obstacle->Absolute, c.Absolute) << c.Program;
  }
}

}  // namespace
}  // namespace voq::sim
