#pragma once
// The parallel port through the kernel's ppdev driver (/dev/parportN), for
// systems where the process may not use the port instructions itself. The
// port is claimed exclusively, and every register access of the link becomes
// the matching ioctl: a data write PPWDATA, a control write PPWCONTROL, a
// status read PPRSTATUS. The cycles therefore produce the same register writes
// and reads, in the same order, as with the direct backend.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "port/PortBackend.h"
#include "port/PortLock.h"

namespace voq {

// An open ppdev device. Closed when destroyed. Its lock (PortLock.h) is the
// flock of the device.
class TPpdevDevice : public TPortLock {
 public:
  // One ioctl. value points to the byte that a write request sends or a read
  // request fills; it is null for requests without argument. 0 or the errno.
  virtual int Control(unsigned long request, std::uint8_t* value) noexcept = 0;

 protected:
  TPpdevDevice() = default;
  TPpdevDevice(const TPpdevDevice&) = default;
  TPpdevDevice& operator=(const TPpdevDevice&) = default;
};

struct TPpdevOpenResult {
  std::unique_ptr<TPpdevDevice> Device;  // null when the open failed
  int Error = 0;                         // the errno of the failed open
};

// Opens the files of a port: its device, for reading and writing, and what
// the direct way locks (PortLock.h).
class TPpdevOpener {
 public:
  virtual ~TPpdevOpener() = default;
  virtual TPpdevOpenResult Open(const std::filesystem::path& device) = 0;
  // Opens file for reading, to be locked; with create, a missing file is
  // created (never through a symbolic link).
  virtual TLockAccess OpenLock(const std::filesystem::path& file, bool create) = 0;

 protected:
  TPpdevOpener() = default;
  TPpdevOpener(const TPpdevOpener&) = default;
  TPpdevOpener& operator=(const TPpdevOpener&) = default;
};

// open(2), ioctl(2) and flock(2) on the real files.
class TSystemPpdevOpener final : public TPpdevOpener {
 public:
  TPpdevOpenResult Open(const std::filesystem::path& device) override;
  TLockAccess OpenLock(const std::filesystem::path& file, bool create) override;
};

// Where the kernel describes its parallel ports and where their devices are.
struct TPpdevPlace {
  std::filesystem::path ProcRoot{"/proc"};
  std::filesystem::path DevRoot{"/dev"};
};

// A parallel port the kernel knows: its ppdev device and its base address.
struct TKernelPort {
  std::filesystem::path Device;
  std::uint16_t Base = 0;
  friend bool operator==(const TKernelPort&, const TKernelPort&) = default;
};

// The parallel ports the kernel lists under <proc>/sys/dev/parport: each
// directory "parport<N>" whose base-addr file begins with a base address in
// decimal, mapped to the device of the same name under <dev>; lowest number
// first. Empty when the kernel knows none (no parport driver loaded).
std::vector<TKernelPort> ListKernelPorts(const TPpdevPlace& place);

// What the start-up got of the ppdev way: the device tried (empty when there
// was none to try), and either the device opened (not yet claimed) or the
// errno of the open.
struct TPpdevAccess {
  std::filesystem::path Device;
  std::unique_ptr<TPpdevDevice> Opened;
  int Error = 0;
};

// Opens the device, when there is one. Opening touches no register and
// claims nothing.
TPpdevAccess OpenPpdevDevice(const std::filesystem::path& device, TPpdevOpener& opener);

class TPpdevPort final : public TPortBackend {
 public:
  // Claims the port exclusively (PPEXCL, then PPCLAIM) and sets the control
  // register idle (PPWCONTROL 0x00), because the claim restores the control
  // value the port had at its last release. Throws TPortError when the claim
  // fails; ENXIO means another driver (such as lp) holds the port.
  TPpdevPort(std::unique_ptr<TPpdevDevice> device, std::filesystem::path name);
  // Releases the port (PPRELEASE); the device closes after it.
  ~TPpdevPort() override;

  TPpdevPort(const TPpdevPort&) = delete;
  TPpdevPort& operator=(const TPpdevPort&) = delete;

  // DataPort and ControlPort only; a control value may use the low four bits
  // only (bit 0x20 would turn the data lines around). Anything else is a
  // programming error (std::invalid_argument).
  void Out(std::uint16_t port, std::uint8_t value) override;
  // StatusPort only.
  std::uint8_t In(std::uint16_t port) override;

 private:
  void Issue(unsigned long request, std::uint8_t* value);

  std::unique_ptr<TPpdevDevice> Device;
  std::filesystem::path Name;
};

}  // namespace voq
