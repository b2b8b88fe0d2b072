/*
 * Starts programs with their standard output on a pipe, optionally under another identity, and
 * reads that output and the exit status. After the fork the parent keeps the pid and the read end;
 * read_line() and output() share one buffer, so they can follow each other without losing bytes.
 * The status is stored when the child is reaped, and from then on the pid is neither signalled nor
 * waited for, as the system may give it to another process. An object destroyed with its child
 * unreaped kills and reaps it.
 */
#include "tests/support/child_process.h"

#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kov::testing {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
{
    *this = std::move(other);
}

// Swapping hands the child held so far to `other`, whose destructor then ends it.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    std::swap(m_pid, other.m_pid);
    std::swap(m_stdout, other.m_stdout);
    std::swap(m_status, other.m_status);
    std::swap(m_buffer, other.m_buffer);
    return *this;
}

ChildProcess::~ChildProcess()
{
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGKILL);
        wait();
    }
    if (m_stdout >= 0)
        ::close(m_stdout);
}

namespace {

// Only the first class that matches counts, as in the kernel's mode check: the owner of a folder
// with mode 0077 is refused, although group and others may search it.
bool granted(const struct stat& st, const Identity& identity, mode_t owner_bit)
{
    // owner_bit is S_IXUSR; the group's and others' bits sit 3 and 6 lower.
    if (st.st_uid == identity.uid)
        return st.st_mode & owner_bit;
    bool in_group = st.st_gid == identity.gid
        || std::find(identity.groups.begin(), identity.groups.end(), st.st_gid) != identity.groups.end();
    return st.st_mode & (in_group ? owner_bit >> 3 : owner_bit >> 6);
}

} // namespace

std::string why_unreachable(const std::string& program, const Identity& identity)
{
    if (identity.uid == 0)
        return {};
    std::error_code ec;
    const fs::path real = fs::canonical(program, ec);
    if (ec)
        return program + " cannot be found: " + ec.message();
    const std::string who = "uid " + std::to_string(identity.uid);
    fs::path folder;
    // For /a/b/prog this checks /, /a and /a/b in turn, since running a program needs search
    // permission on every folder above it.
    for (const auto& part : real.parent_path()) {
        folder /= part;
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !granted(st, identity, S_IXUSR))
            return who + " may not search " + folder.string() + ", so it cannot run " + program
                + " (a private checkout or TMPDIR?); start programs for other users from the test machine";
    }
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !granted(st, identity, S_IXUSR))
        return who + " may not execute " + real.string();
    return {};
}

ChildProcess ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
    std::optional<Identity> identity)
{
    if (identity) {
        if (auto why = why_unreachable(program, *identity); !why.empty()) {
            ADD_FAILURE() << why;
            return {};
        }
    }
    // Told before exec, so a child that cannot run says so on the test's
    // error output instead of leaving an empty line behind.
    const std::string cannot_exec = "ChildProcess: cannot execute " + program + "\n";
    const std::string cannot_become = "ChildProcess: cannot take the identity to run " + program + "\n";

    int pipe_fds[2];
    // Close-on-exec keeps both ends out of executed programs; the copy dup2 makes on standard
    // output lacks the flag and survives.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return {};

    // Built before the fork, like the messages above: in a child forked from a threaded process,
    // allocating could hang on a lock another thread held.
    std::vector<std::string> argv_strings { program };
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_strings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return {};
    }
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        if (identity) {
            // The user id changes last, because without root's rights the groups and the group id
            // could no longer be set.
            if (::setgroups(identity->groups.size(), identity->groups.data()) != 0
                || ::setresgid(identity->gid, identity->gid, identity->gid) != 0
                || ::setresuid(identity->uid, identity->uid, identity->uid) != 0) {
                (void)!::write(STDERR_FILENO, cannot_become.data(), cannot_become.size());
                ::_exit(126);
            }
        }
        ::execv(program.c_str(), argv.data());
        (void)!::write(STDERR_FILENO, cannot_exec.data(), cannot_exec.size());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent's write end is closed by now; otherwise its reads would never see the end of the
    // output.
    ChildProcess child;
    child.m_pid = pid;
    child.m_stdout = pipe_fds[0];
    return child;
}

int ChildProcess::wait()
{
    if (m_status)
        return *m_status;
    if (m_pid <= 0)
        return -1;
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // Exit code 3 gives 3, and death by SIGKILL (9) gives 137, as a shell reports it.
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *m_status;
}

// Polls at least once, so a zero bound asks for the present state. `status` is left alone when the
// result is false.
bool ChildProcess::has_ended(int& status, std::chrono::milliseconds bound)
{
    if (!m_status && m_pid > 0) {
        auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            int raw = 0;
            pid_t got = ::waitpid(m_pid, &raw, WNOHANG);
            if (got == m_pid) {
                m_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            if ((got < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (!m_status)
        return false;
    status = *m_status;
    return true;
}

void ChildProcess::kill(int signal)
{
    if (m_pid > 0 && !m_status)
        ::kill(m_pid, signal);
}

// A child that outlasts the grace period and dies of SIGKILL yields 137; an object without a child
// yields -1.
int ChildProcess::end(std::chrono::milliseconds grace)
{
    kill(SIGTERM);
    int status = -1;
    if (has_ended(status, grace))
        return status;
    kill(SIGKILL);
    return wait();
}

// Bytes after the newline stay buffered for the next call. If the output ends with "a\nb", the
// calls return "a", "b" and then empty strings.
std::string ChildProcess::read_line()
{
    for (;;) {
        auto newline = m_buffer.find('\n');
        if (newline != std::string::npos) {
            auto line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            return line;
        }
        char chunk[512];
        ssize_t n = m_stdout >= 0 ? ::read(m_stdout, chunk, sizeof chunk) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            auto rest = std::move(m_buffer);
            m_buffer.clear();
            return rest;
        }
        m_buffer.append(chunk, size_t(n));
    }
}

std::string ChildProcess::output()
{
    std::string all = std::move(m_buffer);
    m_buffer.clear();
    char chunk[4096];
    for (;;) {
        ssize_t n = m_stdout >= 0 ? ::read(m_stdout, chunk, sizeof chunk) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        all.append(chunk, size_t(n));
    }
    wait();
    return all;
}

std::pair<int, std::string> run_helper(const std::string& name, const std::vector<std::string>& args,
    std::optional<Identity> identity)
{
    auto child = ChildProcess::start(helper_path(name), args, identity);
    if (!child.started())
        return { -1, "" };
    // Output is drained before the status is used: a child blocked on a full pipe would never exit
    // if waited for first.
    auto out = child.output();
    return { child.wait(), out };
}

ChildProcess start_plain_service(const std::string& program)
{
    // The path arrives as $0, so the shell does not split or interpret it. exec keeps the pid, so
    // signals reach the service itself, and 2>&1 lets the start line be found on either stream.
    ChildProcess service = ChildProcess::start("/bin/sh", { "-c", "exec \"$0\" 2>&1", program });
    if (!service.started())
        return service;
    std::string line;
    do {
        line = service.read_line();
    } while (!line.empty() && line != "The service was started.");
    if (line.empty())
        return {}; // it ended, or its output did; the old object kills and reaps it
    return service;
}

} // namespace kov::testing
