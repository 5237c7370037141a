#pragma once
// The size of a flash page, which the link transfers and the filesystem
// layout counts in.

#include <cstdint>

namespace voq {

// A flash page: 528 bytes, read from its first byte, programmed whole.
inline constexpr std::int32_t FlashPageSize = 528;

}  // namespace voq
