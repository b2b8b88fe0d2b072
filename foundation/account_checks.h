// Questions about the calling process's account: is it the system account,
// an administrator, a member of "KOVRA Administrators" or "KOVRA Users", and
// which session it runs in. The system account is root; the administrators
// are root and the members of the profile's admin groups; the two KOVRA
// groups are the profile's kovra_administrators_group and kovra_users_group.
// Stateless; every question may be asked on any thread.
#pragma once

#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kov {

class SystemAccountCheck {
public:
    static bool IsLocalSystem();
    static bool IsAdministrator();
    static bool IsKovraAdministrator();
    static bool IsKovraUser();
    // The process's session; 0 when it cannot be told.
    static uint32_t CurrentSessionId();

    // The accounts the questions compare with.
    static uid_t LocalSystemSid() { return 0; }
    // The admin groups that exist on this computer.
    static std::vector<gid_t> AdministratorsSid();
    // The local groups, or nothing when they do not exist.
    static std::optional<gid_t> KovraAdministratorsSid();
    static std::optional<gid_t> KovraUsersSid();

    // Tells the user that a step of a check failed, with the system's text
    // for `code` (an errno value), or the code in hexadecimal without one.
    static void ShowSystemError(const std::string& step, int code);
};

// Whether an account belongs to the profile's two groups, decided by the
// calling process from the group database (the account's groups with its
// primary one), not by anything the account's own processes say. NotFound
// when the account has no entry.
struct AccountMembership {
    bool kovra_administrator { false };
    bool kovra_user { false };
};
platform::Result<AccountMembership> account_membership(uid_t);

} // namespace kov
