#pragma once
// How a byte reaches an I/O port of the parallel port the player hangs on.
// Each way of reaching the port (the processor's port instructions, the
// kernel's ppdev device, the virtual player) implements this one small table
// of operations, so everything above it runs unchanged on any of them.

#include <cstdint>

namespace voq {

// The three registers of the parallel port, by the addresses they have on
// the first port of a PC (0x378). Everything above the backend names them
// so; a backend for a port at another base address maps them onto its own
// (the data register at the base, status at base + 1, control at base + 2).
inline constexpr std::uint16_t DataPort = 0x378;     // output: register number or data byte
inline constexpr std::uint16_t StatusPort = 0x379;   // input: nibble on bits 4-7, ready on bit 3
inline constexpr std::uint16_t ControlPort = 0x37A;  // output: strobes
inline constexpr std::uint16_t PortBase = DataPort;
inline constexpr unsigned PortCount = 3;
// The highest base address whose three registers all lie in the I/O space.
inline constexpr std::uint32_t MaxPortBase = 0x10000 - PortCount;

// Which way a port access goes.
enum class TPortDirection : std::uint8_t { Out, In };

class TPortBackend {
 public:
  virtual ~TPortBackend() = default;
  virtual void Out(std::uint16_t port, std::uint8_t value) = 0;
  virtual std::uint8_t In(std::uint16_t port) = 0;

 protected:
  TPortBackend() = default;
  TPortBackend(const TPortBackend&) = default;
  TPortBackend& operator=(const TPortBackend&) = default;
};

}  // namespace voq
