/*
 * Looks the rate up in a table by index, then multiplies by 1024: index 9 gives 128 * 1024 =
 * 131072.
 */
#include "player/BitRate.h"

#include <array>

namespace voq {

std::int32_t EntryBitRate(const TFileEntry& entry) noexcept {
  static constexpr std::array<std::int32_t, 16> kilobits = {0,   32,  40,  48,  56,  64,  80,  96,
                                                            112, 128, 160, 192, 224, 256, 320, 0};
  return kilobits[entry.MpegHeader[0] >> 4] << 10;
}

}  // namespace voq
