#include "engine/console_launch.h"

#include "platform/file_names.h"
#include "platform/identity.h"
#include "platform/process_launch.h"
#include "platform/profile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kov {

namespace {

// The capability sets of this process, as the kernel keeps them.
platform::Status read_capabilities(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3])
{
    __user_cap_header_struct header {};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    if (::syscall(SYS_capget, &header, data) != 0)
        return platform::Error::from_errno("capget");
    return {};
}

bool has_effective(const __user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3], int capability)
{
    return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

} // namespace

const char* launch_step_name(LaunchStep step)
{
    switch (step) {
    case LaunchStep::OpenProcessToken:
        return "OpenProcessToken";
    case LaunchStep::LookupPrivilegeValue:
        return "LookupPrivilegeValue";
    case LaunchStep::AdjustTokenPrivileges:
        return "AdjustTokenPrivileges";
    case LaunchStep::SetTokenInformation:
        return "SetTokenInformation";
    case LaunchStep::CreateProcessAsUserW:
        return "CreateProcessAsUserW";
    }
    return "?";
}

int error_number_of(const platform::Error& error)
{
    if (error.system_error != 0)
        return error.system_error;
    switch (error.code) {
    case platform::ErrorCode::NotFound:
        return ENOENT;
    case platform::ErrorCode::AccessDenied:
        return EACCES;
    case platform::ErrorCode::InvalidArgument:
        return EINVAL;
    case platform::ErrorCode::AlreadyExists:
        return EEXIST;
    case platform::ErrorCode::Busy:
        return EBUSY;
    case platform::ErrorCode::TimedOut:
        return ETIMEDOUT;
    default:
        return EIO;
    }
}

ConsoleLauncher::ConsoleLauncher(SettingsStore& store, HistoryLogger& history, LaunchFaults faults)
    : m_store(store)
    , m_history(history)
    , m_faults(std::move(faults))
{
}

std::optional<pid_t> ConsoleLauncher::LaunchConsole(TrayBuffer* buffer)
{
    if (platform::profile().platform == platform::OsFamily::Win9x)
        return launch_9x();
    return launch_nt(buffer);
}

void ConsoleLauncher::log_failure(const char* step, int error)
{
    const char* text = ::strerrordesc_np(error);
    char line[512];
    std::snprintf(line, sizeof line, "%s failed with error %d: %s", step, error, text ? text : "Unknown error");
    m_history.WriteError(line);
}

bool ConsoleLauncher::step(LaunchStep which, const std::function<platform::Status()>& body)
{
    int injected = m_faults ? m_faults(which) : 0;
    if (injected != 0) {
        log_failure(launch_step_name(which), injected);
        return false;
    }
    auto done = body();
    if (!done.ok()) {
        log_failure(launch_step_name(which), error_number_of(done.error()));
        return false;
    }
    return true;
}

std::optional<pid_t> ConsoleLauncher::launch_nt(TrayBuffer* buffer)
{
    // The privilege to start a program into another session is root's: the
    // identity, the capability sets, and whether they carry it.
    std::optional<platform::ProcessIdentity> identity;
    step(LaunchStep::OpenProcessToken, [&]() -> platform::Status {
        auto got = platform::current_identity();
        if (!got.ok())
            return got.error();
        identity = *got;
        return {};
    });
    __user_cap_data_struct capabilities[_LINUX_CAPABILITY_U32S_3] {};
    bool have_capabilities = step(LaunchStep::LookupPrivilegeValue, [&] { return read_capabilities(capabilities); });
    step(LaunchStep::AdjustTokenPrivileges, [&]() -> platform::Status {
        bool root = identity ? identity->is_root() : ::geteuid() == 0;
        if (!root || (have_capabilities && !(has_effective(capabilities, CAP_SETUID) && has_effective(capabilities, CAP_SETGID))))
            return platform::Error::from_errno("the session privilege is not held", EPERM);
        return {};
    });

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
    m_store.SetUserLoggedIn(rights->user_logged_in);
    m_store.SetAdministratorLoggedIn(rights->administrator_logged_in);

    std::string program = m_store.BinFolder() + "/" + platform::kConsoleProgram;
    // Without the session the console stays in the engine's own session,
    // with nothing of anybody's display.
    platform::ProcessStart start;
    start.program = program;
    start.environment = platform::clean_environment();
    step(LaunchStep::SetTokenInformation, [&]() -> platform::Status {
        auto in_session = platform::session_process_start(rights->session, program, {});
        if (!in_session.ok())
            return in_session.error();
        start = std::move(*in_session);
        return {};
    });

    std::optional<pid_t> started;
    step(LaunchStep::CreateProcessAsUserW, [&]() -> platform::Status {
        auto pid = platform::start_detached(start);
        if (!pid.ok())
            return pid.error();
        started = *pid;
        return {};
    });
    return started;
}

std::optional<pid_t> ConsoleLauncher::launch_9x()
{
    m_store.SetUserLoggedIn(1);
    m_store.SetAdministratorLoggedIn(0);
    std::string program = m_store.BinFolder() + "/" + platform::kConsoleProgram;
    // The one session of the machine, when its owner has left an entry.
    auto start = platform::session_process_start(0, program, {});
    if (!start.ok()) {
        start = platform::ProcessStart {};
        start->program = program;
        start->environment = platform::clean_environment();
    }
    auto pid = platform::start_detached(*start);
    if (!pid.ok()) {
        log_failure("CreateProcess", error_number_of(pid.error()));
        return std::nullopt;
    }
    return *pid;
}

} // namespace kov
