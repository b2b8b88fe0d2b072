// Starting programs the way the system's programs start each other: hidden
// and waited for, detached so that nobody waits, or into a session of the
// layer. No shell and no PATH search: the program is run as named. The
// started program gets /dev/null as its standard input, this process's
// standard output (or the one asked for) and error, default signal handling
// with nothing blocked, and no other descriptor of ours but those the caller
// hands on by number. Thread-safe.
#pragma once

#include "platform/clock.h"
#include "platform/identity.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kov::platform {

// A descriptor of ours that the program gets as `number` (3 and up).
struct HandedDescriptor {
    int source;
    int number;
};

enum class ProcessGroup {
    Inherit,    // stays in this process's session and process group
    NewSession, // leads a session of its own (setsid): no terminal, no shared group signals
};

enum class ParentDeath {
    Ignore,
    Terminate, // SIGTERM when the process that started it ends
};

struct ProcessStart {
    std::string program;                // absolute path
    std::vector<std::string> arguments; // after the program's own name
    // "NAME=value" strings; nullopt passes this process's own environment.
    std::optional<std::vector<std::string>> environment;
    // The layer's session to record for the program before it runs (root only).
    std::optional<uint32_t> session;
    std::string working_folder; // "" keeps this process's
    ProcessGroup group { ProcessGroup::Inherit };
    ParentDeath parent_death { ParentDeath::Ignore };
    int standard_output { -1 }; // a descriptor to write standard output to; -1: this process's
    int standard_error { -1 };  // the same for standard error
    // Runs the program as this identity (root only): the supplementary
    // groups, then the gid, then the uid are set before the working folder
    // is entered and the program executed; a step that fails fails the start.
    std::optional<ProcessIdentity> identity;
    // The only descriptors beyond the standard streams the program gets;
    // numbers must be distinct and at least 3.
    std::vector<HandedDescriptor> descriptors;
};

// The environment of a program that root starts: PATH of the system's
// folders, and the machine root on a machine other than the production one.
std::vector<std::string> clean_environment();

// The start of `program` in session `session` the way a root program starts
// one there: recorded in the session, with the session table's environment
// (a clean base plus the session owner's checked display variables).
// NotFound when the session has no entry; AccessDenied when its owner is not in it.
Result<ProcessStart> session_process_start(uint32_t session, std::string program, std::vector<std::string> arguments);

// Starts the program and returns its pid once it runs the program; the
// caller reaps it. A program that cannot be executed is an error here, not
// an exit status later.
Result<pid_t> spawn_process(const ProcessStart&);

// A started program that its starter waits for. Move-only; one thread at a
// time. Dropping one that still runs leaves it running unreaped.
class StartedProcess {
public:
    StartedProcess() = default;
    StartedProcess(StartedProcess&&) noexcept;
    StartedProcess& operator=(StartedProcess&&) noexcept;
    StartedProcess(const StartedProcess&) = delete;
    StartedProcess& operator=(const StartedProcess&) = delete;
    ~StartedProcess();

    pid_t pid() const { return m_pid; }

    // Waits without bound; the exit status, or 128 + the signal that ended it.
    Result<int> wait();
    // As wait(), but TimedOut while it still runs after `timeout` (system time).
    Result<int> wait_for(Millis timeout);
    // Ends it at once (SIGKILL); it still has to be waited for.
    Status terminate();
    // Asks it to end (SIGTERM); it still has to be waited for.
    Status request_end();

private:
    friend Result<StartedProcess> start_process(const ProcessStart&);
    explicit StartedProcess(pid_t pid);
    Result<int> collect(int options);

    pid_t m_pid { -1 };
    std::optional<int> m_status;
};

Result<StartedProcess> start_process(const ProcessStart&);

// Starts the program detached: in a session of its own, a child of nobody
// here (the system reaps it), so that the starter never waits and leaves no
// zombie. Returns the program's pid.
Result<pid_t> start_detached(const ProcessStart&);

// As start_detached, but runs the program file open at `program_fd` (fexecve),
// so that the file a caller checked is the file that runs; `program` is then
// only the program's own name (argv[0]). A "#!" script keeps that descriptor
// open in the program (its interpreter reads the script through it); nothing
// else of ours is inherited. `program_fd` stays the caller's.
Result<pid_t> start_detached(int program_fd, const ProcessStart&);

// Whether `identity` may enter `folder` as a working folder, asked of the
// kernel by a short-lived child that takes the identity (root only: others
// get AccessDenied). A folder that does not exist is false, like one the
// identity may not search.
Result<bool> may_enter_folder(const ProcessIdentity& identity, const std::string& folder);

// Runs a program hidden and waits for it without bound, the way the system's
// tools run each other: its exit status, or the error that kept it from starting.
Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& arguments);

} // namespace kov::platform
