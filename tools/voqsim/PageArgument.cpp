/*
 * Turns the text of a page or page byte into checked numbers. Bounded parses each number, and
 * PageNamed joins two of them into a linear page or returns none. The functions that take an
 * option name turn that none into a TUsageError through Refuse, so a caller gets a page in range
 * or an exception.
 */
#include "PageArgument.h"

#include <charconv>
#include <optional>
#include <string>

#include "RunCommand.h"
#include "image/ImageFormat.h"
#include "player/FilesystemLayout.h"

namespace voq::sim {

namespace {

// The whole text as a number up to most.
std::optional<std::uint32_t> Bounded(std::string_view text, std::uint32_t most) noexcept {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or leading space for an unsigned value and reports overflow as an
  // error; the comparison of end refuses trailing text, as in "12x".
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value > most) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> PageNamed(std::string_view text) noexcept {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  constexpr auto Blocks = static_cast<std::uint32_t>(ImagePageCount / PagesPerBlock);
  const auto block = Bounded(text.substr(0, colon), Blocks - 1);
  const auto page = Bounded(text.substr(colon + 1), PagesPerBlock - 1);
  if (!block || !page) return std::nullopt;
  // Block 2, page 5 gives 2 * 64 + 5 = 133.
  return *block * PagesPerBlock + *page;
}

namespace {

[[noreturn]] void Refuse(std::string_view option, std::string_view form, std::string_view text) {
  throw TUsageError(std::string(option) + " needs " + std::string(form) + ", not '" + std::string(text) + "'");
}

}  // namespace

std::uint32_t PageArgument(std::string_view option, std::string_view text) {
  const auto page = PageNamed(text);
  if (!page) Refuse(option, "BLOCK:PAGE (block 0 to 4095, page 0 to 63)", text);
  return *page;
}

TPageByte PageByteArgument(std::string_view option, std::string_view text) {
  constexpr std::string_view Form = "BLOCK:PAGE:BYTE (block 0 to 4095, page 0 to 63, byte 0 to 527)";
  // Splitting at the last colon keeps BLOCK:PAGE whole: "2:5:527" gives page 133 and byte 527,
  // while "2:5" leaves "2", in which PageNamed finds no colon.
  const std::size_t colon = text.rfind(':');
  const auto page = colon == std::string_view::npos ? std::nullopt : PageNamed(text.substr(0, colon));
  const auto byte = colon == std::string_view::npos ? std::nullopt : Bounded(text.substr(colon + 1), ImagePageBytes - 1);
  if (!page || !byte) Refuse(option, Form, text);
  return {*page, static_cast<std::uint16_t>(*byte)};
}

}  // namespace voq::sim
