/*
 * Turns the text a user gives into a port name, matches it against the kernel's list and words
 * ports for messages. What ParsePortName returns can go to ChoosePort, which settles on a listed
 * port, on a bare address, or on a TPortError. No port is opened or touched here; only SameDevice
 * looks at the file system.
 */
#include "port/PortChoice.h"

#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include "port/PortError.h"

namespace voq {

namespace {

std::string AskedText(const TPortName& asked) {
  return asked.Base ? PortAddressText(*asked.Base) : asked.Device.string();
}

bool SameDevice(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a == b) return true;
  std::error_code error;
  // Two paths may lead to one device, through a symbolic link for example. With an error code
  // passed in, a failed lookup gives false, so a path that does not exist is simply no match.
  return std::filesystem::equivalent(a, b, error);
}

}  // namespace

std::optional<TPortName> ParsePortName(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return TPortName{std::nullopt, std::filesystem::path(text)};
  int radix = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    radix = 16;
    text.remove_prefix(2);
  }
  std::uint32_t base = 0;
  const char* const last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, base, radix);
  // The end test refuses trailing text, and the empty test a lone "0x". The highest base taken is
  // 0xFFFD, whose registers end at 0xFFFF. "0x378" gives 888, but "378" is read as decimal and
  // means 0x17A.
  if (text.empty() || error != std::errc{} || end != last || base > MaxPortBase) return std::nullopt;
  // from_chars takes no sign, so "+1" and "-1" fail above.
  return TPortName{static_cast<std::uint16_t>(base), {}};
}

TChosenPort ChoosePort(const std::optional<TPortName>& asked, std::vector<TKernelPort> known,
                       bool raisedPrivileges) {
  TChosenPort chosen;
  const auto take = [&](const TKernelPort& port) {
    chosen.Base = port.Base;
    chosen.Device = port.Device;
  };
  const auto listed = [&](auto matches) -> const TKernelPort* {
    for (const TKernelPort& port : known) {
      if (matches(port)) return &port;
    }
    return nullptr;
  };

  if (!asked) {
    // With several ports and none at 0x378 neither branch applies, and chosen keeps its default:
    // 0x378 without a device.
    if (const TKernelPort* port = listed([](const TKernelPort& p) { return p.Base == PortBase; })) {
      take(*port);
    } else if (known.size() == 1) {
      take(known.front());
    }
  } else if (asked->Base) {
    const std::uint16_t base = *asked->Base;
    if (const TKernelPort* port = listed([&](const TKernelPort& p) { return p.Base == base; })) {
      take(*port);
    } else if (raisedPrivileges) {
      throw TPortError(EPERM, "refusing the port at " + AskedText(*asked) +
                                  ": with the rights of a setuid or setgid install only a parallel port"
                                  " the kernel knows may be used; " + KnownPortsText(known));
    } else {
      // Device stays empty, which leaves direct access as the only way to this port.
      chosen.Base = base;
    }
  } else {
    const TKernelPort* port = listed([&](const TKernelPort& p) { return SameDevice(p.Device, asked->Device); });
    if (!port) {
      throw TPortError(ENODEV, "cannot use " + AskedText(*asked) + ": it is no parallel port the kernel knows; " +
                                   KnownPortsText(known));
    }
    take(*port);
  }
  // Moved only now, because listed() returns pointers into known and the error lines read it.
  chosen.Known = std::move(known);
  return chosen;
}

std::string PortAddressText(std::uint32_t base) {
  // Eight hexadecimal digits hold any 32-bit value, so to_chars cannot run out of room.
  char digits[8] = {};
  const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), base, 16);
  std::string text(digits, end);
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return "0x" + text;
}

std::string KnownPortsText(const std::vector<TKernelPort>& known) {
  if (known.empty()) return "the kernel knows no parallel port (are the parport_pc and ppdev modules loaded?)";
  std::string text = known.size() == 1 ? "the kernel knows one parallel port: " : "the kernel knows these parallel ports: ";
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (i > 0) text += ", ";
    text += known[i].Device.string() + " at " + PortAddressText(known[i].Base);
  }
  return text;
}

}  // namespace voq
