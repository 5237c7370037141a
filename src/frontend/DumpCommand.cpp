#include "frontend/DumpCommand.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "frontend/CommandLine.h"
#include "frontend/DumpProgress.h"
#include "frontend/NoPlayerReport.h"
#include "image/FlashImage.h"
#include "link/DeviceLink.h"
#include "player/FlashDump.h"
#include "player/PlayerConnection.h"

namespace voq {

namespace {

// The failed pages named one by one, the rest counted.
constexpr std::size_t NamedFailures = 20;

constexpr std::array<int, 3> StopSignals = {SIGINT, SIGTERM, SIGHUP};
volatile std::sig_atomic_t StopAsked = 0;

extern "C" void AskToStop(int) { StopAsked = 1; }

// While it lives, the stop signals ask the dump to stop after the page
// under way instead of ending the program; signals that were ignored stay
// ignored.
class TStopOnSignal {
 public:
  TStopOnSignal() noexcept {
    StopAsked = 0;
    for (std::size_t i = 0; i < StopSignals.size(); ++i) {
      struct sigaction action {};
      action.sa_handler = AskToStop;
      sigemptyset(&action.sa_mask);
      ::sigaction(StopSignals[i], nullptr, &Saved[i]);
      if (Saved[i].sa_handler != SIG_IGN) ::sigaction(StopSignals[i], &action, nullptr);
    }
  }
  ~TStopOnSignal() {
    for (std::size_t i = 0; i < StopSignals.size(); ++i) ::sigaction(StopSignals[i], &Saved[i], nullptr);
  }
  TStopOnSignal(const TStopOnSignal&) = delete;
  TStopOnSignal& operator=(const TStopOnSignal&) = delete;

  bool Asked() const noexcept { return StopAsked != 0; }

 private:
  std::array<struct sigaction, StopSignals.size()> Saved{};
};

// The image to dump into: a new one, or the one at path when it is an image
// of this player.
TFlashImage OpenImage(const std::string& path, const TPlayerIdentity& identity, bool& resumed) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "cannot look at '" + path + "'");
    resumed = false;
    try {
      return TFlashImage::Create(path, identity);
    } catch (const std::system_error& failure) {
      // No folder there, no right to write in it, an empty name, a full
      // disk: nothing was made.
      throw TImageError("cannot create the image '" + path + "': " + failure.code().message());
    }
  }
  // A file that cannot be read is for the opening below to report.
  if (::access(path.c_str(), R_OK) == 0 && !StartsAsPlayerImage(path)) {
    throw TImageError("'" + path + "' exists and is no player image: it is left as it was");
  }
  TFlashImage image = TFlashImage::Open(path, TFlashImage::TAccess::Store);
  if (image.Identity() != identity) {
    throw TImageError("'" + path + "' is an image of another player (its status or its chips' identifications " +
                      "differ): it is left as it was; dump this player into another file");
  }
  resumed = true;
  return image;
}

// How far the image has come: of the pages of the dump once they are known
// (block 0 read), else as the image holds them.
std::string GoodText(const TDumpTally& tally, const TFlashImage& image) {
  if (!tally.Planned) {
    return "'" + image.Path() + "' holds " + std::to_string(image.Count(TPageState::Verified) + image.Count(TPageState::ReadOnce)) + " pages read good";
  }
  return std::to_string(tally.PagesGood) + " of " + std::to_string(tally.PagesInDump) + " pages are good in '" +
         image.Path() + "'";
}

std::string FailureText(TPageState state) {
  return state == TPageState::Unsettled ? "its reads never agreed; the likeliest bytes are kept"
                                        : "the chip did not get ready";
}

}  // namespace

int RunDumpCommand(TConsole& console, TConsole& errors, TVoqLink& link, std::string_view imagePath) {
  if (!ConnectToPlayer(link)) return ReportNoPlayer(errors);
  const std::string path(imagePath);
  const TPlayerIdentity identity = IdentifyPlayer(link);
  // From here Ctrl-C stops the dump between pages; a new image is made
  // whole before the first such stop.
  const TStopOnSignal stop;
  bool resumed = false;
  TFlashImage image = OpenImage(path, identity, resumed);
  console.WriteLine((resumed ? "Completing the image '" : "Dumping the player into '") + path + "' ...");

  TFlashDump dump(link, image);
  TDumpProgress progress(console, link.LinkClock());
  TDumpOutcome outcome;
  try {
    outcome = dump.Run({.Progress = [&](const TDumpTally& tally) { progress.Show(tally); },
                        .StopRequested = [&] { return stop.Asked(); }});
  } catch (const std::system_error& failure) {
    progress.Finish();
    throw std::runtime_error("The dump stopped: " + std::string(failure.what()) + "; " +
                             GoodText(dump.Tally(), image) + ": run dump again to continue");
  }
  progress.Finish();
  const TDumpTally& tally = dump.Tally();
  switch (outcome.End) {
    case TDumpEnd::PlayerLost:
      throw std::runtime_error("The dump stopped: " + outcome.Lost + "; " + GoodText(tally, image) +
                               ": run dump again to continue");
    case TDumpEnd::Interrupted:
      errors.WriteLine("Dump interrupted: " + GoodText(tally, image) + ": run dump again to continue");
      return StatusFailure;
    case TDumpEnd::Complete:
    case TDumpEnd::PagesFailed:
      break;
  }
  if (tally.WholeFlash) {
    console.WriteLine(tally.TableReason.empty()
                          ? "The block table could not be read: every block of the chips that answer was read"
                          : "The block table makes no sense (" + tally.TableReason +
                                "): every block of the chips that answer was read");
  }
  for (std::size_t i = 0; i < outcome.PagesNotGood.size() && i < NamedFailures; ++i) {
    const std::uint32_t linear = outcome.PagesNotGood[i];
    errors.WriteLine("voqcmdline: " + DumpPageName(linear) + " did not come good: " + FailureText(image.State(linear)));
  }
  if (outcome.PagesNotGood.size() > NamedFailures) {
    errors.WriteLine("voqcmdline: ... and " + std::to_string(outcome.PagesNotGood.size() - NamedFailures) +
                     " more pages did not come good");
  }
  std::string summary = "Pages good: " + std::to_string(tally.PagesGood) + " of " + std::to_string(tally.PagesInDump) +
                        ", failed: " + std::to_string(outcome.PagesNotGood.size()) +
                        "; bytes read: " + std::to_string(std::uint64_t{tally.PagesRead} * FlashPageSize) + " in " +
                        DurationText(progress.Elapsed());
  if (!outcome.PagesNotGood.empty()) summary += "; run dump again to read the pages that failed";
  console.WriteLine(summary);
  return outcome.End == TDumpEnd::Complete ? StatusSuccess : StatusFailure;
}

}  // namespace voq
