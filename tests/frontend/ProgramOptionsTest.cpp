// The options before the command word: the port, --verify, --trace, --help
// and --version, and where the command begins.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "frontend/ProgramOptions.h"

namespace voq {
namespace {

// Table-driven checks of how ReadProgramOptions splits a command line into the program's own
// options and the command. Words are taken as options until the first one that is not an option,
// or "--", and the rest must come back untouched in Command; --mapfile alone is also picked out
// from behind the command word. A usage error comes back as text in Error instead of being thrown,
// so the tests compare Error and mostly leave Command alone when it is set. The last test takes
// its input from OptionUsage instead of a table, which ties the usage text to the reader. The
// tests share no state.
struct TOptionsCase {
  std::vector<std::string_view> Args;
  std::optional<std::uint16_t> Base;  // of the port asked for
  const char* Device;                 // of the port asked for; null: none
  bool Help;
  bool Version;
  // The whole message, compared exactly; empty when the words must be read without an error.
  std::string Error;
  // Compared only when Error is empty, so the words given here in the error rows are not checked.
  std::vector<std::string_view> Command;
};

// Renders a row as a command line for the failure message. Each word is quoted so that an empty
// one stays visible: {"--trace", "", "list"} gives voqcmdline '--trace' '' 'list'.
std::string Describe(const std::vector<std::string_view>& args) {
  std::string text = "voqcmdline";
  for (const std::string_view arg : args) text.append(" '").append(arg).append("'");
  return text;
}

TEST(ProgramOptions, ReadsTheOptionsBeforeTheCommandOnly) {
  // Some rows pin an edge: 888 is 0x378 in decimal, 0x10000 is one more than 16 bits hold, and
  // "-hp" is not split into -h and -p but becomes the command word. "--port /dev/nothing --help"
  // shows that a device path is accepted as written and that reading goes on after it.
  const std::vector<TOptionsCase> cases = {
      {{}, std::nullopt, nullptr, false, false, "", {}},
      {{"list"}, std::nullopt, nullptr, false, false, "", {"list"}},
      {{"--port", "0xE010", "list"}, 0xE010, nullptr, false, false, "", {"list"}},
      {{"-p", "/dev/parport1", "get", "1", "f"}, std::nullopt, "/dev/parport1", false, false, "", {"get", "1", "f"}},
      {{"--port=888", "list"}, 0x378, nullptr, false, false, "", {"list"}},
      {{"-p0xd010", "list"}, 0xD010, nullptr, false, false, "", {"list"}},
      {{"-p", "0x378", "--port", "0xE010", "list"}, 0xE010, nullptr, false, false, "", {"list"}},
      // After the command word, options are the command's parameters.
      {{"get", "1", "--port", "0xE010"}, std::nullopt, nullptr, false, false, "", {"get", "1", "--port", "0xE010"}},
      {{"--", "--port"}, std::nullopt, nullptr, false, false, "", {"--port"}},
      {{"--verbose", "list"}, std::nullopt, nullptr, false, false, "", {"--verbose", "list"}},
      {{"--help"}, std::nullopt, nullptr, true, false, "", {}},
      {{"-h", "list"}, std::nullopt, nullptr, true, false, "", {"list"}},
      {{"-hp", "list"}, std::nullopt, nullptr, false, false, "", {"-hp", "list"}},
      {{"--version", "list"}, std::nullopt, nullptr, false, true, "", {"list"}},
      {{"--port", "/dev/nothing", "--help"}, std::nullopt, "/dev/nothing", true, false, "", {}},
      {{"--port"}, std::nullopt, nullptr, false, false, "Missing port after --port", {}},
      {{"-p"}, std::nullopt, nullptr, false, false, "Missing port after -p", {}},
      {{"--port", "lpt1", "list"}, std::nullopt, nullptr, false, false, "Invalid port 'lpt1'", {"list"}},
      {{"--port=", "list"}, std::nullopt, nullptr, false, false, "Invalid port ''", {"list"}},
      {{"-p", "0x10000", "list"}, std::nullopt, nullptr, false, false, "Invalid port '0x10000'", {"list"}},
  };
  for (const TOptionsCase& c : cases) {
    const TProgramOptions options = ReadProgramOptions(c.Args);
    SCOPED_TRACE(Describe(c.Args));
    // Base counts here by being present, not by its value, so a base of 0 would still be a port
    // asked for. The error rows give neither half, so a rejected port must leave Port unset.
    EXPECT_EQ(options.Port.has_value(), c.Base || c.Device);
    if (options.Port) {
      // Both halves are compared though a row names one: for "/dev/parport1" the base must be
      // absent, and for 0xE010 the device must be the empty path.
      EXPECT_EQ(options.Port->Base, c.Base);
      // A path must not be constructed from a null pointer, hence the choice of an empty path when
      // Device is null.
      EXPECT_EQ(options.Port->Device, c.Device ? std::filesystem::path(c.Device) : std::filesystem::path());
    }
    EXPECT_EQ(options.Help, c.Help);
    EXPECT_EQ(options.Version, c.Version);
    EXPECT_EQ(options.Error, c.Error);
    if (c.Error.empty()) {
      EXPECT_EQ(std::vector<std::string_view>(options.Command.begin(), options.Command.end()), c.Command);
    }
    // An empty command does not count against running: the first row has no words at all and still
    // expects true. "-h list" expects false although Command holds "list".
    EXPECT_EQ(options.RunsCommand(), !c.Help && !c.Version && c.Error.empty());
  }
}

// --verify, --single-pass, --force and --json are read wherever they stand
// among the options; after the command word or "--" they are the command's.
TEST(ProgramOptions, FlagsAreReadBeforeTheCommandOnly) {
  struct TCase {
    std::vector<std::string_view> Args;
    bool Verify;
    bool Json;
    std::vector<std::string_view> Command;
    // These two stand last and have defaults so that rows about other flags can leave them out; a
    // trailing "true, true" sets SinglePass, then Force.
    bool SinglePass = false;
    bool Force = false;
  };
  const std::vector<TCase> cases = {
      {{"list"}, false, false, {"list"}},
      {{"--verify", "list"}, true, false, {"list"}},
      {{"--json", "list"}, false, true, {"list"}},
      {{"-p", "0xE010", "--verify", "get", "1", "f"}, true, false, {"get", "1", "f"}},
      {{"--verify", "--port=0xE010", "--json", "--verify", "list"}, true, true, {"list"}},
      {{"get", "1", "--verify"}, false, false, {"get", "1", "--verify"}},
      {{"map", "--json"}, false, false, {"map", "--json"}},
      {{"--", "--verify"}, false, false, {"--verify"}},
      {{"--", "--json"}, false, false, {"--json"}},
      {{"--single-pass", "dump", "d.img"}, false, false, {"dump", "d.img"}, true},
      {{"--force", "-p", "0xE010", "--json", "--single-pass", "dump", "d.img"}, false, true, {"dump", "d.img"}, true,
       true},
      {{"dump", "d.img", "--force"}, false, false, {"dump", "d.img", "--force"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Describe(c.Args));
    const TProgramOptions options = ReadProgramOptions(c.Args);
    EXPECT_EQ(options.Verify, c.Verify);
    EXPECT_EQ(options.Json, c.Json);
    EXPECT_EQ(options.SinglePass, c.SinglePass);
    EXPECT_EQ(options.Force, c.Force);
    // No row here is a usage error, so the command is compared for each of them. The ports in the
    // rows only show that flags are found on either side of an option with a value.
    EXPECT_EQ(options.Error, "");
    EXPECT_EQ(std::vector<std::string_view>(options.Command.begin(), options.Command.end()), c.Command);
  }
}

// --trace names the file of the trace wherever it stands among the options,
// the last one given counting; a missing or empty name is a usage error.
TEST(ProgramOptions, TraceIsReadBeforeTheCommandOnly) {
  struct TCase {
    std::vector<std::string_view> Args;
    // Absent means that --trace was not given; an empty name is a different case and must end in
    // Error.
    std::optional<std::string> File;
    std::string Error;
    std::vector<std::string_view> Command;
  };
  // The word after --trace is its value whatever it looks like: "--trace --verify list" names a
  // file "--verify" and does not set the flag. Names must match in full, so "--tracer" is the
  // command word and "t" stays behind it.
  const std::vector<TCase> cases = {
      {{"list"}, std::nullopt, "", {"list"}},
      {{"--trace", "t.txt", "list"}, "t.txt", "", {"list"}},
      {{"--trace=t.txt", "info"}, "t.txt", "", {"info"}},
      {{"-p", "0xE010", "--trace", "a", "--verify", "--trace", "b", "get", "1", "f"}, "b", "", {"get", "1", "f"}},
      {{"--trace", "--verify", "list"}, "--verify", "", {"list"}},
      {{"get", "1", "--trace", "t"}, std::nullopt, "", {"get", "1", "--trace", "t"}},
      {{"--", "--trace", "t"}, std::nullopt, "", {"--trace", "t"}},
      {{"--tracer", "t", "list"}, std::nullopt, "", {"--tracer", "t", "list"}},
      {{"--trace"}, std::nullopt, "Missing file after --trace", {}},
      {{"--trace=", "list"}, std::nullopt, "Missing file after --trace", {}},
      {{"--trace", "", "list"}, std::nullopt, "Missing file after --trace", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Describe(c.Args));
    const TProgramOptions options = ReadProgramOptions(c.Args);
    EXPECT_EQ(options.Error, c.Error);
    // This holds without looking at Help or Version because no row asks for either.
    EXPECT_EQ(options.RunsCommand(), c.Error.empty());
    if (!c.Error.empty()) continue;
    EXPECT_EQ(options.TraceFile, c.File);
    EXPECT_EQ(std::vector<std::string_view>(options.Command.begin(), options.Command.end()), c.Command);
  }
}

// The usage text names each option by the spellings that are read, so the
// two cannot drift apart: each spelling, with a value when the entry shows
// one, is taken as an option and not as the command word.
// --image names the file the pages come from; a run on one needs no port.
TEST(ProgramOptions, ImageNamesTheFileAndTakesThePortsPlace) {
  const std::vector<std::string_view> spaced = {"--image", "dump.img", "--image", "other.img", "get", "0", "a.mp3"};
  const TProgramOptions options = ReadProgramOptions(spaced);
  EXPECT_EQ(options.Image, "other.img") << "the last one given";
  EXPECT_EQ(options.Command.size(), 3u);
  EXPECT_TRUE(options.RunsCommand());
  EXPECT_FALSE(options.NeedsPort());
  // Everything after the "=" is the name, the space included, since the words arrive already
  // split.
  const std::vector<std::string_view> joined = {"--image=my dump.img", "list"};
  EXPECT_EQ(ReadProgramOptions(joined).Image, "my dump.img");
  // The three ways to leave out the name: no word follows, nothing follows the "=", or the next
  // word is empty. They must all give the same message.
  for (const std::vector<std::string_view>& missing : {std::vector<std::string_view>{"--image"},
                                                       std::vector<std::string_view>{"--image=", "list"},
                                                       std::vector<std::string_view>{"--image", "", "list"}}) {
    EXPECT_EQ(ReadProgramOptions(missing).Error, "Missing file after --image") << Describe(missing);
  }
  const std::vector<std::string_view> none = {"list"};
  EXPECT_TRUE(ReadProgramOptions(none).NeedsPort());
}

// --mapfile, the map command's option, is read before the command word and
// among the command's words alike, the last one given counting.
TEST(ProgramOptions, MapfileIsReadWhereverItStands) {
  struct TCase {
    std::vector<std::string_view> Args;
    std::optional<std::string> File;
    std::string Error;
    std::vector<std::string_view> Command;
  };
  // The option and its value are removed from the command's words and the others keep their order:
  // "list --mapfile d.map x" leaves {"list", "x"}. It is read behind "list" as well as "map", and
  // a name after the command word replaces one given before it.
  const std::vector<TCase> cases = {
      {{"map"}, std::nullopt, "", {"map"}},
      {{"--image", "d.img", "map", "--mapfile", "d.map"}, "d.map", "", {"map"}},
      {{"map", "--mapfile=d.map"}, "d.map", "", {"map"}},
      {{"--mapfile", "a.map", "map", "--mapfile", "b.map"}, "b.map", "", {"map"}},
      {{"list", "--mapfile", "d.map", "x"}, "d.map", "", {"list", "x"}},
      {{"map", "--mapfile"}, std::nullopt, "Missing file after --mapfile", {}},
      {{"map", "--mapfile="}, std::nullopt, "Missing file after --mapfile", {}},
      {{"--mapfile", "", "map"}, std::nullopt, "Missing file after --mapfile", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Describe(c.Args));
    const TProgramOptions options = ReadProgramOptions(c.Args);
    EXPECT_EQ(options.Error, c.Error);
    if (!c.Error.empty()) continue;
    EXPECT_EQ(options.Mapfile, c.File);
    EXPECT_EQ(options.Command, c.Command);
  }
}

// Each spelling is run alone in front of "list". One that the reader did not know would itself
// become the command word, and Command would no longer be just {"list"}.
TEST(ProgramOptions, EverySpellingTheUsageListsIsRead) {
  for (const TUsageEntry& option : OptionUsage) {
    // For a synopsis of the form "-x, --long <value>" this is 10, and the spellings are the text
    // before it. Without a value it is npos, and substr then keeps the whole synopsis.
    const std::size_t value = option.Synopsis.find(" <");
    std::string_view spellings = option.Synopsis.substr(0, value);
    int count = 0;
    while (!spellings.empty()) {
      const std::size_t comma = spellings.find(", ");
      const std::string_view spelling = spellings.substr(0, comma);
      // Drops the spelling and its ", ": with the comma at 2, four characters go and "--long"
      // remains. The last spelling needs its own case, because npos + 2 wraps round to 1 and the
      // loop would go on with a cut-off word.
      spellings.remove_prefix(comma == std::string_view::npos ? spellings.size() : comma + 2);
      SCOPED_TRACE(spelling);
      std::vector<std::string_view> args = {spelling};
      // This text is valid both as a port and as a file name, so one value serves whichever option
      // is being tried.
      if (value != std::string_view::npos) args.push_back("0xE010");
      args.push_back("list");
      const TProgramOptions options = ReadProgramOptions(args);
      EXPECT_EQ(options.Error, "");
      EXPECT_EQ(std::vector<std::string_view>(options.Command.begin(), options.Command.end()),
                std::vector<std::string_view>{"list"});
      // An option whose value goes neither to Image, Port nor TraceFile fails below once it is
      // listed in OptionUsage, and needs a branch of its own here.
      if (spelling == "--image") {
        EXPECT_EQ(options.Image, "0xE010");
      } else if (value != std::string_view::npos) {
        // The value is the port's, or the trace file's.
        EXPECT_TRUE((options.Port && options.Port->Base == 0xE010) || options.TraceFile == "0xE010");
      }
      ++count;
    }
    // A synopsis that yields no spelling would skip the loop and pass with nothing checked.
    EXPECT_GT(count, 0) << option.Synopsis;
  }
}

}  // namespace
}  // namespace voq
