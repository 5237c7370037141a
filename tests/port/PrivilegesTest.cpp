// Giving up the rights of a setuid, setgid or file-capability install, against
// a model of the kernel's rules for changing ids.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "port/PortError.h"
#include "port/Privileges.h"

namespace voq::test {
namespace {

// Tests dropping and detecting raised rights against an in-memory model of the process's
// credentials. The model keeps real, effective and saved ids for user and group plus one
// capability flag, and notes each requested change as text before judging it, so refused attempts
// show up as well. A test sets the starting ids, runs the function, then checks the state left and
// the order of the requests. The fault cases turn on switches that make a call fail, or succeed
// without effect, and expect one exact error line and code.
constexpr unsigned User = 1000;
constexpr unsigned LpGroup = 7;
// Marks an id that a request leaves alone, so one of the three can be changed by itself.
constexpr unsigned Keep = TCredentialCalls::Unchanged;

// setresuid/setresgid as the kernel allows them: anything with effective user
// root, otherwise only ids the process already has as real, effective or saved
// id. Leaving root for ids that are all other than 0 empties the capability
// sets. Faults can be switched on to stand for a broken or hostile system.
class TKernelModel final : public TCredentialCalls {
 public:
  // The test of root started by root leaves both triples unset and relies on them starting as 0.
  TProcessIds Users;
  TProcessIds Groups;
  bool Capabilities = false;

  std::vector<std::string> Changes;   // "uid r e s" / "gid r e s" / "caps", in order
  std::optional<int> FailUserChange;  // errno for the first user id change
  std::optional<int> FailGroupChange;
  bool IgnoreUserChange = false;  // reports success, changes nothing
  bool IgnoreCapabilityClear = false;
  bool AnyoneMayBecomeRoot = false;

  TProcessIds GetUserIds() override { return Users; }
  TProcessIds GetGroupIds() override { return Groups; }

  int SetUserIds(unsigned real, unsigned effective, unsigned saved) override {
    Changes.push_back(Describe("uid", real, effective, saved));
    // The switch stays on, so a second user id change would get the same errno.
    if (FailUserChange) return *FailUserChange;
    // Taken before the ids are overwritten, because the rule below compares the state before and
    // after.
    const bool wasRoot = Users.Real == 0 || Users.Effective == 0 || Users.Saved == 0;
    // With the switch on, a user id change the rules would refuse goes through, whichever ids it
    // names; group changes are not affected.
    if (!Allowed(Users, {real, effective, saved}) && !AnyoneMayBecomeRoot) return EPERM;
    if (IgnoreUserChange) return 0;
    Apply(Users, real, effective, saved);
    // All three ids must have left 0: going from 1000, 0, 0 to 1000, 1000, 1000 empties the
    // capabilities, while 1000, 1000, 0 keeps them, since the saved id could still bring root
    // back.
    if (wasRoot && Users.Real != 0 && Users.Effective != 0 && Users.Saved != 0) Capabilities = false;
    return 0;
  }

  int SetGroupIds(unsigned real, unsigned effective, unsigned saved) override {
    Changes.push_back(Describe("gid", real, effective, saved));
    if (FailGroupChange) return *FailGroupChange;
    // The right to pick any group hangs on the effective user id, not on the group ids. That is
    // why groups have to change before root is given up.
    if (!Allowed(Groups, {real, effective, saved})) return EPERM;
    Apply(Groups, real, effective, saved);
    return 0;
  }

  int ClearCapabilities() override {
    Changes.push_back("caps");
    // Success is reported either way, so the caller can learn of leftovers only by asking
    // HoldsCapabilities afterwards.
    if (!IgnoreCapabilityClear) Capabilities = false;
    return 0;
  }

  bool HoldsCapabilities() override { return Capabilities; }

 private:
  static std::string Describe(const char* kind, unsigned real, unsigned effective, unsigned saved) {
    // A request for effective id 0 alone thus reads "uid - 0 -", the form the tests search for.
    const auto id = [](unsigned value) { return value == Keep ? std::string("-") : std::to_string(value); };
    return std::string(kind) + " " + id(real) + " " + id(effective) + " " + id(saved);
  }

  bool Allowed(const TProcessIds& current, std::initializer_list<unsigned> wanted) const {
    if (Users.Effective == 0) return true;
    for (const unsigned id : wanted) {
      // Each id may match any of the three current ones. With groups 1000, 7, 7 a plain user may
      // set all to 1000, but after that 7 is no longer among them and is refused.
      if (id != Keep && id != current.Real && id != current.Effective && id != current.Saved) return false;
    }
    return true;
  }

  static void Apply(TProcessIds& ids, unsigned real, unsigned effective, unsigned saved) {
    if (real != Keep) ids.Real = real;
    if (effective != Keep) ids.Effective = effective;
    if (saved != Keep) ids.Saved = saved;
  }
};

void ExpectAll(const TProcessIds& ids, unsigned id) {
  EXPECT_EQ(ids.Real, id);
  EXPECT_EQ(ids.Effective, id);
  EXPECT_EQ(ids.Saved, id);
}

TEST(DropPrivileges, SetuidRootInstallEndsAsTheUserForGood) {
  TKernelModel kernel;
  // A setuid root program runs with the caller's real id and 0 as effective and saved id.
  kernel.Users = {User, 0, 0};
  kernel.Groups = {User, User, User};
  kernel.Capabilities = true;
  DropPrivileges(kernel);

  ExpectAll(kernel.Users, User);
  ExpectAll(kernel.Groups, User);
  EXPECT_FALSE(kernel.Capabilities);
  // The groups change while root may still change them; then the user ids;
  // then taking root back is tried and refused.
  ASSERT_GE(kernel.Changes.size(), 3U);
  EXPECT_EQ(kernel.Changes[0], "gid 1000 1000 1000");
  EXPECT_EQ(kernel.Changes[1], "uid 1000 1000 1000");
  // Only its presence is checked, not its place. By then 0 is none of the three user ids, so the
  // model answers EPERM.
  EXPECT_NE(std::find(kernel.Changes.begin(), kernel.Changes.end(), "uid - 0 -"), kernel.Changes.end());
}

TEST(DropPrivileges, SetgidInstallGivesUpTheGroup) {
  TKernelModel kernel;
  kernel.Users = {User, User, User};
  kernel.Groups = {User, LpGroup, LpGroup};
  DropPrivileges(kernel);
  ExpectAll(kernel.Users, User);
  ExpectAll(kernel.Groups, User);
  // Group 7 was the effective group; the attempt to regain it must fail once real, effective and
  // saved are all 1000.
  EXPECT_NE(std::find(kernel.Changes.begin(), kernel.Changes.end(), "gid - 7 -"), kernel.Changes.end());
}

TEST(DropPrivileges, FileCapabilitiesAreClearedThoughTheIdsStay) {
  TKernelModel kernel;
  // No id is 0, so changing ids cannot empty the capabilities here; only the explicit clearing
  // can.
  kernel.Users = {User, User, User};
  kernel.Groups = {User, User, User};
  kernel.Capabilities = true;
  DropPrivileges(kernel);
  EXPECT_FALSE(kernel.Capabilities);
}

TEST(DropPrivileges, RootStartedByRootKeepsItsRights) {
  TKernelModel kernel;
  kernel.Capabilities = true;
  DropPrivileges(kernel);
  ExpectAll(kernel.Users, 0);
  EXPECT_TRUE(kernel.Capabilities);
  // The exact list shows that root neither tries to take 0 back, which would succeed, nor clears
  // its capabilities.
  EXPECT_EQ(kernel.Changes, (std::vector<std::string>{"gid 0 0 0", "uid 0 0 0"}));
}

TEST(HasRaisedPrivileges, SetuidSetgidAndFileCapabilitiesButNotRootItself) {
  struct TCase {
    const char* Case;
    TProcessIds Users;
    TProcessIds Groups;
    bool Capabilities;
    bool Raised;
  };
  // Raised means an effective or saved id that differs from the real one, or capabilities held by
  // a user other than root. SetuidRootSavedOnly counts although its effective id is the user's,
  // because the saved 0 can be switched to.
  const TCase cases[] = {
      {"PlainUser", {User, User, User}, {User, User, User}, false, false},
      {"SetuidRoot", {User, 0, 0}, {User, User, User}, true, true},
      {"SetuidRootSavedOnly", {User, User, 0}, {User, User, User}, false, true},
      {"SetgidLp", {User, User, User}, {User, LpGroup, LpGroup}, false, true},
      {"FileCapabilities", {User, User, User}, {User, User, User}, true, true},
      {"Root", {0, 0, 0}, {0, 0, 0}, true, false},
  };
  for (const TCase& c : cases) {
    TKernelModel kernel;
    kernel.Users = c.Users;
    kernel.Groups = c.Groups;
    kernel.Capabilities = c.Capabilities;
    EXPECT_EQ(HasRaisedPrivileges(kernel), c.Raised) << c.Case;
    // Asking must not change anything: no request may have been made.
    EXPECT_TRUE(kernel.Changes.empty()) << c.Case;
  }
}

struct TDropFault {
  const char* Case;
  // A plain function pointer is enough because the lambdas below capture nothing.
  void (*Arrange)(TKernelModel&);
  int Code;
  std::string Line;
  friend void PrintTo(const TDropFault& value, std::ostream* out) { *out << value.Case; }
};

// A refused change carries the errno of the call. In the other three cases the calls reported
// success, so there is no errno to pass on and EPERM is expected. CapabilitiesLeft also starts
// from plain user ids: with root ids, the model would empty the capabilities on the user id change
// and the switch would have no effect.
const TDropFault DropFaults[] = {
    {"GroupChangeRefused", [](TKernelModel& k) { k.FailGroupChange = EPERM; }, EPERM,
     "cannot drop privileges: cannot set the group ids to 1000"},
    {"UserChangeRefused", [](TKernelModel& k) { k.FailUserChange = EAGAIN; }, EAGAIN,
     "cannot drop privileges: cannot set the user ids to 1000"},
    {"UserChangeWithoutEffect", [](TKernelModel& k) { k.IgnoreUserChange = true; }, EPERM,
     "cannot drop privileges: the ids did not change"},
    {"RootCanBeTakenBack", [](TKernelModel& k) { k.AnyoneMayBecomeRoot = true; }, EPERM,
     "cannot drop privileges: the former user id 0 can be taken back"},
    {"CapabilitiesLeft", [](TKernelModel& k) { k.IgnoreCapabilityClear = true; k.Users = {User, User, User}; },
     EPERM, "cannot drop privileges: capabilities are left"},
};

class DropPrivilegesFault : public testing::TestWithParam<TDropFault> {};

TEST_P(DropPrivilegesFault, EndsWithOneLine) {
  TKernelModel kernel;
  kernel.Users = {User, 0, 0};
  kernel.Groups = {User, User, User};
  kernel.Capabilities = true;
  // Runs after the setuid root start is in place, so a case can replace those ids as well as turn
  // on a switch.
  GetParam().Arrange(kernel);
  try {
    DropPrivileges(kernel);
    FAIL() << "the drop should have failed";
  } catch (const TPortError& error) {
    EXPECT_EQ(std::string(error.what()), GetParam().Line);
    EXPECT_EQ(error.code().value(), GetParam().Code);
  }
  // Tests whether the switch is set. The single entry is then the failed group request itself;
  // going on to the user ids would leave a process that had lost root but kept its groups.
  if (kernel.FailGroupChange) {
    EXPECT_EQ(kernel.Changes.size(), 1U) << "no user id change after a failed group change";
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, DropPrivilegesFault, testing::ValuesIn(DropFaults),
                         [](const auto& test) { return std::string(test.param.Case); });

}  // namespace
}  // namespace voq::test
