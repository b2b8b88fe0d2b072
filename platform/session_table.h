// The session table: one file per session (runtime/sessions/N) naming the
// session's owner and its display environment, so that root programs started
// into that session can show their windows there. The tray writes its
// session's entry from inside the session; the entry's owner is the file's
// owner, which the sticky sessions folder keeps anyone else from replacing.
// Reading never trusts a value without checking it against that owner.
#pragma once

#include "platform/result.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kov::platform {

// The variables a session entry carries, and the only ones it may carry.
inline constexpr const char* kDisplayVariables[] = {
    "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
};

using EnvironmentVariables = std::vector<std::pair<std::string, std::string>>;

struct SessionEntry {
    uint32_t session { 0 };
    uid_t owner { 0 };
    EnvironmentVariables display; // only names of kDisplayVariables
};

// The display variables among "NAME=value" strings (such as environ).
EnvironmentVariables display_variables_of(const std::vector<std::string>& environment);
EnvironmentVariables display_variables_of_this_process();

// Creates the sessions folder (root only), so that users can write their entries.
Status prepare_session_table();

// Writes the entry of this process's own session, owned by this process's
// user. AccessDenied when another user's entry holds the session.
Status write_session_entry(const EnvironmentVariables& display);

// Removes this process's own session entry, if it is its owner's.
Status remove_session_entry();

// Reads a session's entry as written; values are not yet checked.
Result<SessionEntry> read_session_entry(uint32_t session);

// Whether the entry's owner has a live process in the entry's session: an
// entry written ahead for a session its writer is not in does not count.
bool session_owner_is_present(const SessionEntry&);

// The groups the entry's owner holds in the entry's session, as the kernel
// has them: the real gid and the supplementary groups of each of the owner's
// processes there (a set-group-id program adds only its effective gid, which
// is left out). AccessDenied when the owner has no process in the session.
Result<std::vector<gid_t>> session_owner_groups(const SessionEntry&);

// The environment for a program that root starts into `session`: a clean
// base (PATH, the machine root) plus only those display variables of the
// session's entry that check out against its owner. NotFound without an
// entry; AccessDenied when the owner is not in the session.
Result<std::vector<std::string>> session_start_environment(uint32_t session);

// The display variables of `entry` that check out against its owner (a
// path must be its owner's, a bus address a socket of its owner's, ...).
EnvironmentVariables checked_display_variables(const SessionEntry& entry);

} // namespace kov::platform
