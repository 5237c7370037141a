#pragma once
// The progress bar of a copy: "Downloading file: " and a bar of
// ProgressBarWidth cells between two "|", filled with "=" as the copy goes
// on, then replaced by "Completed". Every piece is written, and so flushed,
// on its own, so that the bar grows while the copy runs.

#include <cstdint>

#include "frontend/Console.h"

namespace voq {

inline constexpr int ProgressBarWidth = 40;  // cells

class TProgressBar {
 public:
  explicit TProgressBar(TConsole& console) noexcept : Console(console) {}

  // Writes the label and the empty bar, and moves the cursor back onto its
  // first cell.
  void Start();
  // Fills the cells up to the share of size that is no longer remaining
  // (remaining runs from size down to 0):
  // the integer part of (1 - remaining / size) * ProgressBarWidth, in double
  // precision; one write per cell. A bar never shrinks; a size of 0 fills
  // nothing.
  void Advance(std::int32_t remaining, std::int32_t size);
  // Writes the closing "|", then blanks the bar and writes "Completed" in its
  // place, and ends the line.
  void Finish();
  // Ends the line of a bar that will not be finished, where it stands.
  void Abandon();

  int Cells() const noexcept { return FilledCells; }

 private:
  TConsole& Console;
  int FilledCells = 0;
};

}  // namespace voq
