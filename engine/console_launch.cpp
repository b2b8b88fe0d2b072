/*
 * Starts the administration console by one of two paths, chosen by the machine's family. On the NT
 * path the tray buffer is read, the session's rights are worked out from it, both log-in flags are
 * stored and the launcher starts the program; a failure before the flags leaves them as they were.
 * The 9x path needs no buffer and stores fixed flags.
 */
#include "engine/console_launch.h"

#include "platform/file_names.h"
#include "platform/process_launch.h"
#include "platform/profile.h"

namespace kov {

ConsoleLauncher::ConsoleLauncher(SettingsStore& store, HistoryLogger& history, LaunchFaults faults)
    : m_store(store)
    , m_history(history)
    , m_launcher(history, std::move(faults))
{
}

std::optional<pid_t> ConsoleLauncher::LaunchConsole(TrayBuffer* buffer)
{
    if (platform::profile().platform == platform::OsFamily::Win9x)
        return launch_9x();
    return launch_nt(buffer);
}

std::optional<pid_t> ConsoleLauncher::launch_nt(TrayBuffer* buffer)
{
    // The rights come from the session's verified owner, not from the flags.
    if (!buffer || !buffer->IsOpen()) {
        m_history.WriteError("The console was not started: the tray buffer is not mapped");
        return std::nullopt;
    }
    buffer->Read();
    auto rights = verified_console_rights(*buffer);
    if (!rights.ok()) {
        m_history.WriteError("The console was not started for session " + std::to_string(buffer->SessionId()) + ": "
            + rights.error().message);
        return std::nullopt;
    }
    // Both flags are written before the start, so that a console reading them as it comes up finds
    // this session's rights. They stay written when the start then fails.
    m_store.SetUserLoggedIn(rights->user_logged_in);
    m_store.SetAdministratorLoggedIn(rights->administrator_logged_in);
    return m_launcher.Start(m_store.BinFolder() + "/" + platform::kConsoleProgram, true, rights->session);
}

std::optional<pid_t> ConsoleLauncher::launch_9x()
{
    m_store.SetUserLoggedIn(1);
    m_store.SetAdministratorLoggedIn(0);
    std::string program = m_store.BinFolder() + "/" + platform::kConsoleProgram;
    // The one session of the machine, when its owner has left an entry.
    auto start = platform::session_process_start(0, program, {});
    if (!start.ok()) {
        // The failed result is replaced by a fresh start record with only the program and a clean
        // environment, so the console still starts when session 0 has no entry.
        start = platform::ProcessStart {};
        start->program = program;
        start->environment = platform::clean_environment();
    }
    auto pid = platform::start_detached(*start);
    if (!pid.ok()) {
        m_launcher.LogStepError("CreateProcess", error_number_of(pid.error()));
        return std::nullopt;
    }
    return *pid;
}

} // namespace kov
