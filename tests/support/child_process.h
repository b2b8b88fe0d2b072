// Real child processes for multi-process tests: fork, drop to a chosen
// identity, exec a helper program. Nothing goes on in the forked copy but the
// exec, as the layer's rules ask.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kov::testing {

struct Identity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

// The unprivileged "nobody" user, which may reach only what others may.
inline const Identity kNobody { 65534, 65534, {} };

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess(); // kills and reaps a child still running

    // Starts `program` with `args`; its standard output is kept for output().
    // With an identity the child runs as that user (the caller must be root);
    // a program that user cannot reach fails the test, saying why, and is
    // not started.
    static ChildProcess start(const std::string& program, const std::vector<std::string>& args,
        std::optional<Identity> identity = std::nullopt);

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // Waits for the end; returns the exit status, or 128 + signal.
    int wait();
    // Waits at most `bound` for the end; true with `status` set when it came.
    bool has_ended(int& status, std::chrono::milliseconds bound = std::chrono::seconds(60));
    void kill(int signal);
    // Asks the child to end (SIGTERM) and waits at most `grace` before it
    // kills it, so that a child that hangs never stalls the test; returns
    // the exit status, or 128 + signal (-1 when none was started).
    int end(std::chrono::milliseconds grace = std::chrono::seconds(120));
    // Reads one line of the child's standard output (blocking); empty at the end.
    std::string read_line();
    // Everything the child wrote to standard output, after it ended.
    std::string output();

private:
    pid_t m_pid { -1 };
    int m_stdout { -1 };
    std::optional<int> m_status;
    std::string m_buffer;
};

// Why `identity` cannot run `program`: the first folder on its path it may
// not search, or the program itself it may not execute; "" when it can. A
// build tree inside a private folder (a checkout in root's home) is the usual
// cause; programs for other users run from the test machine (helper_path(),
// TestMachine::bin_dir()).
std::string why_unreachable(const std::string& program, const Identity& identity);

// Starts a service program as a plain process, not through the service
// manager, its error output going with its standard output; returns it once
// it has said "The service was started.", or one not started (ended) when it
// never did.
ChildProcess start_plain_service(const std::string& program);

// Runs a helper to its end and returns (exit status, standard output).
std::pair<int, std::string> run_helper(const std::string& name, const std::vector<std::string>& args,
    std::optional<Identity> identity = std::nullopt);

} // namespace kov::testing
