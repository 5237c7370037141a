#include "frontend/ProgressBar.h"

#include <string>

namespace voq {

namespace {

constexpr std::string_view Edge = "|";
constexpr std::string_view Cell = "=";

// The bar with both edges.
constexpr std::size_t BarLength = ProgressBarWidth + 2 * Edge.size();

}  // namespace

void TProgressBar::Start() {
  if (!Style.Label.empty()) Console.Write(Style.Label);
  if (!Style.Drawn) return;
  Console.Write(std::string(Edge) + std::string(ProgressBarWidth, ' ') + std::string(Edge));
  // Back over the cells and the closing edge.
  Console.Write(std::string(ProgressBarWidth + Edge.size(), '\b'));
}

void TProgressBar::Advance(std::int32_t remaining, std::int32_t size) {
  if (size <= 0) return;
  const auto target =
      static_cast<int>((1.0 - static_cast<double>(remaining) / static_cast<double>(size)) * ProgressBarWidth);
  for (; FilledCells < target; ++FilledCells) {
    if (Style.Drawn) Console.Write(Cell);
  }
}

void TProgressBar::Finish(std::string_view done) {
  if (!Style.Drawn) {
    Console.WriteLine(done);
    return;
  }
  Console.Write(Edge);
  const std::string back(BarLength, '\b');
  Console.WriteLine(back + std::string(BarLength, ' ') + back + std::string(done));
}

void TProgressBar::Abandon() { Console.WriteLine(""); }

}  // namespace voq
