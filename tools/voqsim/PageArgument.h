#pragma once
// A flash page named on voqsim's command line as BLOCK:PAGE: page PAGE (0 to
// 63) of block BLOCK (0 to 4095), the linear page 64 * BLOCK + PAGE, on chip
// place (64 * BLOCK + PAGE) div 32768 at page (64 * BLOCK + PAGE) mod 32768,
// as everywhere on the player.

#include <cstdint>
#include <optional>
#include <string_view>

namespace voq::sim {

// The page of "BLOCK:PAGE"; none when the text is no such page.
std::optional<std::uint32_t> PageNamed(std::string_view text) noexcept;

// The page of "BLOCK:PAGE". Throws TUsageError naming option, what it takes
// and text.
std::uint32_t PageArgument(std::string_view option, std::string_view text);

// The page and the byte of "BLOCK:PAGE:BYTE", BYTE 0 to 527. Throws
// TUsageError as PageArgument does.
struct TPageByte {
  std::uint32_t Page = 0;
  std::uint16_t Byte = 0;
};
TPageByte PageByteArgument(std::string_view option, std::string_view text);

}  // namespace voq::sim
