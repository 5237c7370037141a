/*
 * Gives up set-id and capability rights through a replaceable set of system calls, and reports
 * whether a process has such rights at all. The drop remembers the ids it started with, changes
 * them, clears the capabilities, then tests the result by trying to take the old ids back. Any
 * step that fails ends in a TPortError carrying an errno value, possibly with the drop half done.
 * The overloads without arguments run the same logic on the real system calls.
 */
#include "port/Privileges.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>

#include "port/PortError.h"

namespace voq {

namespace {

constexpr unsigned RootId = 0;

[[noreturn]] void Fail(int error, const std::string& what) {
  throw TPortError(error, "cannot drop privileges: " + what);
}

bool AllEqual(const TProcessIds& ids, unsigned id) {
  return ids.Real == id && ids.Effective == id && ids.Saved == id;
}

// Taking one of the former ids back as the effective id must be refused now.
template <typename TSet>
void CheckCannotRegain(std::initializer_list<unsigned> former, unsigned real, const char* kind,
                       TSet set) {
  for (const unsigned id : former) {
    // Setting the real id again would succeed and prove nothing. For ids 1000/0/0 only 0 is tried;
    // for a real id of 0 that entry is skipped.
    if (id == real) continue;
    if (set(id) == 0) {
      Fail(EPERM, std::string("the former ") + kind + " id " + std::to_string(id) + " can be taken back");
    }
  }
}

struct TCapabilitySets {
  // Pid 0 addresses the calling thread, so capset changes the sets of that thread only.
  __user_cap_header_struct Header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 splits each 64-bit set over two 32-bit entries. Zeroed entries are what capset needs
  // to clear all the sets; capget overwrites them.
  __user_cap_data_struct Data[_LINUX_CAPABILITY_U32S_3]{};
};

}  // namespace

TProcessIds TSystemCredentialCalls::GetUserIds() {
  uid_t real = 0, effective = 0, saved = 0;
  ::getresuid(&real, &effective, &saved);
  return {real, effective, saved};
}

TProcessIds TSystemCredentialCalls::GetGroupIds() {
  gid_t real = 0, effective = 0, saved = 0;
  ::getresgid(&real, &effective, &saved);
  return {real, effective, saved};
}

int TSystemCredentialCalls::SetUserIds(unsigned real, unsigned effective, unsigned saved) {
  return ::setresuid(real, effective, saved) == 0 ? 0 : errno;
}

int TSystemCredentialCalls::SetGroupIds(unsigned real, unsigned effective, unsigned saved) {
  return ::setresgid(real, effective, saved) == 0 ? 0 : errno;
}

int TSystemCredentialCalls::ClearCapabilities() {
  TCapabilitySets sets;
  return ::syscall(SYS_capset, &sets.Header, sets.Data) == 0 ? 0 : errno;
}

bool TSystemCredentialCalls::HoldsCapabilities() {
  TCapabilitySets sets;
  if (::syscall(SYS_capget, &sets.Header, sets.Data) != 0) return true;  // cannot tell: assume the worst
  for (const auto& data : sets.Data) {
    if (data.permitted != 0 || data.effective != 0) return true;
  }
  return false;
}

bool HasRaisedPrivileges(TCredentialCalls& calls) {
  const TProcessIds users = calls.GetUserIds();
  const TProcessIds groups = calls.GetGroupIds();
  if (!AllEqual(users, users.Real) || !AllEqual(groups, groups.Real)) return true;
  // Root normally holds capabilities, so they count as extra only for other users.
  return users.Real != RootId && calls.HoldsCapabilities();
}

bool HasRaisedPrivileges() {
  TSystemCredentialCalls calls;
  return HasRaisedPrivileges(calls);
}

void DropPrivileges(TCredentialCalls& calls) {
  // Read before any change: the former effective and saved ids are needed for the checks at the
  // end.
  const TProcessIds users = calls.GetUserIds();
  const TProcessIds groups = calls.GetGroupIds();

  if (const int error = calls.SetGroupIds(groups.Real, groups.Real, groups.Real)) {
    Fail(error, "cannot set the group ids to " + std::to_string(groups.Real));
  }
  if (const int error = calls.SetUserIds(users.Real, users.Real, users.Real)) {
    Fail(error, "cannot set the user ids to " + std::to_string(users.Real));
  }
  const bool root = users.Real == RootId;
  if (!root) {
    if (const int error = calls.ClearCapabilities()) Fail(error, "cannot clear the capabilities");
  }

  if (!AllEqual(calls.GetUserIds(), users.Real) || !AllEqual(calls.GetGroupIds(), groups.Real)) {
    Fail(EPERM, "the ids did not change");
  }
  if (root) return;  // root keeps its rights: it had them before it started us
  // Must follow the clearing of capabilities, since CAP_SETUID would let any of these attempts
  // succeed. Root is tried even when it was not a former id.
  CheckCannotRegain({RootId, users.Effective, users.Saved}, users.Real, "user", [&](unsigned id) {
    return calls.SetUserIds(TCredentialCalls::Unchanged, id, TCredentialCalls::Unchanged);
  });
  CheckCannotRegain({RootId, groups.Effective, groups.Saved}, groups.Real, "group", [&](unsigned id) {
    return calls.SetGroupIds(TCredentialCalls::Unchanged, id, TCredentialCalls::Unchanged);
  });
  if (calls.HoldsCapabilities()) Fail(EPERM, "capabilities are left");
}

void DropPrivileges() {
  TSystemCredentialCalls calls;
  DropPrivileges(calls);
}

}  // namespace voq
