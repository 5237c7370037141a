#include "frontend/ProgressBar.h"

#include <string>

namespace voq {

namespace {

constexpr std::string_view Label = "Downloading file: ";
constexpr std::string_view Edge = "|";
constexpr std::string_view Cell = "=";
constexpr std::string_view Done = "Completed";

// The bar with both edges.
constexpr std::size_t BarLength = ProgressBarWidth + 2 * Edge.size();

}  // namespace

void TProgressBar::Start() {
  Console.Write(Label);
  Console.Write(std::string(Edge) + std::string(ProgressBarWidth, ' ') + std::string(Edge));
  // Back over the cells and the closing edge.
  Console.Write(std::string(ProgressBarWidth + Edge.size(), '\b'));
}

void TProgressBar::Advance(std::int32_t remaining, std::int32_t size) {
  if (size <= 0) return;
  const auto target =
      static_cast<int>((1.0 - static_cast<double>(remaining) / static_cast<double>(size)) * ProgressBarWidth);
  for (; FilledCells < target; ++FilledCells) Console.Write(Cell);
}

void TProgressBar::Finish() {
  Console.Write(Edge);
  const std::string back(BarLength, '\b');
  Console.WriteLine(back + std::string(BarLength, ' ') + back + std::string(Done));
}

void TProgressBar::Abandon() { Console.WriteLine(""); }

}  // namespace voq
