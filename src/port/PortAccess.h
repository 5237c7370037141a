#pragma once
// How the program gets to the parallel port at 0x378. Two ways, tried at
// start-up in this order:
//   1. direct: ioperm() grants the process the three registers (root);
//   2. ppdev: when ioperm is refused, the ppdev device whose base address is
//      0x378 is opened (read and write access to it, e.g. through the lp
//      group). Opening claims nothing and touches no register.
// Both happen at start-up, on every run and before the command line is looked
// at, so that a setuid or setgid install can take the port with its extra
// rights and then give them up at once (Privileges.h). Only a command that
// needs the port looks at the outcome, through OpenPlayerPort.

#include <memory>

#include "port/PortBackend.h"
#include "port/PpdevPort.h"

namespace voq {

// The outcome of the start-up.
struct TPortPermission {
  int Error = 0;       // 0 when ioperm() granted the registers, else its errno
  TPpdevAccess Ppdev;  // tried only when ioperm() was refused
  bool Granted() const noexcept { return Error == 0; }
};

// ioperm(0x378, 3, 1), then, when it is refused, the ppdev device under /proc
// and /dev. Never fails by itself: the outcome is kept.
TPortPermission RequestPortPermission();
// The same after an ioperm() outcome of directError, with the ppdev device
// searched in place and opened through opener.
TPortPermission RequestPortPermission(int directError, const TPpdevPlace& place,
                                      TPpdevOpener& opener);

// The backend a command uses to reach the player: direct when ioperm() was
// granted, else ppdev on the device opened at start-up (claimed now; the
// device is taken out of the permission). Throws TPortError with one clear
// line when neither way is open, or when another driver holds the port.
std::unique_ptr<TPortBackend> OpenPlayerPort(TPortPermission& permission);

}  // namespace voq
