#pragma once
// The bit rate of a song entry.

#include <cstdint>

#include "player/FilesystemLayout.h"

namespace voq {

// The bit rate of the song (kbit/s times 1024) from the bit-rate index in the
// high nibble of the first MPEG header byte; free format and the forbidden
// index give 0.
std::int32_t EntryBitRate(const TFileEntry& entry) noexcept;

}  // namespace voq
