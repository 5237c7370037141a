// Conversion of the song number argument.

#include <gtest/gtest.h>

#include <optional>

#include "frontend/SongNumber.h"

namespace voq {
namespace {

TEST(SongNumberTest, ConversionTable) {
  struct Case {
    const char* Text;
    // No value means the text is refused; zero cannot mark that, since "0" is itself a number.
    std::optional<std::int32_t> Value;
  };
  // Only leading spaces are skipped, and a leading zero does not make a number octal: "010" is 10.
  // Hexadecimal may fill all 32 bits and wraps, so $FFFFFFFF is -1, while $100000000 needs a 33rd
  // bit and has no value.
  const Case cases[] = {
      {"7", 7},
      {" 7", 7},
      {"   7", 7},
      {"+7", 7},
      {"-1", -1},
      {"010", 10},
      {"0", 0},
      {"$3B", 59},
      {"$3b", 59},
      {"0x3b", 59},
      {"0X3B", 59},
      {"x3B", 59},
      {"X3b", 59},
      {"-$10", -16},
      {" +0x3C", 60},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"$7FFFFFFF", 2147483647},
      {"$FFFFFFFF", -1},
      {"$80000000", -2147483647 - 1},
      {"$000000003B", 59},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"$100000000", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"7 ", std::nullopt},
      {"5x", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"$G", std::nullopt},
      {"\t7", std::nullopt},
      {"+-7", std::nullopt},
      {"7.0", std::nullopt},
      {"0x-3", std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes in the message make blanks visible, as in "7 " against " 7".
    EXPECT_EQ(TextToInteger(c.Text), c.Value) << '"' << c.Text << '"';
  }
}

}  // namespace
}  // namespace voq
