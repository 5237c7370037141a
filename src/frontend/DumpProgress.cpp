#include "frontend/DumpProgress.h"

#include <algorithm>

#include "player/FilesystemLayout.h"

namespace voq {

namespace {

using std::chrono::nanoseconds;

// The pages of the run's reads done and planned, as a share of 0 to 1.
double Share(const TDumpTally& tally) {
  if (tally.PagesToRead == 0) return 1.0;
  return std::min(1.0, static_cast<double>(tally.PagesRead) / static_cast<double>(tally.PagesToRead));
}

// "512 KB/s" and "9:41 left" once there is something to tell them by.
std::string SpeedText(const TDumpTally& tally, nanoseconds elapsed) {
  if (tally.PagesRead == 0 || elapsed <= nanoseconds::zero()) return "-- KB/s";
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double kilobytes = static_cast<double>(tally.PagesRead) * FlashPageSize / 1024.0;
  return std::to_string(static_cast<std::int64_t>(kilobytes / seconds)) + " KB/s";
}

std::string LeftText(const TDumpTally& tally, nanoseconds elapsed) {
  if (tally.PagesRead == 0) return "--:-- left";
  const std::uint32_t left = tally.PagesToRead > tally.PagesRead ? tally.PagesToRead - tally.PagesRead : 0;
  const double seconds = std::chrono::duration<double>(elapsed).count() * left / tally.PagesRead;
  return DurationText(std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(seconds))) + " left";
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
  return "|" + std::string(static_cast<std::size_t>(cells), '=') +
         std::string(static_cast<std::size_t>(DumpBarWidth - cells), ' ') + "| " + std::to_string(tally.PagesRead) +
         "/" + std::to_string(tally.PagesToRead) + " pages  " + SpeedText(tally, elapsed) + "  " +
         LeftText(tally, elapsed);
}

std::string TDumpProgress::LineText(const TDumpTally& tally, nanoseconds elapsed) {
  return "Read " + std::to_string(tally.PagesRead) + " of " + std::to_string(tally.PagesToRead) + " pages (" +
         std::to_string(static_cast<int>(Share(tally) * 100)) + "%), " + SpeedText(tally, elapsed) + ", " +
         LeftText(tally, elapsed);
}

void TDumpProgress::Show(const TDumpTally& tally) {
  // Until block 0 is read, the dump does not know how far it has to go.
  if (!tally.Planned) return;
  const nanoseconds now = Clock.Monotonic();
  const nanoseconds elapsed = now - Start;
  const bool done = tally.PagesRead >= tally.PagesToRead;
  if (!Console.IsTerminal()) {
    const int tenths = static_cast<int>(Share(tally) * 10);
    if (tally.PagesRead == 0 || tenths <= LinesWritten) return;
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
}

}  // namespace voq
