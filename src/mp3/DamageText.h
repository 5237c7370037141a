#pragma once
// The words of a song's damage on its line: "damaged at M:SS", one time
// for each stretch ("M:SS-M:SS" when it lasts more than a second), joined
// with ", ".

#include <span>
#include <string>

#include "mp3/Mp3Check.h"

namespace voq {

// A time in a song as M:SS ("1:05"), its seconds cut down to whole ones.
std::string MinutesSeconds(double seconds);

// "damaged at 0:03, 1:20-1:24"; stretches that meet are told as one.
// Empty when there is no stretch.
std::string DamageText(std::span<const TMp3Stretch> stretches);

}  // namespace voq
