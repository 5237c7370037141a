#include "frontend/DumpProgress.h"

#include <algorithm>

#include "player/FilesystemLayout.h"

namespace voq {

namespace {

using std::chrono::nanoseconds;

// The pages of the pass done, as a share of 0 to 1.
double Share(const TDumpTally& tally) {
  if (tally.PassPages == 0) return 1.0;
  return std::min(1.0, static_cast<double>(tally.PassPagesDone) / static_cast<double>(tally.PassPages));
}

// "512 KB/s" and "9:41 left" once there is something to tell them by.
std::string SpeedText(const TDumpTally& tally, nanoseconds elapsed) {
  if (tally.PassPagesDone == 0 || elapsed <= nanoseconds::zero()) return "-- KB/s";
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double kilobytes = static_cast<double>(tally.PassPagesDone) * FlashPageSize / 1024.0;
  return std::to_string(static_cast<std::int64_t>(kilobytes / seconds)) + " KB/s";
}

std::string LeftText(const TDumpTally& tally, nanoseconds elapsed) {
  if (tally.PassPagesDone == 0) return "--:-- left";
  const std::uint32_t left = tally.PassPages > tally.PassPagesDone ? tally.PassPages - tally.PassPagesDone : 0;
  const double seconds = std::chrono::duration<double>(elapsed).count() * left / tally.PassPagesDone;
  return DurationText(std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(seconds))) + " left";
}

// "Pass 1 of 2: reading", "Pass 2 of 2: verifying", "Retrying".
std::string PassTitle(const TDumpTally& tally) {
  const std::string of = " of " + std::to_string(tally.Passes) + ": ";
  switch (tally.Pass) {
    case TDumpPass::Reading:
      return "Pass 1" + of + "reading";
    case TDumpPass::Verifying:
      return "Pass 2" + of + "verifying";
    case TDumpPass::Retrying:
      return "Retrying";
    case TDumpPass::BlockZero:
      break;
  }
  return "Reading block 0";
}

}  // namespace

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
  const int cells = static_cast<int>(Share(tally) * DumpBarWidth);
  return PassTitle(tally) + " |" + std::string(static_cast<std::size_t>(cells), '=') +
         std::string(static_cast<std::size_t>(DumpBarWidth - cells), ' ') + "| " +
         std::to_string(tally.PassPagesDone) + "/" + std::to_string(tally.PassPages) + " pages  " +
         SpeedText(tally, elapsed) + "  " + LeftText(tally, elapsed);
}

std::string TDumpProgress::LineText(const TDumpTally& tally, nanoseconds elapsed) {
  return PassTitle(tally) + ": " + std::to_string(tally.PassPagesDone) + " of " + std::to_string(tally.PassPages) +
         " pages (" + std::to_string(static_cast<int>(Share(tally) * 100)) + "%), " + SpeedText(tally, elapsed) +
         ", " + LeftText(tally, elapsed);
}

void TDumpProgress::Show(const TDumpTally& tally) {
  // Until block 0 is read, the dump does not know how far it has to go; a
  // pass with nothing to do is not shown.
  if (!tally.Planned || tally.PassPages == 0) return;
  const nanoseconds now = Clock.Monotonic();
  if (tally.Pass != Shown) {
    Finish();
    // The first pass shown began with the run.
    PassStart = Shown ? now : Start;
    Shown = tally.Pass;
    LinesWritten = 0;
  }
  const nanoseconds elapsed = now - PassStart;
  const bool done = tally.PassPagesDone >= tally.PassPages;
  if (!Console.IsTerminal()) {
    const int tenths = static_cast<int>(Share(tally) * 10);
    if (tally.PassPagesDone == 0 || tenths <= LinesWritten) return;
    LinesWritten = tenths;
    Console.WriteLine(LineText(tally, elapsed));
    return;
  }
  if (Drawn && !done && now - LastDrawn < DumpRedrawInterval) return;
  std::string line = BarText(tally, elapsed);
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
  Drawn = false;
  DrawnLength = 0;
}

}  // namespace voq
