#pragma once
// The kernel's ppdev devices of a machine with players behind them: an
// opener that hands out, for each device path, a device whose register
// requests reach the port backend put behind it (a virtual player, switched
// on or off). A device can refuse to open, be held by another run (its lock),
// or be held by another driver (its claim). What happens to the devices is
// written down, one event a line.

#include <sys/ioctl.h>
#include <linux/ppdev.h>  // needs sys/ioctl.h first

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "port/PortBackend.h"
#include "port/PpdevPort.h"

namespace voq::test {

class TPlayerPpdevOpener final : public TPpdevOpener {
 public:
  // What stands behind each device; a device not named here does not exist.
  std::map<std::filesystem::path, TPortBackend*> Ports;
  std::map<std::filesystem::path, int> OpenErrors;
  std::set<std::filesystem::path> HeldByAnotherRun;
  std::map<std::filesystem::path, int> ClaimErrors;
  // "open <device>", "lock <device>", "claim <device>", "release <device>",
  // "close <device>", and the lock files: "open lock <file>".
  std::vector<std::string> Events;

  TPpdevOpenResult Open(const std::filesystem::path& device) override {
    Events.push_back("open " + device.string());
    if (const auto error = OpenErrors.find(device); error != OpenErrors.end()) return {nullptr, error->second};
    const auto port = Ports.find(device);
    if (port == Ports.end()) return {nullptr, ENOENT};
    return {std::make_unique<TDevice>(*this, device, *port->second), 0};
  }

  TLockAccess OpenLock(const std::filesystem::path& file, bool) override {
    Events.push_back("open lock " + file.string());
    TLockAccess access;
    access.File = file;
    access.Error = ENOENT;
    return access;
  }

 private:
  class TDevice final : public TPpdevDevice {
   public:
    TDevice(TPlayerPpdevOpener& owner, std::filesystem::path name, TPortBackend& port)
        : Owner(owner), Name(std::move(name)), Port(port) {}
    ~TDevice() override { Owner.Events.push_back("close " + Name.string()); }
    TDevice(const TDevice&) = delete;
    TDevice& operator=(const TDevice&) = delete;

    int Control(unsigned long request, std::uint8_t* value) noexcept override {
      switch (request) {
        case PPEXCL: return 0;
        case PPCLAIM: {
          Owner.Events.push_back("claim " + Name.string());
          const auto error = Owner.ClaimErrors.find(Name);
          return error == Owner.ClaimErrors.end() ? 0 : error->second;
        }
        case PPRELEASE: Owner.Events.push_back("release " + Name.string()); return 0;
        case PPWDATA: Port.Out(DataPort, *value); return 0;
        case PPWCONTROL: Port.Out(ControlPort, *value); return 0;
        case PPRSTATUS: *value = Port.In(StatusPort); return 0;
        default: return EINVAL;
      }
    }

    int Lock(bool) noexcept override {
      Owner.Events.push_back("lock " + Name.string());
      return Owner.HeldByAnotherRun.contains(Name) ? EWOULDBLOCK : 0;
    }

   private:
    TPlayerPpdevOpener& Owner;
    std::filesystem::path Name;
    TPortBackend& Port;
  };
};

}  // namespace voq::test
