// The engine's start of the administration console for a tray request: the
// rights come from the verified owner of the requested session (the tray
// buffer's rights helper), the console runs as root in that session with a
// clean environment plus the session owner's checked display variables. The
// privilege steps log their failures and the launch goes on; a session that
// cannot be verified starts nothing. Used by the engine thread only.
#pragma once

#include "foundation/history_logger.h"
#include "foundation/settings_store.h"
#include "foundation/tray_buffer.h"
#include "platform/result.h"

#include <functional>
#include <optional>
#include <sys/types.h>

namespace kov {

enum class LaunchStep { OpenProcessToken, LookupPrivilegeValue, AdjustTokenPrivileges, SetTokenInformation, CreateProcessAsUserW };

// The step's name in the error log.
const char* launch_step_name(LaunchStep);

// The errno a step is to fail with instead of running (0: it runs). For tests.
using LaunchFaults = std::function<int(LaunchStep)>;

// The errno that stands for a failure of the layer.
int error_number_of(const platform::Error&);

class ConsoleLauncher {
public:
    ConsoleLauncher(SettingsStore& store, HistoryLogger& history, LaunchFaults faults = {});

    // Reads the buffer, sets the two log-in flags and starts the console.
    // `buffer` is the engine's read-only view (nullptr when it has none).
    // The console's pid, or nothing when it was not started.
    std::optional<pid_t> LaunchConsole(TrayBuffer* buffer);

private:
    std::optional<pid_t> launch_nt(TrayBuffer* buffer);
    std::optional<pid_t> launch_9x();
    // Runs `step` unless a fault is injected; logs a failure. True when it succeeded.
    bool step(LaunchStep, const std::function<platform::Status()>& body);
    void log_failure(const char* step, int error);

    SettingsStore& m_store;
    HistoryLogger& m_history;
    LaunchFaults m_faults;
};

} // namespace kov
