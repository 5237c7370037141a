#pragma once
// How the program gets to the parallel port the player is on (PortChoice.h
// says which one). Two ways, tried at start-up in this order:
//   1. direct: ioperm() grants the process the port's three registers (root);
//   2. ppdev: when ioperm is refused, the port's ppdev device is opened (read
//      and write access to it, e.g. through the lp group). Opening claims
//      nothing and touches no register.
// Both happen at start-up, on every run that may carry out a command and
// before the command is looked at, so that a setuid or setgid install can
// take the port with its extra rights and then give them up at once
// (Privileges.h). Only a command that needs the port looks at the outcome,
// through OpenPlayerPort, which also makes the run the only one on the port
// (PortLock.h).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "port/PortBackend.h"
#include "port/PortChoice.h"
#include "port/PortLock.h"
#include "port/PpdevPort.h"

namespace voq {

// The outcome of the direct way.
struct TDirectAccess {
  int Error = 0;       // 0 when ioperm() granted the registers, else its errno
  bool AsRoot = false;  // the request was made with root's effective user id
};

// The outcome of the start-up.
struct TPortPermission {
  TChosenPort Port;
  TDirectAccess Direct;
  TPpdevAccess Ppdev;       // tried only when ioperm() was refused
  TLockAccess DirectLock;   // opened only when ioperm() granted the port
  bool Granted() const noexcept { return Direct.Error == 0; }
};

// Chooses the port (asked for on the command line, or the default) among
// those the kernel lists under /proc, then asks for it: ioperm() for its
// three registers, then, when that is refused, its ppdev device under /dev.
// When ioperm() grants the port, what the direct way locks is opened too: the
// port's ppdev device when it opens, else the port's lock file in
// lockDirectory (created when missing). Throws TPortError, before anything is
// asked of the kernel, when the choice is refused (ChoosePort); the requests
// themselves never fail, their outcome is kept.
TPortPermission RequestPortPermission(const std::optional<TPortName>& asked, bool raisedPrivileges);
// The same after the choice, with the direct way's outcome handed in and the
// files opened through opener.
TPortPermission RequestPortPermission(TChosenPort port, TDirectAccess direct, TPpdevOpener& opener,
                                      const std::filesystem::path& lockDirectory = LockDirectory);

// The other parallel ports the kernel lists besides the one of own (by base
// address), each asked for as RequestPortPermission asks for a run's own
// port, lowest number first: for a run that looks for the player on every
// port. Like the run's own port, they are asked for at start-up, while the
// rights of a setuid or setgid install are held; only ports the kernel lists
// are ever asked for.
std::vector<TPortPermission> RequestOtherPortPermissions(const TPortPermission& own);
// The same with the direct way's request handed in (ioperm() for a base
// address) and the files opened through opener.
std::vector<TPortPermission> RequestOtherPortPermissions(
    const TPortPermission& own, const std::function<TDirectAccess(std::uint16_t base)>& requestDirect,
    TPpdevOpener& opener, const std::filesystem::path& lockDirectory = LockDirectory);

// The backend a command uses to reach the player: direct when ioperm() was
// granted, else ppdev on the device opened at start-up (claimed now; the
// device is taken out of the permission). Before the first register access
// the port's lock is taken: when another run holds it, onWait hears once
// that this run waits, and the run waits for the other's end (with
// TLockWait::DoNotWait it does not wait, and throws). Throws TPortError with
// one clear line, naming the port tried and the ports the kernel knows, when
// neither way is open, when another driver holds the port, or when the lock
// cannot be taken. The trace log hears the way taken.
std::unique_ptr<TPortBackend> OpenPlayerPort(TPortPermission& permission, const TWaitNotice& onWait = {},
                                             TLockWait wait = TLockWait::Wait);

// The port and the way to it, as a user reads them once OpenPlayerPort has
// opened it: "0x378 (/dev/parport0), by direct access", "0xE010
// (/dev/parport1), through its ppdev device".
std::string PortWayText(const TPortPermission& permission);
// How the port is named: "/dev/parport1 at 0xE010", "0x378" for a port the
// kernel does not list.
std::string PortNameText(const TChosenPort& port);
// What --port takes to name the port: its device, else its address.
std::string PortOptionText(const TChosenPort& port);

// Writes the start-up's outcome to the trace log: the ports the kernel
// lists, the port chosen, what each way gave and what the direct way locks.
// The start-up runs before a trace can be opened (a setuid install opens it
// only after giving up its rights), so its decisions are traced afterwards.
void LogPortPermission(const TPortPermission& permission);

}  // namespace voq
