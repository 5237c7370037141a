/*
 * Reads a whole text as a signed 32-bit number, or gives nothing when any character does not fit.
 * After blanks and a sign, the prefix chooses between the hexadecimal and the decimal branch,
 * which treat the top bit differently. The result is not held against SongNumberLimit here.
 */
#include "frontend/SongNumber.h"

namespace voq {

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::int32_t> TextToInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::string_view rest = text.substr(i);
  std::uint64_t magnitude = 0;
  if (!rest.empty() && (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X' ||
                        (rest.size() > 1 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')))) {
    // "0x1F" loses two characters, "$1F" and "x1F" one; each leaves "1F", which is 31.
    const std::string_view digits = rest.substr(rest[0] == '0' ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
      const int value = HexDigitValue(c);
      if (value < 0) return std::nullopt;
      magnitude = magnitude << 4 | static_cast<std::uint64_t>(value);
      // Tested after each digit, so the 64-bit magnitude cannot wrap however long the text is.
      if (magnitude > 0xFFFFFFFFULL) return std::nullopt;
    }
    // 32 bits; the top bit set reads as a negative number.
    const auto bits = static_cast<std::uint32_t>(magnitude);
    const auto value = static_cast<std::int32_t>(bits);
    // Unsigned subtraction wraps by definition: "-$1" gives 0xFFFFFFFF, which is -1.
    return negative ? static_cast<std::int32_t>(0U - bits) : value;
  }
  if (rest.empty()) return std::nullopt;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    // 2147483648 passes for now, since it is valid after a minus sign; without one it is refused
    // below.
    if (magnitude > 0x80000000ULL) return std::nullopt;
  }
  if (negative) return static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude));
  if (magnitude > 0x7FFFFFFFULL) return std::nullopt;
  return static_cast<std::int32_t>(magnitude);
}

}  // namespace voq
