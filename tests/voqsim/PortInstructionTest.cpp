/*
 * Feeds byte sequences to DecodePortInstruction and compares the results with one table. A row
 * holds the bytes, the mode and the expected decode or std::nullopt, so direction, width,
 * immediate and length are checked together by one comparison. A new encoding needs just a new
 * row.
 */
#include "PortInstruction.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace voq::sim {
namespace {

using enum TPortDirection;

struct TDecodeCase {
  const char* Name;
  std::vector<std::uint8_t> Code;
  std::optional<TPortInstruction> Expected;
  // Comes last with a default so that a row names it just for 32-bit code, where 0x48 is an
  // instruction of its own and no REX prefix.
  bool LongMode = true;
};

// The length counts prefixes, opcode and immediate: 0x66 0xE5 0x61 has length 3.
std::optional<TPortInstruction> Port(TPortDirection direction, std::uint8_t width, std::optional<std::uint8_t> imm8,
                                     std::uint8_t length) {
  return TPortInstruction{direction, width, imm8, length};
}

TEST(DecodePortInstruction, RecognisesEveryFormAndNothingElse) {
  // The last two rows sit on either side of the 15-byte limit: fourteen 0x66 and an opcode decode,
  // fifteen do not. In the first row the trailing 0x90 must not count towards the length.
  const std::vector<TDecodeCase> cases = {
      {"in al,dx", {0xEC, 0x90}, Port(In, 1, {}, 1)},
      {"in eax,dx", {0xED}, Port(In, 4, {}, 1)},
      {"in ax,dx", {0x66, 0xED}, Port(In, 2, {}, 2)},
      {"out dx,al", {0xEE}, Port(Out, 1, {}, 1)},
      {"out dx,eax", {0xEF}, Port(Out, 4, {}, 1)},
      {"out dx,ax", {0x66, 0xEF}, Port(Out, 2, {}, 2)},
      {"in al,imm8", {0xE4, 0x80}, Port(In, 1, 0x80, 2)},
      {"in eax,imm8", {0xE5, 0x61}, Port(In, 4, 0x61, 2)},
      {"in ax,imm8", {0x66, 0xE5, 0x61}, Port(In, 2, 0x61, 3)},
      {"out imm8,al", {0xE6, 0xFF}, Port(Out, 1, 0xFF, 2)},
      {"out imm8,eax", {0xE7, 0x00}, Port(Out, 4, 0x00, 2)},
      {"out imm8,ax", {0x66, 0xE7, 0x43}, Port(Out, 2, 0x43, 3)},
      {"0x66 on a byte form", {0x66, 0xEC}, Port(In, 1, {}, 2)},
      {"REX.W leaves the width", {0x48, 0xED}, Port(In, 4, {}, 2)},
      {"REX before 0x66", {0x48, 0x66, 0xEF}, Port(Out, 2, {}, 3)},
      {"segment and repeat prefixes", {0x3E, 0xF3, 0xEE}, Port(Out, 1, {}, 3)},
      {"no REX in 32-bit code", {0x48, 0xEE}, std::nullopt, false},
      {"32-bit code", {0x66, 0xE5, 0x61}, Port(In, 2, 0x61, 3), false},
      {"insb", {0x6C}, std::nullopt},
      {"rep outsb", {0xF3, 0x6E}, std::nullopt},
      {"outsw", {0x66, 0x6F}, std::nullopt},
      {"lock prefix", {0xF0, 0xEE}, std::nullopt},
      {"another instruction", {0x0F, 0x0B}, std::nullopt},
      {"imm8 cut off", {0xE4}, std::nullopt},
      {"only prefixes", {0x66, 0x66}, std::nullopt},
      {"nothing", {}, std::nullopt},
      {"longer than 15 bytes",
       {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0xEE},
       std::nullopt},
      {"15 bytes exactly",
       {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0xEE},
       Port(Out, 1, {}, 15)},
  };
  for (const TDecodeCase& c : cases) {
    EXPECT_EQ(DecodePortInstruction(c.Code, c.LongMode), c.Expected) << c.Name;
  }
}

}  // namespace
}  // namespace voq::sim
