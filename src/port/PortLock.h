#pragma once
// One run per port. Two runs that drive the player's controller at once break
// each other's register cycles, and a cycle broken in the middle of a page can
// deliver wrong bytes that pass every check. So a run holds the port for its
// whole command: it takes an exclusive flock(2) on a file that stands for the
// port before its first register access, and a second run on the same port
// waits until the first has ended.
//
// The lock belongs to the kernel: it is given back when the last descriptor
// of the open file closes, so a run that dies or is killed frees the port.
// It needs no rights beyond an open descriptor, so a setuid or setgid install
// opens the file at start-up with its extra rights and locks it later, after
// the drop. The file is the port's ppdev device when the kernel lists one for
// the port, by either way in (the ppdev way has it open anyway); without a
// device, only direct access can reach the port, which only root has, and the
// file is a lock file of the port's own under /run/lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace voq {

class TPortLock {
 public:
  virtual ~TPortLock() = default;
  // flock(LOCK_EX), or with wait false flock(LOCK_EX | LOCK_NB): 0 once the
  // lock is ours, EWOULDBLOCK when another run holds it and wait is false,
  // else the errno.
  virtual int Lock(bool wait) noexcept = 0;

 protected:
  TPortLock() = default;
  TPortLock(const TPortLock&) = default;
  TPortLock& operator=(const TPortLock&) = default;
};

// flock(2) on an open file descriptor, which it owns.
class TLockFile final : public TPortLock {
 public:
  explicit TLockFile(int fd) noexcept : Fd(fd) {}
  ~TLockFile() override;
  TLockFile(const TLockFile&) = delete;
  TLockFile& operator=(const TLockFile&) = delete;

  int Lock(bool wait) noexcept override;

 private:
  int Fd;
};

// flock(2) on fd, retried when a signal interrupts the wait: 0 or the errno.
int LockDescriptor(int fd, bool wait) noexcept;

// Where the lock files of ports without a ppdev device are kept.
inline const std::filesystem::path LockDirectory{"/run/lock"};

// The lock file of the port at base: "voqcmdline-0x378.lock" in directory.
std::filesystem::path PortLockFile(std::uint16_t base, const std::filesystem::path& directory);

// What the direct way locks, opened at start-up: the file tried last, and
// either the file opened or the errno of the open.
struct TLockAccess {
  std::filesystem::path File;
  std::unique_ptr<TPortLock> Opened;
  int Error = 0;
};

// Tells once that the run waits, with the line to show (no line feed).
using TWaitNotice = std::function<void(const std::string& line)>;

// Whether a run that finds the port held waits for it.
enum class TLockWait : std::uint8_t { Wait, DoNotWait };

// Makes lock ours. When another run holds it, tells onWait (when given) that
// this run waits for port ("the port at 0x378", say), then waits as long as
// it takes; a signal that ends the program ends the wait with it. With
// TLockWait::DoNotWait it does not wait: TPortError with EWOULDBLOCK, "...
// another run is using it". Throws TPortError with one line when the lock
// cannot be taken. The trace log hears what happened.
void TakePortLock(TPortLock& lock, const std::string& port, const TWaitNotice& onWait,
                  TLockWait wait = TLockWait::Wait);

}  // namespace voq
