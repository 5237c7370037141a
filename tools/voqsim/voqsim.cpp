// voqsim: the virtual VOQ player on the PC's own parallel-port instructions
// and ppdev requests, served in the program's own process (or, for the
// programs that cannot be served there, through ptrace); see docs/voqsim.md
// for the commands, the image format and the figures.

#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MakeImage.h"
#include "PlayerBackend.h"
#include "RunCommand.h"

namespace {

// One text for two outlets: main writes it to stdout when help is asked for, and UsageError
// appends it to an error on stderr. It ends in its own line break, so neither adds one. Its layout
// is part of the literal, so an option added or changed in the parsers has to be changed here by
// hand.
constexpr std::string_view Usage =
    "usage: voqsim mkimage [--chips N] [--scatter] [--blocks N] [--fill SONGS]\n"
    "                      [--delete SLOT | --add FILE | --old-data BLOCKS |\n"
    "                       --shuffle-free SEED]... [--page-state BLOCK:PAGE=STATE]...\n"
    "                      IMAGE [FILE.mp3...]\n"
    "       voqsim run IMAGE [--off]\n"
    "                  [--unplug-after PAGES [--mid-page READS] [--back-after ACCESSES]\n"
    "                                  [--lines high|low|0xNN]]\n"
    "                  [--base ADDRESS] [--other-port ADDRESS]... [--ppdev]\n"
    "                  [--direct-for-root]\n"
    "                  [--flaky RATE [--seed N] [--flaky-exchanges]]\n"
    "                  [--never-ready BLOCK:PAGE]... [--worn BLOCK:PAGE:BYTE]...\n"
    "                  [--silent-chip N]...\n"
    "                  [--runner auto|in-process|ptrace] [--missing-as-erased]\n"
    "                  [--keep-programmed] -- PROGRAM [ARGS...]\n"
    "\n"
    "  mkimage  builds a player image holding the MP3 files as songs 0, 1, ...\n"
    "           (title and artist from their ID3 tags); IMAGE is replaced only\n"
    "           once the new image is complete\n"
    "    --chips N   the player has flash chips 0 to N-1 (1 to 8, default 8)\n"
    "    --scatter   the blocks of each chain are not in number order and\n"
    "                cross chips\n"
    "    --blocks N  only blocks 1 to N are present\n"
    "    --fill SONGS  songs made up to fill every block left (1 to 60)\n"
    "    then the player's life, in the order given, by the player's own rules:\n"
    "    --delete SLOT       the song in SLOT (0 to 59) deleted: its blocks back\n"
    "                        at the head of the free chain, last first, its\n"
    "                        entry kept but marked empty\n"
    "    --add FILE          FILE added in the first empty slot, cleared whole,\n"
    "                        into the blocks at the head of the free chain\n"
    "    --old-data BLOCKS   the last BLOCKS free blocks hold bytes that are no\n"
    "                        MP3\n"
    "    --shuffle-free SEED the free chain in an order that follows from SEED\n"
    "    --page-state BLOCK:PAGE=STATE\n"
    "                        the image's map says STATE for that page: failed,\n"
    "                        not-read (no bytes kept), unsettled (one byte\n"
    "                        wrong) or read-once (the page's bytes)\n"
    "  run      runs PROGRAM, unchanged, with its parallel-port instructions\n"
    "           (ports 0x378 to 0x37A, or the three at ADDRESS) served by a\n"
    "           virtual player holding IMAGE, which is only read: pages it\n"
    "           programs are kept in memory for the run. The programs see a\n"
    "           kernel of voqsim's own, which lists no parallel port, and an\n"
    "           empty /run/lock. voqsim exits with the program's status (128 +\n"
    "           signal when a signal ended it), or 3 when the player saw the\n"
    "           protocol broken, 4 when a process started by the program used\n"
    "           the port in-process, 5 when the player itself failed serving\n"
    "           the program, which was then ended\n"
    "    --off                 the player is attached but switched off\n"
    "    --unplug-after PAGES  the player is unplugged after PAGES flash pages\n"
    "    --mid-page READS      ... or in the middle of the next one, READS reads\n"
    "                          of the status port into it, as when power goes\n"
    "    --back-after ACCESSES the player is back ACCESSES port accesses later,\n"
    "                          started afresh, as after a dip in the power\n"
    "    --lines high|low|0xNN what the port's status register then reads: lines\n"
    "                          pulled up (0x7F), all low (0x80, the default) or\n"
    "                          the value given\n"
    "    --base ADDRESS        the player is on the port at ADDRESS (0xE010, say)\n"
    "                          instead of 0x378\n"
    "    --other-port ADDRESS  the machine has another parallel port at ADDRESS,\n"
    "                          with nothing attached (up to three)\n"
    "    --flaky RATE          a flaky cable: each byte of page data is read with\n"
    "                          one nibble wrong with probability RATE (0.001, say)\n"
    "    --seed N              which bytes go wrong follows from N (default 1)\n"
    "    --flaky-exchanges     the status and identification bytes too\n"
    "    --never-ready BLOCK:PAGE\n"
    "                          whenever page PAGE (0 to 63) of block BLOCK (0 to\n"
    "                          4095) is read, its chip never gets ready\n"
    "    --worn BLOCK:PAGE:BYTE\n"
    "                          byte BYTE (0 to 527) of that page always reads\n"
    "                          with its top bit wrong, as from a worn cell\n"
    "    --silent-chip N       chip place N (0 to 7) does not answer: its\n"
    "                          identification reads FF FF, its pages never get\n"
    "                          ready (each of the three may be given again)\n"
    "    --ppdev               the kernel lists the ports, parport0, 1, ... by\n"
    "                          address, offers their ppdev devices\n"
    "                          (/dev/parportN) and refuses direct port access\n"
    "    --direct-for-root     direct port access only for processes with\n"
    "                          CAP_SYS_RAWIO (root), as the kernel gives it\n"
    "    --runner RUNNER       how the program's port traffic reaches the player:\n"
    "                          in-process (a library loaded into the program\n"
    "                          serves it where it is made, fast), ptrace (voqsim\n"
    "                          traces the program and every program it starts,\n"
    "                          slow) or auto (the default: in-process when the\n"
    "                          program can be served so, else ptrace, saying why)\n"
    "    --missing-as-erased   serve the pages IMAGE does not hold as read good (a\n"
    "                          dump that is not complete) as erased; without it\n"
    "                          such an image is refused\n"
    "    --keep-programmed     pages the program programs are written into IMAGE\n"
    "                          (one run at a time then holds it)\n";

// Prints the message, a blank line and the whole usage text, and returns the exit status instead
// of ending the program, so that callers write "return UsageError(...)" and main unwinds normally.
// The message is only read during the call, so a view of a temporary string is good enough.
int UsageError(std::string_view message) {
  // A string_view need not end in a null byte, so each text goes out with its length through
  // "%.*s". That precision must be an int; the casts are needed because a variadic call does not
  // convert a size_t by itself.
  std::fprintf(stderr, "voqsim: %.*s\n\n%.*s", static_cast<int>(message.size()), message.data(),
               static_cast<int>(Usage.size()), Usage.data());
  return 2;
}

}  // namespace

// Picks the command from the first argument and turns every outcome into an exit status: 0 for
// help or a finished mkimage, 2 for a command line that makes no sense, 1 for any other
// std::exception, and for run whatever RunOnPlayer returns.
int main(int argc, char** argv) {
  // Leaves out the program's name, so args[0] is the command. The views point into argv, which
  // lasts as long as the process, so no text is copied.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // Has to come before the first use of args[0], which does not exist in an empty vector.
  if (args.empty()) return UsageError("no command given");
  // Only the first word counts here: in "voqsim run IMAGE -- PROGRAM --help" the last word is left
  // to the run command's parser.
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fwrite(Usage.data(), 1, Usage.size(), stdout);
    return 0;
  }
  // Parsing and the work itself both sit inside the try, so either can give up by throwing from
  // any depth and still end in one message and a status.
  try {
    // Everything after the command: for "run a.img -- prog" that is "a.img", "--", "prog". With
    // the command alone the span is empty, which is valid, and the parser decides what that means.
    // The span borrows from args, which outlives both commands.
    const auto rest = std::span(args).subspan(1);
    // The arguments are parsed completely before RunOnPlayer is entered, so a usage error thrown
    // by the parser comes before anything is run.
    if (args[0] == "run") return voq::sim::RunOnPlayer(voq::sim::ParseRunArguments(rest));
    if (args[0] == "mkimage") {
      // No result is looked at: returning normally counts as success, and a failure has to arrive
      // as an exception to change the status.
      voq::sim::MakeImage(voq::sim::ParseMakeImageArguments(rest));
      return 0;
    }
    // The view is made a std::string so that it can be joined with the literals. "voqsim mkimg"
    // gives "voqsim: unknown command 'mkimg'", then the usage text and status 2.
    return UsageError("unknown command '" + std::string(args[0]) + "'");
  } catch (const voq::sim::TUsageError& error) {
    // Handlers are tried in order, so this narrower one stands before std::exception; only errors
    // in the command line bring up the long usage text.
    return UsageError(error.what());
  } catch (const std::exception& failure) {
    // The command line was understood, so the reason stands alone, without the usage text that
    // would push it out of sight.
    std::fprintf(stderr, "voqsim: %s\n", failure.what());
  }
  // Reached only from the std::exception handler, as every other path has returned by now.
  return 1;
}
