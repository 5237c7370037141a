#pragma once
// What the end-to-end tests share: two small songs with known modification
// times, a player image made of them by the real voqsim, and the real
// voqcmdline run on it under `voqsim run`.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "support/FileBytes.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace voq::e2e {

namespace fs = std::filesystem;
using test::RunProgram;
using test::TProgramRun;

using test::ReadFile;

// A song of the tests, with the modification time the test gives it.
struct TSong {
  std::string File;
  std::time_t Modified;
};

inline const std::vector<TSong> Songs = {
    {"concert.mp3", 1083827289},                  // 2004-05-06 07:08:09 UTC
    {"a_rather_long_file_name.mp3", 946684799},  // 1999-12-31 23:59:59 UTC
};

// The command line voqsim run IMAGE [options] -- program...
inline std::vector<std::string> OnPlayer(const fs::path& image, const std::vector<std::string>& options,
                                         const std::vector<std::string>& program) {
  std::vector<std::string> argv{VOQSIM_PATH, "run", image};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("--");
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

inline TProgramRun RunOnPlayer(const fs::path& image, const std::vector<std::string>& options,
                               const std::vector<std::string>& program) {
  return RunProgram(OnPlayer(image, options, program));
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The image takes the songs' times in local time; the expected listing
    // is in UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    for (const TSong& song : Songs) {
      const fs::path copy = Dir / song.File;
      fs::copy_file(fs::path(VOQ_TEST_SONGS) / song.File, copy);
      const timespec times[2] = {{song.Modified, 0}, {song.Modified, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
    }
  }

  fs::path Song(std::size_t index) const { return Dir / Songs.at(index).File; }

  fs::path MakeImage(const std::vector<std::string>& options = {}) {
    const fs::path image = Dir / "player.img";
    std::vector<std::string> argv{VOQSIM_PATH, "mkimage"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image);
    for (std::size_t i = 0; i < Songs.size(); ++i) argv.push_back(Song(i));
    const TProgramRun run = RunProgram(argv);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out + run.Err, "");
    return image;
  }

  // What list prints for the image of the test songs.
  std::string Listing() const {
    const auto kilobytes = [&](std::size_t song) { return std::to_string(fs::file_size(Song(song)) / 1024); };
    // Two one-block songs on 4095 blocks of 33 kb.
    return "Downloading filesystem information ...\n"
           "Memory free/total: 135069/135135 kb\n"
           "Slot 0: concert.mp3 (file timestamp = 2004-05-06 07:08:00)\n"
           "  Title : Concert Pitch\n"
           "  Artist: Tuning Fork\n"
           "  Info  : " + kilobytes(0) + "kb, 32kbps, duration 2 seconds\n"
           "Slot 1: a_rather_long_fi (file timestamp = 1999-12-31 23:59:00)\n"
           "  Title : A Title Longer Than The Forty-Six Bytes Of Its\n"
           "  Artist: Oscillator\n"
           "  Info  : " + kilobytes(1) + "kb, 32kbps, duration 1 seconds\n";
  }

  test::TTempDir Dir;
};

// A way to the port and the runner that serves it: the options of `voqsim
// run` that offer them.
struct TWay {
  const char* Name;
  std::vector<std::string> Options;
  friend void PrintTo(const TWay& way, std::ostream* out) { *out << way.Name; }
};

// The kernel offers the port's ppdev device and refuses direct access; the
// program is served in its own process, its requests taken where it makes
// them. The way nearly every case runs: fast, as on real hardware.
inline const TWay Ppdev{"Ppdev", {"--ppdev"}};
// Direct port access: each port instruction faults and is served from the
// program's own fault handler, some thousand times slower.
inline const TWay Direct{"Direct", {}};
// Both through ptrace, as for the programs that cannot be served in their
// own process: the slowest.
inline const TWay PpdevThroughPtrace{"PpdevThroughPtrace", {"--ppdev", "--runner", "ptrace"}};
inline const TWay DirectThroughPtrace{"DirectThroughPtrace", {"--runner", "ptrace"}};

// The ways a case runs: the ppdev way, unless it is about what differs
// between the ways or the runners.
inline const TWay PpdevOnly[] = {Ppdev};
inline const TWay BothWays[] = {Ppdev, Direct};
inline const TWay BothRunners[] = {Ppdev, PpdevThroughPtrace};
inline const TWay EveryWay[] = {Ppdev, Direct, PpdevThroughPtrace, DirectThroughPtrace};

// The end-to-end cases of Fixture that run some of the ways to the port.
template <typename Fixture>
class ByWay : public Fixture, public testing::WithParamInterface<TWay> {
 protected:
  // As the fixture's, the options of the way to the port added.
  std::vector<std::string> OnPlayer(const fs::path& image, std::vector<std::string> options,
                                    const std::vector<std::string>& program) const {
    options.insert(options.end(), this->GetParam().Options.begin(), this->GetParam().Options.end());
    return e2e::OnPlayer(image, options, program);
  }

  TProgramRun RunOnPlayer(const fs::path& image, const std::vector<std::string>& options,
                          const std::vector<std::string>& program) const {
    return RunProgram(OnPlayer(image, options, program));
  }
};

inline std::string WayName(const testing::TestParamInfo<TWay>& info) { return info.param.Name; }

}  // namespace voq::e2e
