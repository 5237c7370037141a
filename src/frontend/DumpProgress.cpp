/*
 * Turns the dump's tally and the link's clock into progress text. Show is called with each new
 * tally and decides whether anything is due: a bar redrawn in place on a terminal, or a plain line
 * per tenth elsewhere. A change of stage closes the old bar and restarts the stage's time, from
 * which speed and time left are worked out. Finish may be called at any moment to free the line
 * for other output; the next Show then draws the bar afresh.
 */
#include "frontend/DumpProgress.h"

#include <algorithm>
#include <array>

#include "player/FilesystemLayout.h"

namespace voq {

namespace {

using std::chrono::nanoseconds;

// The reads of the stage done, as a share of 0 to 1.
double Share(const TDumpTally& tally) {
  // A stage without reads counts as complete, which also avoids dividing by zero; the cap below
  // keeps the bar within its width if more reads are done than were planned.
  if (tally.StageReads == 0) return 1.0;
  return std::min(1.0, static_cast<double>(tally.StageReadsDone) / static_cast<double>(tally.StageReads));
}

// "512 KB/s" and "9:41 left" once there is something to tell them by.
std::string SpeedText(const TDumpTally& tally, nanoseconds elapsed) {
  if (tally.StageReadsDone == 0 || elapsed <= nanoseconds::zero()) return "-- KB/s";
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double kilobytes = static_cast<double>(tally.StageReadsDone) * FlashPageSize / 1024.0;
  return std::to_string(static_cast<std::int64_t>(kilobytes / seconds)) + " KB/s";
}

// Assumes that the remaining reads go at the stage's average pace so far: 20 of 80 reads done in
// 10 seconds leave 60 reads, so 10 * 60 / 20 = 30 seconds, shown as "0:30 left".
std::string LeftText(const TDumpTally& tally, nanoseconds elapsed) {
  if (tally.StageReadsDone == 0) return "--:-- left";
  // The counts are unsigned, so the difference is taken only when it is positive; otherwise it
  // would wrap to a huge number.
  const std::uint32_t left = tally.StageReads > tally.StageReadsDone ? tally.StageReads - tally.StageReadsDone : 0;
  const double seconds = std::chrono::duration<double>(elapsed).count() * left / tally.StageReadsDone;
  return DurationText(std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(seconds))) + " left";
}

// Each stage's title in the lines and its key in the JSON document, by
// TDumpStage.
struct TStageName {
  std::string_view Title;
  std::string_view Key;
};
// Indexed by the numeric value of TDumpStage, so the rows must keep the order of its enumerators;
// at() throws for a stage beyond the last row.
constexpr std::array<TStageName, 7> StageNames = {{
    {"Block 0", "block_0"},
    {"Comparing", "comparing"},
    {"Songs", "songs"},
    {"Free blocks", "free_blocks"},
    {"Every block", "whole_flash"},
    {"Retrying", "retrying"},
    {"Done", "done"},
}};

std::string_view StageTitle(TDumpStage stage) { return StageNames.at(static_cast<std::size_t>(stage)).Title; }

// "3 of 15".
std::string SongsVerifiedText(const TDumpTally& tally) {
  return std::to_string(tally.SongsVerified) + " of " + std::to_string(tally.SongsListed);
}

}  // namespace

std::string_view DumpStageKey(TDumpStage stage) { return StageNames.at(static_cast<std::size_t>(stage)).Key; }

// Fractions of a second are cut off and a negative duration shows as 0:00. For example, 3725
// seconds give 1 hour, 3725 / 60 % 60 = 2 minutes and 5 seconds: "1:02:05".
std::string DurationText(nanoseconds duration) {
  const auto total = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(duration).count());
  const std::int64_t hours = total / 3600;
  const std::int64_t minutes = total / 60 % 60;
  const std::int64_t seconds = total % 60;
  const auto two = [](std::int64_t value) { return (value < 10 ? "0" : "") + std::to_string(value); };
  if (hours > 0) return std::to_string(hours) + ":" + two(minutes) + ":" + two(seconds);
  return std::to_string(minutes) + ":" + two(seconds);
}

TDumpProgress::TDumpProgress(TConsole& console, TLinkClock& clock)
    : Console(console), Clock(clock), Start(clock.Monotonic()) {}

nanoseconds TDumpProgress::Elapsed() { return Clock.Monotonic() - Start; }

std::string TDumpProgress::BarText(const TDumpTally& tally, nanoseconds elapsed) {
  // Rounded down, so the last cell fills only when the stage is done: 45 of 90 reads fill 15 of
  // the 30 cells, and 89 of 90 fill 29.
  const int cells = static_cast<int>(Share(tally) * DumpBarWidth);
  std::string text = std::string(StageTitle(tally.Stage)) + " |" + std::string(static_cast<std::size_t>(cells), '=') +
                     std::string(static_cast<std::size_t>(DumpBarWidth - cells), ' ') + "| " +
                     std::to_string(tally.StageReadsDone) + "/" + std::to_string(tally.StageReads) + " reads  ";
  if (tally.SongsListed > 0) text += SongsVerifiedText(tally) + " songs verified  ";
  return text + SpeedText(tally, elapsed) + "  " + LeftText(tally, elapsed);
}

std::string TDumpProgress::LineText(const TDumpTally& tally, nanoseconds elapsed) {
  std::string text = std::string(StageTitle(tally.Stage)) + ": " + std::to_string(tally.StageReadsDone) + " of " +
                     std::to_string(tally.StageReads) + " page reads (" +
                     std::to_string(static_cast<int>(Share(tally) * 100)) + "%), ";
  if (tally.SongsListed > 0) text += "songs verified: " + SongsVerifiedText(tally) + ", ";
  return text + SpeedText(tally, elapsed) + ", " + LeftText(tally, elapsed);
}

void TDumpProgress::Show(const TDumpTally& tally) {
  // Until block 0 is read, the dump does not know how far it has to go; a
  // stage with nothing to do is not shown.
  if (!tally.Planned || tally.StageReads == 0) return;
  const nanoseconds now = Clock.Monotonic();
  if (tally.Stage != Shown) {
    // Ends the previous stage's bar, so that it stays on screen and the new one starts on its own
    // line.
    Finish();
    // The first stage shown began with the run.
    StageStart = Shown ? now : Start;
    Shown = tally.Stage;
    LinesWritten = 0;
  }
  const nanoseconds elapsed = now - StageStart;
  const bool done = tally.StageReadsDone >= tally.StageReads;
  if (!Console.IsTerminal()) {
    // A line is due only when a higher tenth is reached. After the line for tenth 1, a jump to 25
    // of 80 reads (31%) gives tenth 3: one line is written and tenth 2 is passed over.
    const int tenths = static_cast<int>(Share(tally) * 10);
    if (tally.StageReadsDone == 0 || tenths <= LinesWritten) return;
    LinesWritten = tenths;
    Console.WriteLine(LineText(tally, elapsed));
    return;
  }
  // A finished stage ignores the interval, so its full bar is drawn even right after another
  // drawing.
  if (Drawn && !done && now - LastDrawn < DumpRedrawInterval) return;
  std::string line = BarText(tally, elapsed);
  // Taken before the padding, so that the blanks added below do not count as text to be covered
  // next time.
  const std::size_t length = line.size();
  // Blanks over what a longer line before left.
  if (length < DrawnLength) line.append(DrawnLength - length, ' ');
  Console.Write("\r" + line);
  Drawn = true;
  DrawnLength = length;
  LastDrawn = now;
}

void TDumpProgress::Finish() {
  if (Drawn) Console.WriteLine("");
  // With Drawn false the next Show does not wait for the redraw interval. The stage and its start
  // are kept, so its timing runs on.
  Drawn = false;
  DrawnLength = 0;
}

}  // namespace voq
