// Starts a program whose window is to show in a user's desktop session: on
// the NT family as root in the layer's session, with that session's checked
// display variables, through five steps that each log their own failure while
// the next is still tried; on the 9x family plainly in the caller's session.
// The command line is the program's path, run as named: no shell, no
// splitting at blanks. The program is started detached and never waited for.
#pragma once

#include "foundation/history_logger.h"
#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kov {

enum class LaunchStep { OpenProcessToken, LookupPrivilegeValue, AdjustTokenPrivileges, SetTokenInformation, CreateProcessAsUserW };

// The step's name in the error log.
const char* launch_step_name(LaunchStep);

// The errno a step is to fail with instead of running (0: it runs). For tests.
using LaunchFaults = std::function<int(LaunchStep)>;

// The errno that stands for a failure of the layer.
int error_number_of(const platform::Error&);

// The longest command line that is started; a longer one is refused, never
// cut, since a cut path names another program.
inline constexpr size_t kMaxCommandLine = 259;

class ProgramLauncher {
public:
    explicit ProgramLauncher(HistoryLogger& history, LaunchFaults faults = {});

    // Starts the program; its pid, or nothing when it did not start.
    std::optional<pid_t> Start(const std::string& command_line, bool nt_family, uint32_t session);

    // "STEP failed with error N: TEXT" in the error log, with the system's
    // text for the errno.
    void LogStepError(const char* step, int error);

private:
    // Runs `body` unless a fault is injected; logs a failure. True when it succeeded.
    bool step(LaunchStep, const std::function<platform::Status()>& body);
    std::optional<pid_t> start_nt(const std::string& program, uint32_t session);
    std::optional<pid_t> start_9x(const std::string& program);

    HistoryLogger& m_history;
    LaunchFaults m_faults;
};

} // namespace kov
