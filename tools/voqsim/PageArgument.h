#pragma once
// A flash page named on voqsim's command line as BLOCK:PAGE: page PAGE (0 to
// 63) of block BLOCK (0 to 4095), the linear page 64 * BLOCK + PAGE, on chip
// place (64 * BLOCK + PAGE) div 32768 at page (64 * BLOCK + PAGE) mod 32768,
// as everywhere on the player.

#include <cstdint>
#include <string_view>

namespace voq::sim {

inline constexpr std::string_view PageForm = "BLOCK:PAGE (block 0 to 4095, page 0 to 63)";

// The page of "BLOCK:PAGE". Throws TUsageError naming option, what it takes
// (form) and text.
std::uint32_t PageArgument(std::string_view option, std::string_view text, std::string_view form = PageForm);

// The page and the byte of "BLOCK:PAGE:BYTE", BYTE 0 to 527. Throws
// TUsageError as PageArgument does.
struct TPageByte {
  std::uint32_t Page = 0;
  std::uint16_t Byte = 0;
};
TPageByte PageByteArgument(std::string_view option, std::string_view text);

}  // namespace voq::sim
