// The engine's start of the administration console for a tray request: the
// rights come from the verified owner of the requested session (the tray
// buffer's rights helper), and the console starts through the program
// launcher's steps, as root in that session with a clean environment plus the
// session owner's checked display variables. A session that cannot be
// verified starts nothing. Used by the engine thread only.
#pragma once

#include "foundation/history_logger.h"
#include "foundation/program_launcher.h"
#include "foundation/settings_store.h"
#include "foundation/tray_buffer.h"

#include <optional>
#include <sys/types.h>

namespace kov {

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

    SettingsStore& m_store;
    HistoryLogger& m_history;
    ProgramLauncher m_launcher;
};

} // namespace kov
