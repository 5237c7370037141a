/*
 * Runs a dump for the commands that make one and reports on it in lines and JSON. Constructing a
 * session installs the stop signals' handlers, opens the image and says which image it is. Run
 * then hands the dump an observer that draws progress, polls the flag set by the handlers and
 * passes on verified songs. When it ends, the former signal handling returns and the bar's line is
 * closed. The reporting methods read the dump's tally and image, so they also serve after a run
 * that threw, except those that need an outcome's details.
 */
#include "frontend/DumpSession.h"

#include <cmath>
#include <csignal>
#include <string>
#include <system_error>
#include <vector>

#include "frontend/PageStateNames.h"
#include "image/FlashImage.h"
#include "link/DeviceLink.h"
#include "player/PlayerChips.h"

namespace voq {

namespace {

// The failed pages named one by one, the rest counted.
constexpr std::size_t NamedFailures = 20;

constexpr std::array<int, 3> StopSignals = {SIGINT, SIGTERM, SIGHUP};
// Shared between the handler and Asked. A handler may interrupt the program at any point, so it
// only stores to this type, which the standard allows it to do.
volatile std::sig_atomic_t StopAsked = 0;

extern "C" void AskToStop(int) { StopAsked = 1; }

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

// Gathers the chip numbers into a set, the form that ChipListText takes; repeated numbers merge.
std::string ChipsText(const std::vector<std::uint8_t>& places) {
  TChipSet chips;
  for (const std::uint8_t chip : places) chips.set(chip);
  return ChipListText(chips);
}

}  // namespace

TStopOnSignal::TStopOnSignal() noexcept {
  // The flag outlives each object, so a stop asked of an earlier dump would otherwise end this one
  // at once.
  StopAsked = 0;
  for (std::size_t i = 0; i < StopSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_handler = AskToStop;
    sigemptyset(&action.sa_mask);
    ::sigaction(StopSignals[i], nullptr, &Saved[i]);
    // The former action is saved first and then consulted: under nohup, for instance, SIGHUP is
    // ignored and has to remain so, or closing the terminal would stop the dump.
    if (Saved[i].sa_handler != SIG_IGN) ::sigaction(StopSignals[i], &action, nullptr);
  }
}

// Puts back each saved action by the same index it was saved under; for a signal left ignored this
// changes nothing.
TStopOnSignal::~TStopOnSignal() {
  for (std::size_t i = 0; i < StopSignals.size(); ++i) ::sigaction(StopSignals[i], &Saved[i], nullptr);
}

bool TStopOnSignal::Asked() const noexcept { return StopAsked != 0; }

std::string_view DumpEndKey(TDumpEnd end) {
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
      // Leaves the switch for the return below it, which gives the function a value on every path
      // while the switch still names each end.
      break;
  }
  return "interrupted";
}

// The order of the members matters here: Stop is engaged by its default initialiser before
// FlashDump is built, and FlashDump must exist before Open is called on it. The progress clock
// starts last, so the time spent opening the image is not counted.
TDumpSession::TDumpSession(TConsole& console, TVoqLink& link, std::string_view imagePath,
                           const TDumpOptions& options)
    : Console(console), Options(options), FlashDump(link, std::string(imagePath), options),
      WasResumed(FlashDump.Open()), Progress(console, link.LinkClock()) {
  Console.WriteLine((WasResumed ? "Completing the image '" : "Dumping the player into '") + Image().Path() + "' ...");
}

// Good for one call per session: Stop is emptied at the end, and the observer's StopRequested
// dereferences it.
TDumpOutcome TDumpSession::Run(const std::function<void(std::int32_t slot)>& songVerified) {
  bool planned = false;
  TDumpObserver observer{.Progress =
                             [&](const TDumpTally& tally) {
                               // What the image lost is said before it is read again.
                               if (tally.Planned && !planned) SayDamagedPages(Console, tally);
                               planned = tally.Planned;
                               Progress.Show(tally);
                             },
                         .StopRequested = [&] { return Stop->Asked(); }};
  if (songVerified) {
    // The dump shows its progress again as soon as the song is told.
    observer.SongVerified = [&](std::int32_t slot) {
      // Closes the bar's line first, or the callback's output would be appended to the bar.
      Progress.Finish();
      songVerified(slot);
    };
  }
  try {
    TDumpOutcome outcome = FlashDump.Run(observer);
    // Done before anything is written, so that from here a signal acts as it did before the
    // session.
    Stop.reset();
    Progress.Finish();
    return outcome;
  } catch (const std::system_error&) {
    Stop.reset();
    Progress.Finish();
    throw;
  }
}

std::string TDumpSession::HeldText() const {
  const TDumpTally& tally = Tally();
  // The dump's totals are not known before planning, so the count is taken from the image itself.
  if (!tally.Planned) {
    return "'" + Image().Path() + "' holds " + std::to_string(Image().Count(TPageState::Verified)) + " pages verified";
  }
  return std::to_string(tally.PagesVerified) + " of " + std::to_string(tally.PagesInDump) + " pages are verified, " +
         std::to_string(tally.PagesReadOnce) + " read once, in '" + Image().Path() + "'";
}

// Notes about what was read go to the console, and whatever leaves the image short goes to errors.
void TDumpSession::SayEnd(const TDumpOutcome& outcome, TConsole& errors, std::string_view command) const {
  const TDumpTally& tally = Tally();
  if (!tally.NewChips.empty()) {
    const bool one = tally.NewChips.size() == 1;
    Console.WriteLine("The player's " + ChipsText(tally.NewChips) +
                      " answered this time and not when the image was begun: " + (one ? "its" : "their") +
                      " blocks were read");
  }
  if (!tally.SilentChips.empty()) {
    const bool one = tally.SilentChips.size() == 1;
    errors.WriteLine("voqcmdline: the player's " + ChipsText(tally.SilentChips) + " did not answer this time: " +
                     (one ? "its" : "their") + " pages were not read");
  }
  if (tally.WholeFlash) {
    Console.WriteLine(tally.TableReason.empty()
                          ? "The block table could not be read: every block of the chips that answer was read"
                          : "The block table makes no sense (" + tally.TableReason +
                                "): every block of the chips that answer was read");
  }
  // Stops at the end of the list or at the limit, whichever comes first. With 23 failed pages, 20
  // are named and the line after the loop counts the other 3.
  for (std::size_t i = 0; i < outcome.PagesNotRead.size() && i < NamedFailures; ++i) {
    const std::uint32_t linear = outcome.PagesNotRead[i];
    errors.WriteLine("voqcmdline: " + DumpPageName(linear) + " did not come: " + FailureText(Image().State(linear)));
  }
  if (outcome.PagesNotRead.size() > NamedFailures) {
    errors.WriteLine("voqcmdline: ... and " + std::to_string(outcome.PagesNotRead.size() - NamedFailures) +
                     " more pages did not come");
  }
  if (outcome.End == TDumpEnd::ReadOnce) {
    errors.WriteLine("voqcmdline: " + std::to_string(tally.PagesReadOnce) +
                     " pages are read once only, not verified: " +
                     (Options.SinglePass ? "a dump without --single-pass verifies them"
                                         : "their second reads did not come; run " + std::string(command) +
                                               " again to verify them"));
  }
}

std::string TDumpSession::PagesLine(const TDumpOutcome& outcome) {
  const TDumpTally& tally = Tally();
  return "Pages verified: " + std::to_string(tally.PagesVerified) + " of " + std::to_string(tally.PagesInDump) +
         ", read once: " + std::to_string(tally.PagesReadOnce) +
         ", failed: " + std::to_string(outcome.PagesNotRead.size()) +
         "; bytes read: " + std::to_string(std::uint64_t{tally.PageReads} * FlashPageSize) + " in " +
         DurationText(Progress.Elapsed());
}

// Values not known yet are written as null rather than zero: the totals before planning, the
// reason when there is none, and end as the caller passes it. The keys are present in each case,
// so a reader need not test for them.
void TDumpSession::FillJson(TJson& json, const TDumpOutcome& outcome, const TJson& end) {
  const TDumpTally& tally = Tally();
  const TFlashImage& image = Image();
  json["image"] = image.Path();
  json["resumed"] = WasResumed;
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
  // Gives each state in the table a count, including those with no pages.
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
  // Rounded to milliseconds: 1.23456 seconds become 1235 / 1000 = 1.235.
  json["seconds"] = std::round(std::chrono::duration<double>(Progress.Elapsed()).count() * 1000.0) / 1000.0;
}

}  // namespace voq
