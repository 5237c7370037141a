#pragma once
// The progress of a dump, stage by stage (the songs, the free blocks, the
// retries): on a terminal one bar for each stage, named and redrawn in
// place, with the page reads done, the songs verified so far, the speed and
// the time left; into a file or a pipe a plain line at every tenth of each
// stage. Times come from the clock handed in, the link's.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frontend/Console.h"
#include "link/LinkClock.h"
#include "rescue/FlashDump.h"

namespace voq {

inline constexpr int DumpBarWidth = 30;  // cells
// The least time between two drawings of the bar on a terminal.
inline constexpr std::chrono::milliseconds DumpRedrawInterval{250};

// The key of a stage in the JSON document: "songs", "free_blocks".
std::string_view DumpStageKey(TDumpStage stage);

// A duration as a clock shows it: "M:SS", or "H:MM:SS" from an hour on.
std::string DurationText(std::chrono::nanoseconds duration);

class TDumpProgress {
 public:
  // The run's time starts now.
  TDumpProgress(TConsole& console, TLinkClock& clock);

  // Shows how far the dump has come, when the bar or the line is due.
  void Show(const TDumpTally& tally);
  // Ends the bar's line on a terminal; nothing elsewhere.
  void Finish();

  // The time since the start.
  std::chrono::nanoseconds Elapsed();

  // The text of the bar's line, or of a plain line, for a tally at a time
  // since the start of its stage.
  static std::string BarText(const TDumpTally& tally, std::chrono::nanoseconds elapsed);
  static std::string LineText(const TDumpTally& tally, std::chrono::nanoseconds elapsed);

 private:
  TConsole& Console;
  TLinkClock& Clock;
  std::chrono::nanoseconds Start;
  std::optional<TDumpStage> Shown;  // the stage drawn or said last
  std::chrono::nanoseconds StageStart{};
  std::chrono::nanoseconds LastDrawn{};
  bool Drawn = false;
  std::size_t DrawnLength = 0;
  int LinesWritten = 0;  // tenths of the stage said in plain lines
};

}  // namespace voq
