#pragma once
// The kernel's ppdev driver for the virtual player's port, as `voqsim run
// --ppdev` offers it: the requests (ioctls) a program makes on the port's
// device, carried out with the kernel's rules on the registers the port
// instructions reach too.
//
// The rules kept:
//   - requests other than PPCLAIM, PPEXCL and the mode, phase and flag
//     queries are refused (EINVAL) on a file that has not claimed the port;
//   - the device registers with the port at its first claim, exclusively
//     after PPEXCL; PPEXCL after the registration is refused (EINVAL) unless
//     the registration was exclusive; an exclusive registration while another
//     file is registered, or any registration while an exclusive one is,
//     fails (ENXIO);
//   - a second PPCLAIM, and PPRELEASE without a claim, are refused (EINVAL);
//   - arguments are copied from and to the caller's memory in the sizes the
//     kernel copies (a byte for the registers, two for PPFCONTROL, an int for
//     the mode, phase, flags and PPDATADIR); memory that is not there gives
//     EFAULT and changes nothing;
//   - the state belongs to the open file: all its descriptors share it, and
//     the last close releases the claim and drops the registration;
//   - the port's registers are written as the kernel's PC port driver writes
//     them: PPWCONTROL and PPFCONTROL change the four control lines of its
//     copy of the control register and write the whole register; PPRCONTROL
//     answers from that copy without a read; the port has no interrupt line
//     and cannot turn its data lines around, so those bits stay 0.
//
// Differences, which the program does not meet:
//   - a claim while another file holds the port is refused (EBUSY) rather
//     than put to sleep until the other releases it (with PPEXCL, which the
//     program asks for, the kernel never sleeps: it refuses the registration);
//   - the claim writes back the control value of the file's last release, and
//     0x00 for a file that never released the port (the kernel starts from
//     0x0C, Init and Select In, a value the virtual player does not know);
//   - negotiation, interrupts and timeouts (PPNEGOT, PPWCTLONIRQ, PPCLRIRQ,
//     PPGETTIME, PPSETTIME) and read() and write() are not served; the
//     requests are refused (EINVAL).

#include <sys/ioctl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>

#include "port/PortBackend.h"

namespace voq::sim {

// The requests the kernel answers itself on any descriptor: they never reach
// a driver.
constexpr bool KernelsOwnRequest(unsigned long request) noexcept {
  return request == FIOCLEX || request == FIONCLEX || request == FIONBIO || request == FIOASYNC;
}

// The memory of the process that makes a request, where the kernel copies an
// argument from or to.
class TCallerMemory {
 public:
  virtual ~TCallerMemory() = default;
  // Each false when the memory is not there (or not writable).
  virtual bool Read(std::uint64_t address, std::span<std::uint8_t> bytes) = 0;
  virtual bool Write(std::uint64_t address, std::span<const std::uint8_t> bytes) = 0;

 protected:
  TCallerMemory() = default;
  TCallerMemory(const TCallerMemory&) = default;
  TCallerMemory& operator=(const TCallerMemory&) = default;
};

class TPpdevDriver {
 public:
  // An open file of the device (what open(2) made; dup and fork share it).
  using TFileId = std::uint64_t;
  // Whether an open file is still open somewhere. The driver asks only when
  // another file's registration or claim stands in the way: the last close of
  // a file happens out of the driver's sight.
  using TOpenCheck = std::function<bool(TFileId)>;

  // The port's data, status and control registers are base, base + 1 and
  // base + 2 of port.
  TPpdevDriver(TPortBackend& port, std::uint16_t base, TOpenCheck stillOpen = {});

  // ioctl(fd, request, argument) on an open file: 0 or -errno.
  long Request(TFileId file, std::uint32_t request, std::uint64_t argument, TCallerMemory& caller);

  // The last descriptor of file was closed.
  void Close(TFileId file);

  // The file that holds the port claimed.
  std::optional<TFileId> Claimant() const noexcept { return Owner; }

 private:
  struct TFile {
    bool Exclusive = false;
    bool Registered = false;
    bool Claimed = false;
    int Mode = 0;
    int Phase = 0;
    int Flags = 0;
    std::uint8_t SavedControl = 0x00;
  };

  // The requests that need no claim; none for the others.
  std::optional<long> RequestUnclaimed(TFile& file, std::uint32_t request, std::uint64_t argument,
                                       TCallerMemory& caller);
  long RequestClaimed(TFileId id, TFile& file, std::uint32_t request, std::uint64_t argument,
                      TCallerMemory& caller);
  long Claim(TFileId id, TFile& file);
  bool RegistrationConflicts(TFileId id, const TFile& file) const;
  void ForgetClosedFiles(TFileId asking);
  // Changes the bits of mask of the control register to value (XOR, as the
  // kernel does) and writes the register.
  void FrobControl(std::uint8_t mask, std::uint8_t value);
  void WriteControl(std::uint8_t value);

  TPortBackend& Port;
  std::uint16_t Base;
  TOpenCheck StillOpen;
  std::map<TFileId, TFile> Files;
  std::optional<TFileId> Owner;
  std::uint8_t Control = 0x00;  // the driver's copy of the control register
};

}  // namespace voq::sim
