/*
 * Decodes one port instruction from its bytes and carries it out on a backend. The decoder skips
 * prefixes, takes direction, width and port form from the opcode, and reports the full length,
 * prefixes included. The second function moves the bytes one port at a time and returns the
 * resulting rax.
 */
#include "PortInstruction.h"

namespace voq::sim {

namespace {

bool IsLegacyPrefix(std::uint8_t byte) noexcept {
  switch (byte) {
    case 0x66:  // operand size
    case 0x67:  // address size
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:  // segments
    case 0xF2: case 0xF3:  // repeat: meaningless without a string form
      return true;
    default:
      return false;
  }
}

// Asked only in 64-bit code: in 32-bit code 0x40 to 0x4F are inc and dec instructions.
bool IsRexPrefix(std::uint8_t byte) noexcept { return (byte & 0xF0) == 0x40; }

}  // namespace

std::optional<TPortInstruction> DecodePortInstruction(std::span<const std::uint8_t> code, bool longMode) {
  if (code.size() > MaxInstructionLength) code = code.first(MaxInstructionLength);
  std::size_t at = 0;
  bool operandSize16 = false;
  // A REX prefix does not change the port instructions, wherever it stands.
  while (at < code.size() && (IsLegacyPrefix(code[at]) || (longMode && IsRexPrefix(code[at])))) {
    // The bytes 66 ED thus decode as in ax,dx with length 2.
    operandSize16 = operandSize16 || code[at] == 0x66;
    ++at;
  }
  if (at >= code.size()) return std::nullopt;

  const std::uint8_t opcode = code[at++];
  TPortInstruction instruction;
  switch (opcode) {
    case 0xE4: case 0xE5: case 0xEC: case 0xED:
      instruction.Direction = TPortDirection::In;
      break;
    case 0xE6: case 0xE7: case 0xEE: case 0xEF:
      instruction.Direction = TPortDirection::Out;
      break;
    default:
      return std::nullopt;
  }
  // Bit 0 chooses the byte form or the full width; bit 3 the port in dx.
  instruction.Width = (opcode & 0x01) == 0 ? 1 : operandSize16 ? 2 : 4;
  // E4 60 has bit 3 clear and reads port 0x60 from its second byte; EC has it set and ends at the
  // opcode.
  if ((opcode & 0x08) == 0) {
    if (at >= code.size()) return std::nullopt;
    instruction.Imm8 = code[at++];
  }
  instruction.Length = static_cast<std::uint8_t>(at);
  return instruction;
}

std::uint64_t CarryOutPortInstruction(const TPortInstruction& instruction, std::uint32_t port, std::uint64_t rax,
                                      TPortBackend& backend) {
  const std::uint32_t width = instruction.Width;
  if (instruction.Direction == TPortDirection::Out) {
    // Writing ax = 0x1234 to port 0x378 sends 0x34 to 0x378, then 0x12 to 0x379. The cast wraps
    // port numbers at 16 bits.
    for (std::uint32_t i = 0; i < width; ++i)
      backend.Out(static_cast<std::uint16_t>(port + i), static_cast<std::uint8_t>(rax >> (8 * i)));
    return rax;
  }
  std::uint64_t value = 0;
  for (std::uint32_t i = 0; i < width; ++i)
    value |= std::uint64_t{backend.In(static_cast<std::uint16_t>(port + i))} << (8 * i);
  // Reading 0xAB into al turns a rax of 0x11223344 into 0x112233AB; at width 4 nothing is kept.
  const std::uint64_t kept = width == 1 ? ~std::uint64_t{0xFF} : width == 2 ? ~std::uint64_t{0xFFFF} : 0;
  return (rax & kept) | value;
}

}  // namespace voq::sim
