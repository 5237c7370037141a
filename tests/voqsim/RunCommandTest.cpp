/*
 * Checks two halves of the simulator's run command: how its command line becomes a TRunOptions,
 * and how a program is then run against a simulated printer port. The parsing tests feed argument
 * lists through Parse and compare single fields, or the full text of the TUsageError for lines
 * that must be refused. The RunTraced tests start a small probe program, VOQ_PORT_PROBE, whose
 * arguments are steps such as outb or exit, and look at the status returned and at what reached
 * the TPortBackend. Two backends stand in for the player: one ignores the traffic, the other
 * records it in order.
 */
#include "RunCommand.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "TracedRun.h"
#include "sim/VirtualPlayer.h"
#include "support/Thrown.h"

namespace voq::sim {
namespace {

// The vector parameter lets a test write its arguments as a braced list. The views in it do not
// own their text, so strings built at run time must live until the call returns.
TRunOptions Parse(std::vector<std::string_view> args) { return ParseRunArguments(args); }

TEST(ParseRunArguments, TakesTheImageTheOptionsAndTheProgramWithItsOwnArguments) {
  const TRunOptions plain = Parse({"player.img", "--", "voqcmdline", "list"});
  EXPECT_EQ(plain.Image, "player.img");
  // The fields for faults that were not asked for must be empty, which is a different answer from
  // a given value of 0.
  EXPECT_FALSE(plain.Faults.Off);
  EXPECT_FALSE(plain.Faults.UnplugAfterPages);
  EXPECT_EQ(plain.Command, (std::vector<std::string>{"voqcmdline", "list"}));
  EXPECT_EQ(plain.Machine.Base, 0x378);

  // Only the first '--' divides the line. The second '--off' and the second '--' stand after it,
  // so they belong to the program and must arrive there unchanged.
  const TRunOptions full = Parse({"--off", "p.img", "--unplug-after", "12", "--", "prog", "--off", "--", "-x"});
  EXPECT_EQ(full.Image, "p.img");
  EXPECT_TRUE(full.Faults.Off);
  EXPECT_EQ(full.Faults.UnplugAfterPages, 12u);
  EXPECT_EQ(full.Command, (std::vector<std::string>{"prog", "--off", "--", "-x"}));

  // Unplugging after 0 pages is a real request. An empty optional does not compare equal to 0u, so
  // this fails if the parser mixes up zero and absent.
  EXPECT_EQ(Parse({"p.img", "--unplug-after=0", "--", "prog"}).Faults.UnplugAfterPages, 0u);
  // A lone '-' is an image name, although it begins like an option.
  EXPECT_EQ(Parse({"-", "--", "prog"}).Image, "-");
  EXPECT_EQ(Parse({"p.img", "--base", "0xE010", "--", "prog"}).Machine.Base, 0xE010);
  EXPECT_EQ(Parse({"--base=0xd010", "p.img", "--", "prog"}).Machine.Base, 0xD010);
  // Addresses may be hexadecimal, in either case of letters, or decimal: 632 is 2 * 256 + 7 * 16 +
  // 8, that is 0x278.
  EXPECT_EQ(Parse({"p.img", "--base", "632", "--", "prog"}).Machine.Base, 0x278);
  // That line gave --unplug-after without --lines, so what the unplugged lines read stays open
  // instead of being filled in by the parser.
  EXPECT_FALSE(full.Faults.UnpluggedLines);

  EXPECT_FALSE(plain.Machine.Ways.Ppdev);
  EXPECT_FALSE(plain.Machine.Ways.DirectForRoot);
  // The last --ppdev comes after '--' and so is the program's. The one at the front sets the
  // option, even though it stands before the image.
  const TRunOptions ppdev = Parse({"--ppdev", "p.img", "--direct-for-root", "--", "prog", "--ppdev"});
  EXPECT_TRUE(ppdev.Machine.Ways.Ppdev);
  EXPECT_TRUE(ppdev.Machine.Ways.DirectForRoot);
  EXPECT_EQ(ppdev.Command, (std::vector<std::string>{"prog", "--ppdev"}));

  EXPECT_TRUE(plain.Machine.OtherPorts.empty());
  // This option may be repeated. Its values add up in the order given, with either spelling.
  EXPECT_EQ(Parse({"p.img", "--other-port", "0x278", "--other-port=0xE000", "--", "prog"}).Machine.OtherPorts,
            (std::vector<std::uint16_t>{0x278, 0xE000}));

  EXPECT_FALSE(plain.KeepProgrammed);
  EXPECT_TRUE(Parse({"p.img", "--keep-programmed", "--", "prog"}).KeepProgrammed);
  EXPECT_EQ(plain.Runner, TRunner::Auto);
  EXPECT_EQ(Parse({"p.img", "--runner", "ptrace", "--", "prog"}).Runner, TRunner::Ptrace);
  EXPECT_EQ(Parse({"--runner=in-process", "p.img", "--", "prog"}).Runner, TRunner::InProcess);
  // A second --runner replaces the first, whereas a second --unplug-after, --lines, --mid-page or
  // --back-after is refused as given twice.
  EXPECT_EQ(Parse({"--runner=ptrace", "p.img", "--runner", "auto", "--", "prog"}).Runner, TRunner::Auto);
}

TEST(ParseRunArguments, TakesWhatTheUnpluggedLinesRead) {
  struct TCase {
    std::string_view Lines;
    std::uint8_t Status;
  };
  // On a PC parallel port the Busy line, bit 7 of the status register, reads inverted. All lines
  // high therefore read 0x7F and all lines low 0x80, not 0xFF and 0x00. A number is taken as the
  // register value itself.
  for (const TCase& c : {TCase{"high", 0x7F}, TCase{"low", 0x80}, TCase{"0xF8", 0xF8}, TCase{"0x0", 0x00}}) {
    EXPECT_EQ(Parse({"p.img", "--unplug-after", "3", "--lines", c.Lines, "--", "prog"}).Faults.UnpluggedLines, c.Status)
        << c.Lines;
  }
  // Here --lines comes before the --unplug-after it depends on. Whether a needed option is there
  // can be judged only once the whole line has been read.
  const TRunOptions joined = Parse({"--lines=high", "p.img", "--unplug-after=70", "--", "prog"});
  EXPECT_EQ(joined.Faults.UnpluggedLines, TVirtualPlayer::LinesHigh);
  EXPECT_EQ(joined.Faults.UnplugAfterPages, 70u);
  EXPECT_FALSE(joined.Faults.MidPageReads);
  EXPECT_EQ(Parse({"p.img", "--unplug-after", "3", "--mid-page", "500", "--", "prog"}).Faults.MidPageReads, 500u);
  EXPECT_EQ(Parse({"--mid-page=0", "p.img", "--unplug-after=3", "--", "prog"}).Faults.MidPageReads, 0u);
  EXPECT_FALSE(joined.Faults.BackAfterAccesses);
  EXPECT_EQ(Parse({"p.img", "--unplug-after", "3", "--back-after", "200", "--", "prog"}).Faults.BackAfterAccesses, 200u);
}

TEST(ParseRunArguments, TakesTheFaultsOfAFlakyCable) {
  const TRunOptions plain = Parse({"p.img", "--", "prog"});
  EXPECT_FALSE(plain.Faults.FlakyRate);
  EXPECT_FALSE(plain.Faults.FlakySeed);
  EXPECT_FALSE(plain.Faults.FlakyExchanges);
  const TRunOptions full = Parse({"p.img", "--flaky", "0.001", "--seed", "42", "--flaky-exchanges", "--", "prog"});
  // The comparison is exact, so the text must be converted to the same double that the literal
  // 0.001 gives. Going through a float would fail here.
  EXPECT_EQ(full.Faults.FlakyRate, 0.001);
  EXPECT_EQ(full.Faults.FlakySeed, 42u);
  EXPECT_TRUE(full.Faults.FlakyExchanges);
  // 18446744073709551615 is 2^64 - 1, the largest 64-bit value: the full range of seeds must get
  // through. The seed also stands before the --flaky it needs.
  const TRunOptions joined = Parse({"--seed=18446744073709551615", "--flaky=1e-4", "p.img", "--", "prog"});
  EXPECT_EQ(joined.Faults.FlakyRate, 1e-4);
  EXPECT_EQ(joined.Faults.FlakySeed, 18446744073709551615u);
  // Both ends of the range belong to it, and a rate of 0 is still a rate that was given, not an
  // empty field.
  EXPECT_EQ(Parse({"p.img", "--flaky", "1", "--", "prog"}).Faults.FlakyRate, 1.0);
  EXPECT_EQ(Parse({"p.img", "--flaky", "0", "--", "prog"}).Faults.FlakyRate, 0.0);
}

// Pages are named by block and page, counted over the chips: block 512 is
// chip 1's first.
TEST(ParseRunArguments, TakesTheFaultsOfTheFlash) {
  const TRunOptions plain = Parse({"p.img", "--", "prog"});
  EXPECT_TRUE(plain.Faults.NeverReadyPages().empty());
  EXPECT_TRUE(plain.Faults.WornBytes().empty());
  EXPECT_EQ(plain.Faults.SilentChips, 0);
  // With 64 pages to a block, 4095:63 is page 4095 * 64 + 63 = 262143, 512:0 is 512 * 64 = 32768
  // and 2:1 is 2 * 64 + 1 = 129. SilentChips has one bit per chip place: 1 << 7 and 1 << 1 give
  // 0x82, and naming chip 1 again changes nothing.
  const TRunOptions full = Parse({"p.img", "--never-ready", "0:5", "--never-ready=4095:63", "--worn", "512:0:527",
                                  "--worn=2:1:0", "--silent-chip", "7", "--silent-chip=1", "--silent-chip", "1", "--",
                                  "prog"});
  // Copied into a vector so that the pages are compared as a whole, order included.
  EXPECT_EQ(std::vector(full.Faults.NeverReadyPages().begin(), full.Faults.NeverReadyPages().end()),
            (std::vector<std::uint32_t>{5, 262143}));
  // Stops the test here if the count is wrong, because the lines below index both elements.
  ASSERT_EQ(full.Faults.WornBytes().size(), 2u);
  EXPECT_EQ(full.Faults.WornBytes()[0].Page, 32768u);
  EXPECT_EQ(full.Faults.WornBytes()[0].Byte, 527);
  EXPECT_EQ(full.Faults.WornBytes()[1].Page, 129u);
  EXPECT_EQ(full.Faults.WornBytes()[1].Byte, 0);
  EXPECT_EQ(full.Faults.SilentChips, 0x82);

  // Owns the text that the views in args point to. It must be complete before args is filled and
  // must not grow afterwards, as growing moves the strings and would leave views of short ones
  // dangling.
  std::vector<std::string> many;
  // Makes 65 options. The first 64 name pages 0 to 63 of block 1, and the last wraps round to page
  // 0 again, since 64 % 64 is 0.
  for (int page = 0; page <= 64; ++page) many.push_back("--never-ready=1:" + std::to_string(page % 64));
  std::vector<std::string_view> args = {"p.img"};
  // Leaves out the last string, so that exactly 64 pages, the most allowed, are given first.
  args.insert(args.end(), many.begin(), many.end() - 1);
  args.insert(args.end(), {"--", "prog"});
  EXPECT_EQ(Parse(args).Faults.NeverReadyPages().size(), 64u);
  // The option has to go in front of '--', two places before the end, or it would be passed to the
  // program. It repeats page 1:0, so a page named before still counts towards the limit.
  args.insert(args.end() - 2, many.back());
  EXPECT_EQ(test::ThrownMessage<TUsageError>([&] { Parse(args); }), "--never-ready is given more than 64 times");
}

// Some cases hold two faults at once, and then the order of the checks shows in the message. An
// empty line reports the missing image and not the missing '--', and two images without '--'
// report the second image.
TEST(ParseRunArguments, RefusesWhatItCannotUnderstand) {
  struct TCase {
    std::vector<std::string_view> Args;
    // The full text, because the message must name the option at fault and, where there is one,
    // quote the value as it was typed.
    std::string Message;
  };
  // '--' is never taken as an option's value, so '--unplug-after --' lacks a value, while
  // '--unplug-after=' has an empty one, quoted as ''. 4294967296 is 2^32, one more than 32 bits
  // hold. --lines refuses 127 although it is in range: its numbers must be hexadecimal. A port
  // takes three addresses: 0x379 falls inside 0x378 to 0x37A, and 0xE002 inside 0xE000 to 0xE002.
  // The four --other-port values are apart from each other but one too many. 'nan' needs care,
  // since every ordering comparison with it is false.
  const std::vector<TCase> cases = {
      {{}, "no image given"},
      {{"--", "prog"}, "no image given"},
      {{"p.img"}, "'--' must come before the program"},
      {{"p.img", "prog"}, "one image only ('p.img', then 'prog'); the program comes after '--'"},
      {{"p.img", "--"}, "no program given after '--'"},
      {{"p.img", "--of", "--", "prog"}, "unknown option '--of'"},
      {{"p.img", "--unplug-after"}, "--unplug-after needs a number of pages"},
      {{"p.img", "--unplug-after", "--", "prog"}, "--unplug-after needs a number of pages"},
      {{"p.img", "--unplug-after", "x", "--", "prog"}, "--unplug-after needs a number of pages, not 'x'"},
      {{"p.img", "--unplug-after", "-1", "--", "prog"}, "--unplug-after needs a number of pages, not '-1'"},
      {{"p.img", "--unplug-after=", "--", "prog"}, "--unplug-after needs a number of pages, not ''"},
      {{"p.img", "--unplug-after", "4294967296", "--", "prog"},
       "--unplug-after needs a number of pages, not '4294967296'"},
      {{"p.img", "--unplug-after=1", "--unplug-after", "2", "--", "prog"}, "--unplug-after is given twice"},
      {{"p.img", "--base"}, "--base needs a port address"},
      {{"p.img", "--base", "--", "prog"}, "--base needs a port address"},
      {{"p.img", "--base", "/dev/parport0", "--", "prog"},
       "--base needs a port address such as 0xE010, not '/dev/parport0'"},
      {{"p.img", "--base=0xFFFE", "--", "prog"}, "--base needs a port address such as 0xE010, not '0xFFFE'"},
      {{"p.img", "--lines", "high", "--", "prog"},
       "--lines says what an unplugged port reads; it needs --unplug-after"},
      {{"p.img", "--unplug-after", "1", "--lines", "--", "prog"},
       "--lines needs high, low or a status register value"},
      {{"p.img", "--unplug-after", "1", "--lines=middle", "--", "prog"},
       "--lines needs high, low or a status register value 0x00 to 0xFF, not 'middle'"},
      {{"p.img", "--unplug-after", "1", "--lines", "0x100", "--", "prog"},
       "--lines needs high, low or a status register value 0x00 to 0xFF, not '0x100'"},
      {{"p.img", "--unplug-after", "1", "--lines", "127", "--", "prog"},
       "--lines needs high, low or a status register value 0x00 to 0xFF, not '127'"},
      {{"p.img", "--unplug-after", "1", "--lines", "low", "--lines", "high", "--", "prog"},
       "--lines is given twice"},
      {{"p.img", "--mid-page", "9", "--", "prog"},
       "--mid-page says when the cable comes out; it needs --unplug-after"},
      {{"p.img", "--unplug-after", "1", "--mid-page", "--", "prog"}, "--mid-page needs a number of status reads"},
      {{"p.img", "--unplug-after", "1", "--mid-page", "-5", "--", "prog"},
       "--mid-page needs a number of status reads, not '-5'"},
      {{"p.img", "--unplug-after", "1", "--mid-page=1", "--mid-page=2", "--", "prog"}, "--mid-page is given twice"},
      {{"p.img", "--back-after", "9", "--", "prog"},
       "--back-after says when the player is back; it needs --unplug-after"},
      {{"p.img", "--unplug-after", "1", "--back-after", "soon", "--", "prog"},
       "--back-after needs a number of port accesses, not 'soon'"},
      {{"p.img", "--unplug-after", "1", "--back-after=1", "--back-after=2", "--", "prog"},
       "--back-after is given twice"},
      {{"p.img", "--flaky", "--", "prog"}, "--flaky needs a rate"},
      {{"p.img", "--flaky", "often", "--", "prog"}, "--flaky needs a rate from 0 to 1 such as 0.001, not 'often'"},
      {{"p.img", "--flaky", "1.5", "--", "prog"}, "--flaky needs a rate from 0 to 1 such as 0.001, not '1.5'"},
      {{"p.img", "--flaky", "-0.1", "--", "prog"}, "--flaky needs a rate from 0 to 1 such as 0.001, not '-0.1'"},
      {{"p.img", "--flaky", "nan", "--", "prog"}, "--flaky needs a rate from 0 to 1 such as 0.001, not 'nan'"},
      {{"p.img", "--flaky", "0.1", "--seed", "x", "--", "prog"}, "--seed needs a whole number, not 'x'"},
      {{"p.img", "--flaky", "0.1", "--seed", "-1", "--", "prog"}, "--seed needs a whole number, not '-1'"},
      {{"p.img", "--seed", "3", "--", "prog"}, "--seed shapes the faults of a flaky cable; it needs --flaky"},
      {{"p.img", "--flaky-exchanges", "--", "prog"},
       "--flaky-exchanges shapes the faults of a flaky cable; it needs --flaky"},
      {{"p.img", "--runner", "--", "prog"}, "--runner needs auto, in-process or ptrace"},
      {{"p.img", "--other-port", "lpt2", "--", "prog"}, "--other-port needs a port address such as 0xE010, not 'lpt2'"},
      {{"p.img", "--other-port", "0x379", "--", "prog"},
       "--other-port adds up to three ports, each apart from the player's and the others"},
      {{"p.img", "--base", "0xE010", "--other-port", "0xE000", "--other-port", "0xE002", "--", "prog"},
       "--other-port adds up to three ports, each apart from the player's and the others"},
      {{"p.img", "--other-port=0x278", "--other-port=0x3BC", "--other-port=0xE000", "--other-port=0xE010", "--",
        "prog"},
       "--other-port adds up to three ports, each apart from the player's and the others"},
      {{"p.img", "--runner", "fast", "--", "prog"}, "--runner needs auto, in-process or ptrace, not 'fast'"},
      {{"p.img", "--never-ready", "--", "prog"}, "--never-ready needs BLOCK:PAGE"},
      {{"p.img", "--never-ready", "4096:0", "--", "prog"},
       "--never-ready needs BLOCK:PAGE (block 0 to 4095, page 0 to 63), not '4096:0'"},
      {{"p.img", "--never-ready", "3:64", "--", "prog"},
       "--never-ready needs BLOCK:PAGE (block 0 to 4095, page 0 to 63), not '3:64'"},
      {{"p.img", "--never-ready", "300", "--", "prog"},
       "--never-ready needs BLOCK:PAGE (block 0 to 4095, page 0 to 63), not '300'"},
      {{"p.img", "--never-ready", "3:1:2", "--", "prog"},
       "--never-ready needs BLOCK:PAGE (block 0 to 4095, page 0 to 63), not '3:1:2'"},
      {{"p.img", "--worn", "3:1", "--", "prog"},
       "--worn needs BLOCK:PAGE:BYTE (block 0 to 4095, page 0 to 63, byte 0 to 527), not '3:1'"},
      {{"p.img", "--worn", "3:1:528", "--", "prog"},
       "--worn needs BLOCK:PAGE:BYTE (block 0 to 4095, page 0 to 63, byte 0 to 527), not '3:1:528'"},
      {{"p.img", "--worn", "-3:1:5", "--", "prog"},
       "--worn needs BLOCK:PAGE:BYTE (block 0 to 4095, page 0 to 63, byte 0 to 527), not '-3:1:5'"},
      {{"p.img", "--silent-chip", "8", "--", "prog"}, "--silent-chip needs a chip place 0 to 7, not '8'"},
      {{"p.img", "--silent-chip", "one", "--", "prog"}, "--silent-chip needs a chip place 0 to 7, not 'one'"},
  };
  for (const TCase& c : cases) EXPECT_EQ(test::ThrownMessage<TUsageError>([&] { Parse(c.Args); }), c.Message);
}

// Drops what is written and reads as 0. That is enough where only the exit status of the program
// matters.
class TSilentPort final : public TPortBackend {
 public:
  void Out(std::uint16_t, std::uint8_t) override {}
  std::uint8_t In(std::uint16_t) override { return 0; }
};

TEST(RunTraced, ExitsAsAShellWould) {
  TSilentPort port;
  struct TCase {
    std::vector<std::string> Command;
    int Status;
  };
  // The shell's rules: a program's own status is passed on, death by a signal gives 128 plus its
  // number (6 gives 134), a program that is not found gives 127, and one that is found but cannot
  // be executed gives 126. /dev/null exists but is no regular file, so exec refuses it.
  const std::vector<TCase> cases = {
      {{VOQ_PORT_PROBE, "exit:7"}, 7},
      {{VOQ_PORT_PROBE, "raise:6"}, 128 + 6},
      {{"/nonexistent/voqsim-test-program"}, 127},
      {{"/dev/null"}, 126},
  };
  // No machine is passed, so these runs use the default one. The last word of the command is
  // enough to tell the cases apart in a failure.
  for (const TCase& c : cases) EXPECT_EQ(RunTraced(c.Command, port), c.Status) << c.Command.back();
}

// A backend that notes each access.
class TNotingPort final : public TPortBackend {
 public:
  // One line of text per access, in the order they arrive, with port and value in decimal.
  std::vector<std::string> Accesses;
  void Out(std::uint16_t port, std::uint8_t value) override {
    Accesses.push_back("out " + std::to_string(port) + " " + std::to_string(value));
  }
  std::uint8_t In(std::uint16_t port) override {
    Accesses.push_back("in " + std::to_string(port));
    return 0;
  }
};

TEST(RunTraced, ServesThePortAtTheBaseAsThePortAt0x378) {
  TNotingPort port;
  // The probe's numbers are hexadecimal. The steps open three ports from 0xE010, write 0xD0 to the
  // first and 8 to the third, then read the second.
  const std::vector<std::string> command{VOQ_PORT_PROBE, "ioperm:E010:3:1", "outb:E010:D0",
                                         "outb:E012:8",  "inb:E011",        "exit:0"};
  EXPECT_EQ(RunTraced(command, port, {.Base = 0xE010, .OtherPorts = {}, .Ways = {}}), 0);
  // The backend sees classic addresses whatever the base is: 0xE010 becomes 0x378 (888), 0xE012
  // becomes 890 and 0xE011 becomes 889. The value 0xD0 is 208.
  EXPECT_EQ(port.Accesses, (std::vector<std::string>{"out 888 208", "out 890 8", "in 889"}));

  // The port at 0x378 is not served then: the program dies as on a PC
  // without it.
  port.Accesses.clear();
  // There is no exit step, because the outb is expected to end the program.
  const std::vector<std::string> classic{VOQ_PORT_PROBE, "ioperm:378:3:1", "outb:378:D0"};
  EXPECT_EQ(RunTraced(classic, port, {.Base = 0xE010, .OtherPorts = {}, .Ways = {}}), 128 + SIGSEGV);
  // The access that killed the program must not have reached the backend either.
  EXPECT_TRUE(port.Accesses.empty());
}

}  // namespace
}  // namespace voq::sim
