/*
 * Turns ioctl requests on a simulated parallel-port device into reads and writes of three port
 * registers, with a state record per open file. Request is the way in: it finds or creates the
 * record, hands PPCLAIM to Claim, tries the requests that need no claim, and passes the rest on
 * only while the file holds the claim. Owner and the Claimed flag of the owning record change
 * together. Control is shared by all files, and its changes go through WriteControl, which also
 * sends them to the port.
 */
#include "PpdevDriver.h"

#include <sys/ioctl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>  // needs sys/ioctl.h first

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace voq::sim {

namespace {

// The phases the kernel starts a mode in (its enum ieee1284_phase).
constexpr int PhaseForwardIdle = 1;
constexpr int PhaseReverseIdle = 5;

int InitialPhase(int mode) {
  // The device-id and address flags only qualify a mode, so they are stripped before the
  // comparison. Nibble mode is 0, so a mode of IEEE1284_DEVICEID alone becomes 0 and starts in the
  // reverse phase.
  const int bare = mode & ~(IEEE1284_DEVICEID | IEEE1284_ADDR);
  return bare == IEEE1284_MODE_NIBBLE || bare == IEEE1284_MODE_BYTE ? PhaseReverseIdle : PhaseForwardIdle;
}

// The four control lines; the direction bit (0x20) and the interrupt enable
// (0x10) cannot be set on this port.
constexpr std::uint8_t ControlLines = 0x0F;
constexpr std::uint8_t ControlWritable = 0xCF;
constexpr std::uint8_t ControlDirection = 0x20;
// A plain PC port: its registers, usable from an interrupt handler.
constexpr unsigned PortModes = PARPORT_MODE_PCSPP | PARPORT_MODE_SAFEININT;

// Copies in and out of the caller's memory, in the kernel's sizes.
bool ReadByte(TCallerMemory& caller, std::uint64_t address, std::uint8_t& value) {
  return caller.Read(address, std::span(&value, 1));
}
bool WriteByte(TCallerMemory& caller, std::uint64_t address, std::uint8_t value) {
  return caller.Write(address, std::span(&value, 1));
}
// Goes through a byte array because the caller's memory is only reachable as bytes; value stays
// untouched when the read fails.
bool ReadInt(TCallerMemory& caller, std::uint64_t address, int& value) {
  std::array<std::uint8_t, sizeof(int)> bytes{};
  if (!caller.Read(address, bytes)) return false;
  std::memcpy(&value, bytes.data(), bytes.size());
  return true;
}
template <typename TInt>
bool WriteInt(TCallerMemory& caller, std::uint64_t address, TInt value) {
  std::array<std::uint8_t, sizeof(TInt)> bytes{};
  std::memcpy(bytes.data(), &value, bytes.size());
  return caller.Write(address, bytes);
}

}  // namespace

TPpdevDriver::TPpdevDriver(TPortBackend& port, std::uint16_t base, TOpenCheck stillOpen)
    : Port(port), Base(base), StillOpen(std::move(stillOpen)) {}

long TPpdevDriver::Request(TFileId id, std::uint32_t request, std::uint64_t argument, TCallerMemory& caller) {
  // The first request on an id creates its record, even if that request is then refused. Later
  // requests find it and keep its mode, phase and flags.
  auto [found, opened] = Files.try_emplace(id);
  TFile& file = found->second;
  if (opened) {
    // As open(2) leaves it.
    file.Mode = IEEE1284_MODE_COMPAT;
    file.Phase = InitialPhase(file.Mode);
  }
  if (request == PPCLAIM) return Claim(id, file);
  // An empty result means the request is not one of the claim-free ones, which differs from a
  // result of 0 or an error.
  if (const auto result = RequestUnclaimed(file, request, argument, caller)) return *result;
  // Everything else needs the port claimed.
  if (!file.Claimed) return -EINVAL;
  return RequestClaimed(id, file, request, argument, caller);
}

std::optional<long> TPpdevDriver::RequestUnclaimed(TFile& file, std::uint32_t request, std::uint64_t argument,
                                                   TCallerMemory& caller) {
  switch (request) {
    case PPEXCL:
      // The flag counts only for the registration, at the first claim.
      if (file.Registered) return file.Exclusive ? 0 : -EINVAL;
      file.Exclusive = true;
      return 0;
    case PPSETMODE: {
      int mode = 0;
      if (!ReadInt(caller, argument, mode)) return -EFAULT;
      file.Mode = mode;
      // A new mode discards any phase set before, so a caller that wants another phase must send
      // PPSETPHASE after PPSETMODE.
      file.Phase = InitialPhase(mode);
      return 0;
    }
    case PPGETMODE:
      return WriteInt(caller, argument, file.Mode) ? 0 : -EFAULT;
    case PPSETPHASE: {
      int phase = 0;
      if (!ReadInt(caller, argument, phase)) return -EFAULT;
      file.Phase = phase;
      return 0;
    }
    case PPGETPHASE:
      return WriteInt(caller, argument, file.Phase) ? 0 : -EFAULT;
    case PPGETMODES:
      return WriteInt(caller, argument, PortModes) ? 0 : -EFAULT;
    case PPSETFLAGS: {
      int flags = 0;
      if (!ReadInt(caller, argument, flags)) return -EFAULT;
      // Bits outside PP_FLAGMASK are dropped without an error, so PPGETFLAGS may return less than
      // was set.
      file.Flags = flags & PP_FLAGMASK;
      return 0;
    }
    case PPGETFLAGS:
      return WriteInt(caller, argument, file.Flags) ? 0 : -EFAULT;
    default:
      return std::nullopt;
  }
}

long TPpdevDriver::RequestClaimed(TFileId id, TFile& file, std::uint32_t request, std::uint64_t argument,
                                  TCallerMemory& caller) {
  switch (request) {
    case PPRSTATUS:
      // The port is read before the copy out, so the backend sees the read even when the result is
      // -EFAULT.
      return WriteByte(caller, argument, Port.In(static_cast<std::uint16_t>(Base + 1))) ? 0 : -EFAULT;
    case PPRDATA:
      return WriteByte(caller, argument, Port.In(Base)) ? 0 : -EFAULT;
    case PPRCONTROL:
      return WriteByte(caller, argument, Control & ControlLines) ? 0 : -EFAULT;
    case PPWDATA: {
      std::uint8_t value = 0;
      if (!ReadByte(caller, argument, value)) return -EFAULT;
      Port.Out(Base, value);
      return 0;
    }
    case PPWCONTROL: {
      std::uint8_t value = 0;
      if (!ReadByte(caller, argument, value)) return -EFAULT;
      // ControlWritable strips the direction bit again, so this only writes the unchanged register
      // once more. With Control 0x05 and value 0x2A the port gets 0x05, then 0x0A.
      if ((value & ControlDirection) != 0) FrobControl(ControlDirection, ControlDirection);
      FrobControl(ControlLines, value & ControlLines);
      return 0;
    }
    case PPFCONTROL: {
      // struct ppdev_frob_struct: the mask, then the value, a byte each.
      std::uint8_t mask = 0;
      std::uint8_t value = 0;
      // Both bytes are fetched before the register is touched, so a fault on the second leaves it
      // as it was.
      if (!ReadByte(caller, argument, mask) || !ReadByte(caller, argument + 1, value)) return -EFAULT;
      if ((mask & ControlDirection) != 0) FrobControl(ControlDirection, value & ControlDirection);
      // The value is not limited to the mask: its bits outside the mask flip lines. With Control
      // 0x0C, mask 0x01 and value 0x05 the result is 0x09.
      FrobControl(mask & ControlLines, value & ControlLines);
      return 0;
    }
    case PPDATADIR: {
      int reverse = 0;
      if (!ReadInt(caller, argument, reverse)) return -EFAULT;
      FrobControl(ControlDirection, reverse != 0 ? ControlDirection : 0);
      return 0;
    }
    case PPYIELD:
      return 0;  // nobody waits for the port: claims do not sleep here
    case PPRELEASE:
      // Kept for this file's next claim, because another file may change Control in between. The
      // registration outlasts the release.
      file.SavedControl = Control;
      file.Claimed = false;
      if (Owner == id) Owner.reset();
      return 0;
    default:
      return -EINVAL;
  }
}

long TPpdevDriver::Claim(TFileId id, TFile& file) {
  if (file.Claimed) return -EINVAL;
  if (!file.Registered) {
    if (RegistrationConflicts(id, file)) {
      // Closed files are looked for only after a conflict, then the check is repeated. The file
      // reference stays valid, since the asking id is never dropped and erasing other map entries
      // does not move it.
      ForgetClosedFiles(id);
      if (RegistrationConflicts(id, file)) return -ENXIO;
    }
    file.Registered = true;
  }
  if (Owner && *Owner != id) {
    ForgetClosedFiles(id);
    // Closing the stale owner resets Owner, so a value still here belongs to a file not known to
    // be closed. The registration made above remains despite this refusal.
    if (Owner) return -EBUSY;
  }
  Owner = id;
  file.Claimed = true;
  WriteControl(file.SavedControl & ControlWritable);
  return 0;
}

bool TPpdevDriver::RegistrationConflicts(TFileId id, const TFile& file) const {
  for (const auto& [otherId, other] : Files) {
    if (otherId == id || !other.Registered) continue;
    if (file.Exclusive || other.Exclusive) return true;
  }
  return false;
}

void TPpdevDriver::ForgetClosedFiles(TFileId asking) {
  if (!StillOpen) return;
  // Ids are collected first because Close erases from Files, which would invalidate the iterator
  // of the loop above.
  std::vector<TFileId> closed;
  for (const auto& [id, file] : Files) {
    if (id != asking && !StillOpen(id)) closed.push_back(id);
  }
  for (const TFileId id : closed) Close(id);
}

// Does nothing for an unknown id. The control register keeps its last value, and the saved one
// goes with the record.
void TPpdevDriver::Close(TFileId id) {
  if (Owner == id) Owner.reset();
  Files.erase(id);
}

void TPpdevDriver::FrobControl(std::uint8_t mask, std::uint8_t value) {
  // Clears the masked bits, then XORs the value in: a masked bit takes the value's bit, an
  // unmasked one flips where the value has a 1.
  WriteControl(static_cast<std::uint8_t>(((Control & ~mask) ^ value) & ControlWritable));
}

void TPpdevDriver::WriteControl(std::uint8_t value) {
  Control = value;
  Port.Out(static_cast<std::uint16_t>(Base + 2), value);
}

}  // namespace voq::sim
