/*
 * Start takes one of two paths. The NT path sends five steps through step(), which logs a failure
 * and lets the next step run; what a step finds reaches later ones through local variables
 * captured by reference, so a later step has to cope with an empty one. Only the last step yields
 * the pid. The 9x path makes the same detached start directly and logs nothing.
 */
#include "foundation/program_launcher.h"

#include "platform/identity.h"
#include "platform/process_launch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/capability.h>
#include <unistd.h>

namespace kov {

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
    // Reached only by a value outside the enum. Without a default case the compiler can warn when
    // a new step has no name here.
    return "?";
}

int error_number_of(const platform::Error& error)
{
    // The system's own errno wins; the code is translated only when there is none. NotFound
    // without an errno gives ENOENT, and a code not listed gives EIO, so the result is never 0.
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

ProgramLauncher::ProgramLauncher(HistoryLogger& history, LaunchFaults faults)
    : m_history(history)
    , m_faults(std::move(faults))
{
}

void ProgramLauncher::LogStepError(const char* step, int error)
{
    // The glibc function returns null for a number it does not know, and null must not reach "%s".
    const char* text = ::strerrordesc_np(error);
    char line[512];
    std::snprintf(line, sizeof line, "%s failed with error %d: %s", step, error, text ? text : "Unknown error");
    m_history.WriteError(line);
}

bool ProgramLauncher::step(LaunchStep which, const std::function<platform::Status()>& body)
{
    // An empty std::function throws when called, hence the test first. An injected fault returns
    // before the body runs, so the variables the body would fill stay as they were.
    int injected = m_faults ? m_faults(which) : 0;
    if (injected != 0) {
        LogStepError(launch_step_name(which), injected);
        return false;
    }
    auto done = body();
    if (!done.ok()) {
        LogStepError(launch_step_name(which), error_number_of(done.error()));
        return false;
    }
    return true;
}

std::optional<pid_t> ProgramLauncher::Start(const std::string& command_line, bool nt_family, uint32_t session)
{
    return nt_family ? start_nt(command_line, session) : start_9x(command_line);
}

std::optional<pid_t> ProgramLauncher::start_nt(const std::string& program, uint32_t session)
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
    std::optional<platform::ProcessCapabilities> capabilities;
    step(LaunchStep::LookupPrivilegeValue, [&]() -> platform::Status {
        auto got = platform::current_capabilities();
        if (!got.ok())
            return got.error();
        capabilities = *got;
        return {};
    });
    step(LaunchStep::AdjustTokenPrivileges, [&]() -> platform::Status {
        // If the first step left no identity, the effective user id decides. Capabilities that
        // could not be read do not count against the caller; a set that was read must hold both
        // CAP_SETUID and CAP_SETGID. A refusal is logged as EPERM, and the start is still tried.
        bool root = identity ? identity->is_root() : ::geteuid() == 0;
        if (!root || (capabilities && !(capabilities->has(CAP_SETUID) && capabilities->has(CAP_SETGID))))
            return platform::Error::from_errno("the session privilege is not held", EPERM);
        return {};
    });

    // Without the session the program stays in the caller's own session,
    // with nothing of anybody's display.
    platform::ProcessStart start;
    start.program = program;
    start.environment = platform::clean_environment();
    step(LaunchStep::SetTokenInformation, [&]() -> platform::Status {
        auto in_session = platform::session_process_start(session, program, {});
        if (!in_session.ok())
            return in_session.error();
        // Replaces program and environment together. When the session start fails, the return
        // above comes first and the values set before this step remain for the last one.
        start = std::move(*in_session);
        return {};
    });

    std::optional<pid_t> started;
    step(LaunchStep::CreateProcessAsUserW, [&]() -> platform::Status {
        // A path of 259 bytes passes and one of 260 is refused. Checked inside the step, so that
        // the refusal is logged like any other failure.
        if (program.size() > kMaxCommandLine)
            return platform::Error::from_errno("the command line is too long", ENAMETOOLONG);
        auto pid = platform::start_detached(start);
        if (!pid.ok())
            return pid.error();
        started = *pid;
        return {};
    });
    // Empty unless the last step succeeded, whatever became of the four before it.
    return started;
}

std::optional<pid_t> ProgramLauncher::start_9x(const std::string& program)
{
    // No sessions and no accounts to cross: a plain start; a failure is silent.
    if (program.size() > kMaxCommandLine)
        return std::nullopt;
    // Only the program is set; the environment keeps its default, where the NT path puts in a
    // clean one.
    platform::ProcessStart start;
    start.program = program;
    auto pid = platform::start_detached(start);
    if (!pid.ok())
        return std::nullopt;
    return *pid;
}

} // namespace kov
