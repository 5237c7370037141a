/*
 * Gets hold of a parallel port in two stages. RequestPortPermission records what the system gave,
 * as error numbers and open files; OpenPlayerPort later turns that record into a backend, or into
 * a TPortError that tells why each way failed. A granted ioperm() fills in DirectLock and a
 * refused one Ppdev, so the other of the two keeps its default. LogPortPermission only reads the
 * record, and has to run before OpenPlayerPort to show a ppdev device as opened, because that call
 * moves the device out.
 */
#include "port/PortAccess.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "common/TraceLog.h"
#include "port/DirectIoPort.h"
#include "port/PortError.h"

namespace voq {

namespace {

std::string DirectWayText(const TDirectAccess& direct) {
  if (direct.Error == ENOSYS) return "this kernel offers no direct port access";
  // Root can meet EPERM too, so the advice to become root is kept for runs that were not root.
  if (direct.Error == EPERM && direct.AsRoot) {
    return "direct port access is refused even to root here (kernel lockdown, or a container without"
           " CAP_SYS_RAWIO)";
  }
  if (direct.Error == EPERM) return "direct port access needs root";
  return "direct port access failed: " + std::generic_category().message(direct.Error);
}

std::string PpdevWayText(const TPpdevAccess& ppdev) {
  // Without a device no open was tried, so this test has to come before Error is read.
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
    // Called with create false, so a missing device is not made as a plain file in its place. When
    // the open fails, its errno is dropped and the lock file's outcome is returned instead.
    TLockAccess device = opener.OpenLock(port.Device, false);
    if (device.Opened) return device;
  }
  return opener.OpenLock(PortLockFile(port.Base, directory), true);
}

}  // namespace

TPortPermission RequestPortPermission(TChosenPort port, TDirectAccess direct, TPpdevOpener& opener,
                                      const std::filesystem::path& lockDirectory) {
  // From here on only permission.Port is valid, since port has been moved from.
  TPortPermission permission{std::move(port), direct, {}, {}};
  if (permission.Granted()) {
    // Only opened here; OpenPlayerPort takes the lock itself, so a command that needs no port
    // never waits for one.
    permission.DirectLock = OpenDirectLock(permission.Port, opener, lockDirectory);
  } else {
    permission.Ppdev = OpenPpdevDevice(permission.Port.Device, opener);
  }
  return permission;
}

namespace {

TDirectAccess RequestDirectAccess(std::uint16_t base) {
  return {RequestDirectPortAccess(base), ::geteuid() == 0};
}

}  // namespace

TPortPermission RequestPortPermission(const std::optional<TPortName>& asked, bool raisedPrivileges) {
  // ChoosePort may throw and has to run before ioperm(): with raised privileges its refusal is
  // what stops the request for an unlisted address.
  TChosenPort port = ChoosePort(asked, ListKernelPorts(TPpdevPlace{}), raisedPrivileges);
  const TDirectAccess direct = RequestDirectAccess(port.Base);
  TSystemPpdevOpener opener;
  return RequestPortPermission(std::move(port), direct, opener);
}

std::vector<TPortPermission> RequestOtherPortPermissions(
    const TPortPermission& own, const std::function<TDirectAccess(std::uint16_t base)>& requestDirect,
    TPpdevOpener& opener, const std::filesystem::path& lockDirectory) {
  std::vector<TPortPermission> others;
  for (const TKernelPort& port : own.Port.Known) {
    // Compared by address, not by device: with own at 0x378 and the list 0x378, 0xD010, only
    // 0xD010 is asked for.
    if (port.Base == own.Port.Base) continue;
    // Known is copied whole, so that an error about this port can still name all the listed ones.
    TChosenPort other{port.Base, port.Device, own.Port.Known};
    others.push_back(RequestPortPermission(std::move(other), requestDirect(port.Base), opener, lockDirectory));
  }
  return others;
}

std::vector<TPortPermission> RequestOtherPortPermissions(const TPortPermission& own) {
  TSystemPpdevOpener opener;
  return RequestOtherPortPermissions(own, RequestDirectAccess, opener);
}

std::unique_ptr<TPortBackend> OpenPlayerPort(TPortPermission& permission, const TWaitNotice& onWait,
                                             TLockWait wait) {
  const std::string port = PortText(permission.Port);
  if (permission.Granted()) {
    const TLockAccess& lock = permission.DirectLock;
    if (!lock.Opened) {
      throw TPortError(lock.Error, "cannot lock " + port + ": " + lock.File.string() + ": " +
                                       std::generic_category().message(lock.Error));
    }
    // The lock comes before the backend exists, so no register is touched while another run is in
    // the middle of a cycle. The open file stays in permission.DirectLock and the lock ends when
    // that is destroyed, so the permission must outlive the use of the backend.
    TakePortLock(*lock.Opened, port, onWait, wait);
    auto direct = std::make_unique<TDirectIoPort>(permission);
    if (LogEnabled()) LogMessage("Port: " + PortWayText(permission));
    return direct;
  }
  TPpdevAccess& ppdev = permission.Ppdev;
  if (ppdev.Opened) {
    // Locked before the TPpdevPort constructor claims the device, so a second run waits here
    // instead of failing at the claim. Here the locked file moves into the backend, and the lock
    // lasts as long as the backend does.
    TakePortLock(*ppdev.Opened, port, onWait, wait);
    ppdev.Error = EBUSY;  // the device now belongs to the port; a second port cannot have it
    auto claimed = std::make_unique<TPpdevPort>(std::move(ppdev.Opened), ppdev.Device);
    if (LogEnabled()) LogMessage("Port: " + PortWayText(permission) + ", claimed");
    return claimed;
  }
  // With no device there was no open and so no errno to pass on; ENODEV takes its place. A second
  // call on a permission whose device was already taken ends here too, with EBUSY.
  const int error = ppdev.Device.empty() ? ENODEV : ppdev.Error;
  throw TPortError(error, "cannot reach the parallel port at " + PortAddressText(permission.Port.Base) + ": " +
                              DirectWayText(permission.Direct) + "; " + PpdevWayText(ppdev) + "; " +
                              KnownPortsText(permission.Port.Known));
}

std::string PortWayText(const TPortPermission& permission) {
  std::string text = PortAddressText(permission.Port.Base);
  if (!permission.Port.Device.empty()) text += " (" + permission.Port.Device.string() + ")";
  return text + (permission.Granted() ? ", by direct access" : ", through its ppdev device");
}

std::string PortNameText(const TChosenPort& port) {
  if (port.Device.empty()) return PortAddressText(port.Base);
  return port.Device.string() + " at " + PortAddressText(port.Base);
}

// Both forms read back through ParsePortName: a device path has a '/' in it, and an address such
// as 0xE010 carries its 0x.
std::string PortOptionText(const TChosenPort& port) {
  return port.Device.empty() ? PortAddressText(port.Base) : port.Device.string();
}

void LogPortPermission(const TPortPermission& permission) {
  if (!LogEnabled()) return;
  const TChosenPort& port = permission.Port;
  LogMessage("Port: " + KnownPortsText(port.Known));
  LogMessage("Port: the port to use is " + PortNameText(port));
  if (permission.Granted()) {
    LogMessage("Port: direct access granted");
    const TLockAccess& lock = permission.DirectLock;
    LogMessage("Port: the lock of direct access, " + lock.File.string() + ", " +
               (lock.Opened ? std::string("opened") : "cannot be opened: " + std::generic_category().message(lock.Error)));
    // After a grant the ppdev way was not tried, and its empty record would read as a missing
    // device.
    return;
  }
  LogMessage("Port: " + DirectWayText(permission.Direct));
  const TPpdevAccess& ppdev = permission.Ppdev;
  LogMessage("Port: " + (ppdev.Opened ? ppdev.Device.string() + " opened" : PpdevWayText(ppdev)));
}

}  // namespace voq
