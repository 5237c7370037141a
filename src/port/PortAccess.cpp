#include "port/PortAccess.h"

#include <cerrno>
#include <string>
#include <utility>

#include "port/DirectIoPort.h"
#include "port/PortError.h"

namespace voq {

namespace {

std::string DirectWayText(int directError) {
  return directError == ENOSYS ? "this kernel offers no direct port access"
                               : "direct port access needs root";
}

std::string PpdevWayText(const TPpdevAccess& ppdev) {
  if (ppdev.Device.empty()) {
    return "no ppdev device has base address 0x378 (are the parport_pc and ppdev modules loaded?)";
  }
  if (ppdev.Error == EACCES || ppdev.Error == EPERM) {
    return ppdev.Device.string() + " needs read and write access, for example through the lp group";
  }
  return ppdev.Device.string() + ": " + std::generic_category().message(ppdev.Error);
}

}  // namespace

TPortPermission RequestPortPermission(int directError, const TPpdevPlace& place,
                                      TPpdevOpener& opener) {
  TPortPermission permission{directError, {}};
  if (!permission.Granted()) permission.Ppdev = OpenPpdevDevice(place, opener);
  return permission;
}

TPortPermission RequestPortPermission() {
  TSystemPpdevOpener opener;
  return RequestPortPermission(RequestDirectPortAccess(), TPpdevPlace{}, opener);
}

std::unique_ptr<TPortBackend> OpenPlayerPort(TPortPermission& permission) {
  if (permission.Granted()) return std::make_unique<TDirectIoPort>(permission);
  TPpdevAccess& ppdev = permission.Ppdev;
  if (ppdev.Opened) {
    ppdev.Error = EBUSY;  // the device now belongs to the port; a second port cannot have it
    return std::make_unique<TPpdevPort>(std::move(ppdev.Opened), ppdev.Device);
  }
  const int error = ppdev.Device.empty() ? ENODEV : ppdev.Error;
  throw TPortError(error, "cannot reach the parallel port at 0x378: " +
                              DirectWayText(permission.Error) + "; " + PpdevWayText(ppdev));
}

}  // namespace voq
