#pragma once
// The progress bar of a copy: a label ("Downloading file: " for get) and a
// bar of ProgressBarWidth cells between two "|", filled with "=" as the copy
// goes on, then replaced by a closing text ("Completed" for get). Every piece
// is written, and so flushed, on its own, so that the bar grows while the
// copy runs. A plain bar, for output that is no terminal, draws nothing: the
// label, then the closing text when the copy is done.

#include <cstdint>
#include <string_view>

#include "frontend/Console.h"

namespace voq {

inline constexpr int ProgressBarWidth = 40;  // cells

// How a bar shows itself.
struct TProgressBarStyle {
  std::string_view Label = "Downloading file: ";  // written first; may be empty
  bool Drawn = true;                              // false: a plain bar
};

class TProgressBar {
 public:
  explicit TProgressBar(TConsole& console, TProgressBarStyle style = {}) noexcept
      : Console(console), Style(style) {}

  // Writes the label and the empty bar, and moves the cursor back onto its
  // first cell.
  void Start();
  // Fills the cells up to the share of size that is no longer remaining
  // (remaining runs from size down to 0):
  // the integer part of (1 - remaining / size) * ProgressBarWidth, in double
  // precision; one write per cell. A bar never shrinks; a size of 0 fills
  // nothing.
  void Advance(std::int32_t remaining, std::int32_t size);
  // Writes the closing "|", then blanks the bar and writes done in its
  // place, and ends the line.
  void Finish(std::string_view done = "Completed");
  // Ends the line of a bar that will not be finished, where it stands.
  void Abandon();

  int Cells() const noexcept { return FilledCells; }

 private:
  TConsole& Console;
  TProgressBarStyle Style;
  int FilledCells = 0;
};

}  // namespace voq
