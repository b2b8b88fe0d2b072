// The layer's session ids: its own 32-bit numbers standing in for Windows
// session ids. A process started by the service manager is in session 0; a
// process started by the layer's launcher "in session N" is in N; any other
// process takes its audit session id (0 when it has none).
//
// A launcher running as root records the session of each process it starts
// in a root-owned launch record (runtime/sessions/launch/PID-STARTTIME);
// descendants inherit it, the nearest recorded ancestor deciding. Thread-safe.
#pragma once

#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kov::platform {

uint32_t current_session_id();

// The session of any process of this machine by the same rules.
Result<uint32_t> session_of_process(pid_t);

// Replaces this process's session id; nullopt restores it. For unit tests only.
void set_session_id_for_testing(std::optional<uint32_t>);

// Records that `pid` (a live process) and its descendants are in `session`.
// Root only: anyone else gets AccessDenied.
Status record_launch_session(pid_t pid, uint32_t session);

// Starts `program` with `args` in `session` and returns its pid; the caller
// reaps it. The program does not run before its record is written, so it
// never sees another session. `environment` nullopt passes this process's own.
// Root only, like record_launch_session.
Result<pid_t> start_in_session(uint32_t session, const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::vector<std::string>>& environment = std::nullopt);

} // namespace kov::platform
