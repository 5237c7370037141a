#pragma once
// Giving up the extra rights of a setuid or setgid install for good. The
// program takes the port at start-up (PortAccess.h) with whatever rights it
// was started with, and calls DropPrivileges straight after: from then on it
// runs with the real user's and group's ids only, before it reads a file name
// from the command line or creates any file.
//
// What survives the drop is what the start-up already holds: the ioperm()
// permission (kept by the kernel across the change of ids) or the open ppdev
// device. Nothing else is kept.

#include <sys/types.h>

namespace voq {

struct TProcessIds {
  unsigned Real = 0;
  unsigned Effective = 0;
  unsigned Saved = 0;
};

// The system calls the drop is made of; a fake stands in for them in tests.
class TCredentialCalls {
 public:
  // Passed to SetUserIds or SetGroupIds for an id that stays as it is.
  static constexpr unsigned Unchanged = static_cast<unsigned>(-1);

  virtual ~TCredentialCalls() = default;
  virtual TProcessIds GetUserIds() = 0;
  virtual TProcessIds GetGroupIds() = 0;
  // setresuid(2) and setresgid(2): 0 or the errno.
  virtual int SetUserIds(unsigned real, unsigned effective, unsigned saved) = 0;
  virtual int SetGroupIds(unsigned real, unsigned effective, unsigned saved) = 0;
  // Empties the permitted, effective and inheritable capability sets: 0 or the errno.
  virtual int ClearCapabilities() = 0;
  // True while any capability is permitted or effective.
  virtual bool HoldsCapabilities() = 0;

 protected:
  TCredentialCalls() = default;
  TCredentialCalls(const TCredentialCalls&) = default;
  TCredentialCalls& operator=(const TCredentialCalls&) = default;
};

// The real system calls.
class TSystemCredentialCalls final : public TCredentialCalls {
 public:
  TProcessIds GetUserIds() override;
  TProcessIds GetGroupIds() override;
  int SetUserIds(unsigned real, unsigned effective, unsigned saved) override;
  int SetGroupIds(unsigned real, unsigned effective, unsigned saved) override;
  int ClearCapabilities() override;
  bool HoldsCapabilities() override;
};

// Whether the process runs with rights its user does not have by himself: an
// effective or saved user or group id other than the real one (a setuid or
// setgid install), or, for a user other than root, a capability (an install
// with file capabilities).
bool HasRaisedPrivileges(TCredentialCalls& calls);
bool HasRaisedPrivileges();

// Sets the real, effective and saved group ids to the real group id, then the
// user ids to the real user id (the group first, while the rights to change it
// are still there); for a user other than root also empties the capability
// sets (an install with file capabilities keeps the user's ids but not them).
// Then checks that every id is the real one, and, for a user other than root,
// that neither root nor the former effective or saved ids can be taken back
// and that no capability is left. A process started without extra rights
// goes through unchanged. The supplementary groups are the invoking user's
// own (exec does not change them) and stay. Throws TPortError on any failure:
// the caller must then end without doing anything else.
void DropPrivileges(TCredentialCalls& calls);
void DropPrivileges();

}  // namespace voq
