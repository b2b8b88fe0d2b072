// Who this process is, in the terms the account checks need: the effective
// uid and gid and the supplementary groups; and group lookup by name or by
// numeric gid. Unit tests may replace the identity in-process; nothing else
// can (no environment variable or file changes it). Thread-safe.
#pragma once

#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kov::platform {

struct ProcessIdentity {
    uid_t uid { 0 };            // effective uid
    gid_t gid { 0 };            // effective gid
    std::vector<gid_t> groups;  // supplementary groups

    bool is_root() const { return uid == 0; }
    // Whether the effective gid or one of the supplementary groups is `group`.
    bool has_group(gid_t group) const;
};

// This process's identity: the one a unit test installed, else the real one.
Result<ProcessIdentity> current_identity();

// The identity of the running process as the kernel sees it, ignoring the seam.
Result<ProcessIdentity> real_identity();

// Installs an identity, or a failure to report, for this process; nullopt
// restores the real one. For unit tests only.
void set_identity_for_testing(std::optional<Result<ProcessIdentity>>);

// The capabilities this process holds in effect, as the kernel keeps them.
struct ProcessCapabilities {
    uint64_t effective { 0 };
    bool has(int capability) const { return capability >= 0 && capability < 64 && (effective >> capability) & 1u; }
};
Result<ProcessCapabilities> current_capabilities();

// A group given by name or as a decimal gid. A decimal text is taken as the
// gid itself, without a group database entry; a name is looked up locally.
Result<gid_t> lookup_group(const std::string& name_or_gid);

// An account of the user database.
struct AccountEntry {
    uid_t uid { 0 };
    gid_t gid { 0 }; // primary group
    std::string name;
    std::string home;
    std::string shell;
};
// The account named `name` (as typed: "DOMAIN\\user" names a domain account
// where the name service knows domains). NotFound when there is none.
Result<AccountEntry> lookup_account(const std::string& name);

// Every group a user belongs to by the group database, its primary group first.
Result<std::vector<gid_t>> groups_of_user(uid_t);

} // namespace kov::platform
