#include "frontend/DumpCommand.h"

#include <chrono>
#include <cmath>

#include <signal.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "frontend/CommandLine.h"
#include "frontend/DumpProgress.h"
#include "frontend/NoPlayerReport.h"
#include "frontend/PageStateNames.h"
#include "image/FlashImage.h"
#include "link/DeviceLink.h"
#include "player/PlayerChips.h"
#include "player/PlayerConnection.h"
#include "rescue/FlashDump.h"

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

// How far the image has come: of the pages of the dump once they are known
// (block 0 read), else as the image holds them; then the songs it holds
// verified, which a backup from it copies now.
std::string HeldText(const TDumpTally& tally, const TFlashImage& image) {
  if (!tally.Planned) {
    return "'" + image.Path() + "' holds " + std::to_string(image.Count(TPageState::Verified)) +
           " pages verified: run dump again to continue";
  }
  std::string text = std::to_string(tally.PagesVerified) + " of " + std::to_string(tally.PagesInDump) +
                     " pages are verified, " + std::to_string(tally.PagesReadOnce) + " read once, in '" +
                     image.Path() + "': run dump again to continue";
  if (tally.SongsListed == 0) return text;
  text += "; songs verified in it: " + std::to_string(tally.SongsVerified) + " of " +
          std::to_string(tally.SongsListed);
  if (tally.SongsVerified > 0) text += ", which voqcmdline --image '" + image.Path() + "' backup DIR copies now";
  return text;
}

std::string FailureText(TPageState state) {
  return state == TPageState::Unsettled ? "its reads never agreed; the likeliest bytes are kept"
                                        : "the chip did not get ready";
}

void SayDamagedPages(TConsole& console, const TDumpTally& tally) {
  if (tally.DamagedPages == 1) {
    console.WriteLine("1 page of the image no longer matches its checksum: it is read again");
  } else if (tally.DamagedPages > 1) {
    console.WriteLine(std::to_string(tally.DamagedPages) +
                      " pages of the image no longer match their checksums: they are read again");
  }
}

std::string ChipsText(const std::vector<std::uint8_t>& places) {
  TChipSet chips;
  for (const std::uint8_t chip : places) chips.set(chip);
  return ChipListText(chips);
}

std::string_view EndName(TDumpEnd end) {
  switch (end) {
    case TDumpEnd::Complete:
      return "complete";
    case TDumpEnd::ReadOnce:
      return "read_once";
    case TDumpEnd::PagesFailed:
      return "pages_failed";
    case TDumpEnd::PlayerLost:
      return "player_lost";
    case TDumpEnd::Interrupted:
      break;
  }
  return "interrupted";
}

// What the dump did, as its lines say it: end is null when a failure of the
// disk stopped it.
void FillDumpJson(TJson& json, const TFlashImage& image, bool resumed, const TDumpTally& tally,
                  const TDumpOutcome& outcome, const TJson& end, double seconds) {
  json["image"] = image.Path();
  json["resumed"] = resumed;
  json["end"] = end;
  json["planned"] = tally.Planned;
  json["pages_in_dump"] = tally.Planned ? TJson(tally.PagesInDump) : TJson(nullptr);
  json["pages_verified"] = tally.PagesVerified;
  json["pages_read_once"] = tally.PagesReadOnce;
  json["pages_damaged_in_image"] = tally.DamagedPages;
  json["stage"] = DumpStageKey(tally.Stage);
  json["songs_listed"] = tally.Planned ? TJson(tally.SongsListed) : TJson(nullptr);
  json["songs_verified"] = tally.SongsVerified;
  TJson& states = json["image_pages"] = TJson::object();
  for (const TPageStateName& state : PageStateNames) states[state.Key] = image.Count(state.State);
  TJson& notRead = json["pages_not_read"] = TJson::array();
  for (const std::uint32_t linear : outcome.PagesNotRead) {
    notRead.push_back(
        {{"page", linear}, {"text", DumpPageName(linear)}, {"state", NameOf(image.State(linear)).Key}});
  }
  json["whole_flash"] = tally.WholeFlash;
  json["table_reason"] = tally.TableReason.empty() ? TJson(nullptr) : TJson(tally.TableReason);
  json["new_chips"] = tally.NewChips;
  json["silent_chips"] = tally.SilentChips;
  json["bytes_read"] = std::uint64_t{tally.PageReads} * FlashPageSize;
  json["seconds"] = std::round(seconds * 1000.0) / 1000.0;
}

}  // namespace

int RunDumpCommand(TConsole& console, TConsole& errors, TVoqLink& link, std::string_view imagePath,
                   const TDumpOptions& options, TJson* json) {
  if (!ConnectToPlayer(link)) return ReportNoPlayer(errors);
  // From here Ctrl-C stops the dump between pages; a new image is made
  // whole before the first such stop.
  const TStopOnSignal stop;
  TFlashDump dump(link, std::string(imagePath), options);
  const bool resumed = dump.Open();
  const TFlashImage& image = dump.Image();
  console.WriteLine((resumed ? "Completing the image '" : "Dumping the player into '") + image.Path() + "' ...");

  TDumpProgress progress(console, link.LinkClock());
  TDumpOutcome outcome;
  const auto report = [&](const TJson& end) {
    if (json) {
      FillDumpJson(*json, image, resumed, dump.Tally(), outcome, end,
                   std::chrono::duration<double>(progress.Elapsed()).count());
    }
  };
  try {
    bool planned = false;
    outcome = dump.Run({.Progress =
                            [&](const TDumpTally& tally) {
                              // What the image lost is said before it is read again.
                              if (tally.Planned && !planned) SayDamagedPages(console, tally);
                              planned = tally.Planned;
                              progress.Show(tally);
                            },
                        .StopRequested = [&] { return stop.Asked(); }});
  } catch (const std::system_error& failure) {
    progress.Finish();
    report(nullptr);
    throw std::runtime_error("The dump stopped: " + std::string(failure.what()) + "; " +
                             HeldText(dump.Tally(), image));
  }
  progress.Finish();
  const TDumpTally& tally = dump.Tally();
  report(EndName(outcome.End));
  switch (outcome.End) {
    case TDumpEnd::PlayerLost:
      throw std::runtime_error("The dump stopped: " + outcome.Lost + "; " + HeldText(tally, image));
    case TDumpEnd::Interrupted:
      errors.WriteLine("Dump interrupted: " + HeldText(tally, image));
      return StatusFailure;
    default:
      break;
  }
  if (!tally.NewChips.empty()) {
    const bool one = tally.NewChips.size() == 1;
    console.WriteLine("The player's " + ChipsText(tally.NewChips) +
                      " answered this time and not when the image was begun: " + (one ? "its" : "their") +
                      " blocks were read");
  }
  if (!tally.SilentChips.empty()) {
    const bool one = tally.SilentChips.size() == 1;
    errors.WriteLine("voqcmdline: the player's " + ChipsText(tally.SilentChips) + " did not answer this time: " +
                     (one ? "its" : "their") + " pages were not read");
  }
  if (tally.WholeFlash) {
    console.WriteLine(tally.TableReason.empty()
                          ? "The block table could not be read: every block of the chips that answer was read"
                          : "The block table makes no sense (" + tally.TableReason +
                                "): every block of the chips that answer was read");
  }
  for (std::size_t i = 0; i < outcome.PagesNotRead.size() && i < NamedFailures; ++i) {
    const std::uint32_t linear = outcome.PagesNotRead[i];
    errors.WriteLine("voqcmdline: " + DumpPageName(linear) + " did not come: " + FailureText(image.State(linear)));
  }
  if (outcome.PagesNotRead.size() > NamedFailures) {
    errors.WriteLine("voqcmdline: ... and " + std::to_string(outcome.PagesNotRead.size() - NamedFailures) +
                     " more pages did not come");
  }
  if (outcome.End == TDumpEnd::ReadOnce) {
    errors.WriteLine("voqcmdline: " + std::to_string(tally.PagesReadOnce) + " pages are read once only, not verified: " +
                     (options.SinglePass ? "a dump without --single-pass verifies them"
                                         : "their second reads did not come; run dump again to verify them"));
  }
  std::string summary = "Pages verified: " + std::to_string(tally.PagesVerified) + " of " +
                        std::to_string(tally.PagesInDump) + ", read once: " + std::to_string(tally.PagesReadOnce) +
                        ", failed: " + std::to_string(outcome.PagesNotRead.size()) +
                        "; bytes read: " + std::to_string(std::uint64_t{tally.PageReads} * FlashPageSize) + " in " +
                        DurationText(progress.Elapsed());
  if (!outcome.PagesNotRead.empty()) summary += "; run dump again to read the pages that failed";
  console.WriteLine(summary);
  return outcome.End == TDumpEnd::Complete ? StatusSuccess : StatusFailure;
}

}  // namespace voq
