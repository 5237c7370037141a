/*
 * Keeps runs apart on a port with flock(): TakePortLock first tries without blocking, so that it
 * can tell the user before it waits, and reports failure as a TPortError.
 */
#include "port/PortLock.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/TraceLog.h"
#include "port/PortChoice.h"
#include "port/PortError.h"

namespace voq {

int LockDescriptor(int fd, bool wait) noexcept {
  const int operation = wait ? LOCK_EX : LOCK_EX | LOCK_NB;
  while (::flock(fd, operation) != 0) {
    // EINTR means a signal broke off the call with the lock still not held, so it is repeated;
    // other errors, EWOULDBLOCK among them, go to the caller.
    if (errno != EINTR) return errno;
  }
  return 0;
}

TLockFile::~TLockFile() { ::close(Fd); }

int TLockFile::Lock(bool wait) noexcept { return LockDescriptor(Fd, wait); }

std::filesystem::path PortLockFile(std::uint16_t base, const std::filesystem::path& directory) {
  return directory / ("voqcmdline-" + PortAddressText(base) + ".lock");
}

void TakePortLock(TPortLock& lock, const std::string& port, const TWaitNotice& onWait, TLockWait wait) {
  int error = lock.Lock(false);
  if (error == EWOULDBLOCK && wait == TLockWait::DoNotWait) {
    if (LogEnabled()) LogMessage("Port: " + port + " is locked by another run");
    throw TPortError(error, "cannot lock " + port + ": another run is using it");
  }
  if (error == EWOULDBLOCK) {
    if (LogEnabled()) LogMessage("Port: " + port + " is locked by another run; waiting");
    if (onWait) onWait("voqcmdline: waiting for " + port + ", which another run is using");
    // This result replaces the first EWOULDBLOCK, so the check below judges only the blocking
    // call.
    error = lock.Lock(true);
  }
  if (error != 0) {
    const std::string line = "cannot lock " + port + ": " + std::generic_category().message(error);
    if (LogEnabled()) LogMessage("Port: " + line);
    throw TPortError(error, line);
  }
  if (LogEnabled()) LogMessage("Port: " + port + " locked for this run");
}

}  // namespace voq
