/*
 * Turns damage stretches into display text: overlapping or touching ones are merged first, then
 * each is written in whole minutes and seconds.
 */
#include "mp3/DamageText.h"

#include <cmath>
#include <vector>

namespace voq {

std::string MinutesSeconds(double seconds) {
  // Negative times count as 0.
  const auto whole = static_cast<long>(std::floor(std::max(seconds, 0.0)));
  const long rest = whole % 60;
  return std::to_string(whole / 60) + ":" + (rest < 10 ? "0" : "") + std::to_string(rest);
}

std::string DamageText(std::span<const TMp3Stretch> stretches) {
  std::vector<TMp3Stretch> joined;
  for (const TMp3Stretch& stretch : stretches) {
    // Compares with the last joined stretch only, so the stretches must come ordered by Start:
    // 3.0-3.5 and 3.5-6.0 become 3.0-6.0, told as 0:03-0:06.
    if (!joined.empty() && stretch.Start <= joined.back().End) {
      joined.back().End = std::max(joined.back().End, stretch.End);
    } else {
      joined.push_back(stretch);
    }
  }
  std::string text;
  std::string last;
  for (const TMp3Stretch& stretch : joined) {
    std::string told = MinutesSeconds(stretch.Start);
    if (stretch.End - stretch.Start > 1.0) told += "-" + MinutesSeconds(stretch.End);
    if (told == last) continue;  // two stretches within the same second
    text += (text.empty() ? "damaged at " : ", ") + told;
    last = told;
  }
  return text;
}

}  // namespace voq
