/*
 * Carries one dump from the connection to an exit status. A player that does not answer is
 * reported before a session is made, so no image is opened for it. After the run the JSON is
 * filled first; then the way it ended picks an exception, a single line on errors, or the closing
 * lines with a summary.
 */
#include "frontend/DumpCommand.h"

#include <stdexcept>
#include <string>
#include <system_error>

#include "frontend/CommandLine.h"
#include "frontend/DumpSession.h"
#include "frontend/NoPlayerReport.h"
#include "player/PlayerConnection.h"

namespace voq {

namespace {

// How far the image has come, and what to do with it: run dump again; the
// songs it holds verified a backup from it copies now.
std::string HeldText(const TDumpSession& session) {
  std::string text = session.HeldText() + ": run dump again to continue";
  const TDumpTally& tally = session.Tally();
  // Before the plan is made, or with no songs listed, there is no song count to give, so the page
  // figures stand alone.
  if (!tally.Planned || tally.SongsListed == 0) return text;
  text += "; songs verified in it: " + std::to_string(tally.SongsVerified) + " of " +
          std::to_string(tally.SongsListed);
  if (tally.SongsVerified > 0) {
    text += ", which voqcmdline --image '" + session.Image().Path() + "' backup DIR copies now";
  }
  return text;
}

}  // namespace

int RunDumpCommand(TConsole& console, TConsole& errors, TVoqLink& link, std::string_view imagePath,
                   const TDumpOptions& options, TJson* json) {
  if (!ConnectToPlayer(link)) return ReportNoPlayer(errors);
  TDumpSession session(console, link, imagePath, options);
  TDumpOutcome outcome;
  try {
    outcome = session.Run();
  } catch (const std::system_error& failure) {
    // Run threw, so outcome still has its initial value; the figures come from the session's
    // tally, and the null end marks a dump that a failure cut short.
    if (json) session.FillJson(*json, outcome, nullptr);
    throw std::runtime_error("The dump stopped: " + std::string(failure.what()) + "; " + HeldText(session));
  }
  // Has to come before the switch, because the PlayerLost case leaves by throwing.
  if (json) session.FillJson(*json, outcome, DumpEndKey(outcome.End));
  switch (outcome.End) {
    case TDumpEnd::PlayerLost:
      throw std::runtime_error("The dump stopped: " + outcome.Lost + "; " + HeldText(session));
    case TDumpEnd::Interrupted:
      errors.WriteLine("Dump interrupted: " + HeldText(session));
      return StatusFailure;
    default:
      break;
  }
  session.SayEnd(outcome, errors, "dump");
  std::string summary = session.PagesLine(outcome);
  if (!outcome.PagesNotRead.empty()) summary += "; run dump again to read the pages that failed";
  console.WriteLine(summary);
  return outcome.End == TDumpEnd::Complete ? StatusSuccess : StatusFailure;
}

}  // namespace voq
