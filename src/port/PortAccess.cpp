#include "port/PortAccess.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "port/DirectIoPort.h"
#include "port/PortError.h"

namespace voq {

namespace {

std::string DirectWayText(const TDirectAccess& direct) {
  if (direct.Error == ENOSYS) return "this kernel offers no direct port access";
  if (direct.Error == EPERM && direct.AsRoot) {
    return "direct port access is refused even to root here (kernel lockdown, or a container without"
           " CAP_SYS_RAWIO)";
  }
  if (direct.Error == EPERM) return "direct port access needs root";
  return "direct port access failed: " + std::generic_category().message(direct.Error);
}

std::string PpdevWayText(const TPpdevAccess& ppdev) {
  if (ppdev.Device.empty()) return "no ppdev device has that base address";
  if (ppdev.Error == EACCES || ppdev.Error == EPERM) {
    return ppdev.Device.string() + " needs read and write access, for example through the lp group";
  }
  return ppdev.Device.string() + ": " + std::generic_category().message(ppdev.Error);
}

// "the port at 0x378", with its device when the kernel lists one.
std::string PortText(const TChosenPort& port) {
  std::string text = "the port at " + PortAddressText(port.Base);
  if (!port.Device.empty()) text += " (" + port.Device.string() + ")";
  return text;
}

// The device, which the ppdev way locks too, when it opens; else the lock
// file of the port.
TLockAccess OpenDirectLock(const TChosenPort& port, TPpdevOpener& opener, const std::filesystem::path& directory) {
  if (!port.Device.empty()) {
    TLockAccess device = opener.OpenLock(port.Device, false);
    if (device.Opened) return device;
  }
  return opener.OpenLock(PortLockFile(port.Base, directory), true);
}

}  // namespace

TPortPermission RequestPortPermission(TChosenPort port, TDirectAccess direct, TPpdevOpener& opener,
                                      const std::filesystem::path& lockDirectory) {
  TPortPermission permission{std::move(port), direct, {}, {}};
  if (permission.Granted()) {
    permission.DirectLock = OpenDirectLock(permission.Port, opener, lockDirectory);
  } else {
    permission.Ppdev = OpenPpdevDevice(permission.Port.Device, opener);
  }
  return permission;
}

TPortPermission RequestPortPermission(const std::optional<TPortName>& asked, bool raisedPrivileges) {
  TChosenPort port = ChoosePort(asked, ListKernelPorts(TPpdevPlace{}), raisedPrivileges);
  const TDirectAccess direct{RequestDirectPortAccess(port.Base), ::geteuid() == 0};
  TSystemPpdevOpener opener;
  return RequestPortPermission(std::move(port), direct, opener);
}

std::unique_ptr<TPortBackend> OpenPlayerPort(TPortPermission& permission, const TWaitNotice& onWait) {
  if (permission.Granted()) {
    const TLockAccess& lock = permission.DirectLock;
    if (!lock.Opened) {
      throw TPortError(lock.Error, "cannot lock " + PortText(permission.Port) + ": " + lock.File.string() + ": " +
                                       std::generic_category().message(lock.Error));
    }
    TakePortLock(*lock.Opened, PortText(permission.Port), onWait);
    return std::make_unique<TDirectIoPort>(permission);
  }
  TPpdevAccess& ppdev = permission.Ppdev;
  if (ppdev.Opened) {
    TakePortLock(*ppdev.Opened, PortText(permission.Port), onWait);
    ppdev.Error = EBUSY;  // the device now belongs to the port; a second port cannot have it
    return std::make_unique<TPpdevPort>(std::move(ppdev.Opened), ppdev.Device);
  }
  const int error = ppdev.Device.empty() ? ENODEV : ppdev.Error;
  throw TPortError(error, "cannot reach the parallel port at " + PortAddressText(permission.Port.Base) + ": " +
                              DirectWayText(permission.Direct) + "; " + PpdevWayText(ppdev) + "; " +
                              KnownPortsText(permission.Port.Known));
}

}  // namespace voq
