#pragma once
// Song numbers as the command line gives them.

#include <cstdint>
#include <optional>
#include <string_view>

#include "player/FilesystemLayout.h"

namespace voq {

// Song numbers are the slots: 0 to SlotCount - 1.
inline constexpr std::int32_t SongNumberLimit = SlotCount;

// Converts a song number: leading blanks, an optional sign, then decimal
// digits or a hexadecimal number after "$", "x", "X", "0x" or "0X", running
// to the end of the text; decimal within the signed 32-bit range, hexadecimal
// within 32 bits (the top bit set reads as a negative number).
std::optional<std::int32_t> TextToInteger(std::string_view text);

}  // namespace voq
