#pragma once
// Recognises the x86 port input and output instructions in a program's code,
// so that the tracer can carry them out on the program's behalf.

#include <cstdint>
#include <optional>
#include <span>

#include "port/PortBackend.h"

namespace voq::sim {

struct TPortInstruction {
  TPortDirection Direction = TPortDirection::In;
  std::uint8_t Width = 1;            // bytes moved: 1 (al), 2 (ax) or 4 (eax)
  std::optional<std::uint8_t> Imm8;  // the port of the imm8 forms; none: the port is in dx
  std::uint8_t Length = 1;           // bytes of the whole instruction, prefixes included

  bool operator==(const TPortInstruction&) const = default;
};

// The longest instruction the processor accepts.
inline constexpr std::size_t MaxInstructionLength = 15;

// Decodes the instruction at the start of code: in al/ax/eax,imm8; in
// al/ax/eax,dx; out imm8,al/ax/eax; out dx,al/ax/eax, with any legacy prefixes
// (0x66 selects the 16-bit forms) and, in 64-bit code, REX prefixes (which
// leave the width alone). Anything else, the string
// forms ins/outs included, and code cut short, give none.
std::optional<TPortInstruction> DecodePortInstruction(std::span<const std::uint8_t> code, bool longMode = true);

// The first port the instruction addresses: its imm8, or dx of rdx.
constexpr std::uint32_t PortOf(const TPortInstruction& instruction, std::uint64_t rdx) noexcept {
  return instruction.Imm8 ? *instruction.Imm8 : static_cast<std::uint32_t>(rdx & 0xFFFF);
}

// Carries out the instruction on backend for a program whose rax is given and
// returns rax as the instruction leaves it. A wide access reaches the
// byte-wide registers one after the other, the lowest port first; an in
// replaces al or ax and keeps the rest of rax, or, as every 32-bit register
// write does, replaces eax and clears the upper half.
std::uint64_t CarryOutPortInstruction(const TPortInstruction& instruction, std::uint32_t port, std::uint64_t rax,
                                      TPortBackend& backend);

}  // namespace voq::sim
