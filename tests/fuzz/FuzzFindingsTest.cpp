// Every input the fuzz targets start from (the committed seeds and the songs
// made at build time) and every input that once made a finding, run through
// the targets' checks: none may make a finding now.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FuzzChecks.h"
#include "support/TempDir.h"

namespace voq::fuzz {
namespace {

using TCheck = TFinding (*)(std::span<const std::uint8_t>, const std::filesystem::path&);

// A file that cannot be opened gives an empty vector, not an error, so its check then runs on
// empty input.
std::vector<std::uint8_t> ReadInput(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The files of the directories, in name order.
std::vector<std::filesystem::path> Inputs(std::initializer_list<std::filesystem::path> directories) {
  std::vector<std::filesystem::path> inputs;
  for (const std::filesystem::path& directory : directories) {
    // A target may lack one of its folders. The iterator would throw on it, and the lists are
    // built before the first test runs, so that would end the whole program.
    if (!std::filesystem::is_directory(directory)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
  }
  // The iterator gives entries in no fixed order. Whole paths are compared, so a target's findings
  // come before its seeds although the seeds are passed first.
  std::ranges::sort(inputs);
  return inputs;
}

// The seeds and findings of one fuzz target.
std::vector<std::filesystem::path> TargetInputs(const std::string& target) {
  const std::filesystem::path fuzz = VOQ_FUZZ_DIR;
  return Inputs({fuzz / "seeds" / target, fuzz / "findings" / target});
}

// googletest takes only letters, digits and underscores in these names, and each must be unique
// within its suite. The folder above is part of the name but the extension is not:
// command_line/get-7.bin becomes command_line_get_7. Seeds and findings of a target share that
// folder name, so a new input needs a stem that differs from those in both.
std::string InputName(const ::testing::TestParamInfo<std::filesystem::path>& info) {
  std::string name = info.param.parent_path().filename().string() + "_" + info.param.stem().string();
  // The cast is needed because isalnum is undefined for a negative char, which a byte above 0x7F
  // can be.
  std::ranges::replace_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

// A finding is an empty optional when the check has nothing to report, else the text to print.
// Each input gets its own temporary directory, so files from one check cannot affect the next.
void ExpectNoFinding(TCheck check, const std::filesystem::path& input) {
  const test::TTempDir directory;
  const TFinding finding = check(ReadInput(input), directory.Get());
  EXPECT_FALSE(finding) << input << ": " << finding.value_or("");
}

class TPlayerImageInput : public ::testing::TestWithParam<std::filesystem::path> {};
TEST_P(TPlayerImageInput, ListAndGetHoldUp) { ExpectNoFinding(CheckPlayerImage, GetParam()); }
// Each file becomes a test of its own, so a finding in one does not hide the others. The folders
// are read when the program starts, so a new input needs no change here.
INSTANTIATE_TEST_SUITE_P(Fuzz, TPlayerImageInput, ::testing::ValuesIn(TargetInputs("player_image")), InputName);

class TOfflineImageInput : public ::testing::TestWithParam<std::filesystem::path> {};
TEST_P(TOfflineImageInput, ListGetAndBackupOnADamagedImageHoldUp) { ExpectNoFinding(CheckOfflineImage, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Fuzz, TOfflineImageInput, ::testing::ValuesIn(TargetInputs("offline_image")), InputName);

class TCommandLineInput : public ::testing::TestWithParam<std::filesystem::path> {};
TEST_P(TCommandLineInput, DispatchFollowsTheRules) { ExpectNoFinding(CheckCommandLine, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Fuzz, TCommandLineInput, ::testing::ValuesIn(TargetInputs("command_line")), InputName);

class TSongFileInput : public ::testing::TestWithParam<std::filesystem::path> {};
TEST_P(TSongFileInput, FrameAndTextsHoldUp) { ExpectNoFinding(CheckSongFile, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Fuzz, TSongFileInput,
                         ::testing::ValuesIn(Inputs({std::filesystem::path(VOQ_FUZZ_DIR) / "seeds" / "song_file",
                                                     std::filesystem::path(VOQ_FUZZ_SONGS),
                                                     std::filesystem::path(VOQ_FUZZ_DIR) / "findings" / "song_file"})),
                         InputName);
// googletest reports a parameterized suite that ends up without tests as a failure; this exempts
// the suite when none of its three folders holds a file.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TSongFileInput);

TEST(ReadSongNumber, FollowsTheGrammar) {
  constexpr std::int32_t Min = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t Max = std::numeric_limits<std::int32_t>::max();
  // A minus sign negates the wrapped 32-bit value: $FFFFFFFF is -1, so -$FFFFFFFF is 1, and
  // -$80000000 wraps back to Min. Leading zeros do not count towards the width, but the prefix
  // takes just one zero, so "00x1" is refused.
  const struct {
    std::string_view Text;
    std::optional<std::int32_t> Number;
  } cases[] = {
      {"7", 7},           {"  +7", 7},          {"-7", -7},          {"010", 10},          {"0", 0},
      {"$3B", 59},        {"x3b", 59},          {"X3B", 59},         {"0x3b", 59},         {"0X3B", 59},
      {"-$10", -16},      {"2147483647", Max},  {"-2147483648", Min}, {"$7FFFFFFF", Max},  {"$80000000", Min},
      {"-$80000000", Min}, {"$FFFFFFFF", -1},   {"-$FFFFFFFF", 1},   {"0000000000002", 2}, {"$000000000001", 1},
      {"", std::nullopt},  {"   ", std::nullopt}, {"+", std::nullopt}, {"$", std::nullopt}, {"0x", std::nullopt},
      {"7 ", std::nullopt}, {"\t7", std::nullopt}, {"- 7", std::nullopt}, {"+-7", std::nullopt},
      {"2147483648", std::nullopt}, {"-2147483649", std::nullopt}, {"$100000000", std::nullopt},
      {"0x1g", std::nullopt}, {"1e3", std::nullopt}, {"00x1", std::nullopt}, {"$-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadSongNumber(c.Text), c.Number) << "'" << c.Text << "'";
}

TEST(IsCharacterBoundary, KnowsWhereCharactersBeginAndRefusesWhatIsNoUtf8) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5";  // a, é, €, a note: 1, 2, 3, 4 bytes
  // The starts are running sums of the lengths: 0, 1, 1+2=3, 3+3=6. The end of the text, 6+4=10,
  // counts as a boundary too, which is why the loop runs up to and including size().
  const std::set<std::size_t> boundaries = {0, 1, 3, 6, 10};
  for (std::size_t at = 0; at <= text.size(); ++at)
    EXPECT_EQ(IsCharacterBoundary(text, at), boundaries.contains(at)) << "at " << at;
  // In order: a lone continuation byte, a character cut short, an overlong form, a surrogate, a
  // code point above U+10FFFF and a byte UTF-8 never uses. The last follows two good characters,
  // yet position 0 has no answer either: the whole text must be valid, not just the part before
  // the position.
  for (const std::string_view noUtf8 : {"\x80", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ab\xFF"})
    EXPECT_EQ(IsCharacterBoundary(noUtf8, 0), std::nullopt) << testing::PrintToString(std::string(noUtf8));
}

}  // namespace
}  // namespace voq::fuzz
