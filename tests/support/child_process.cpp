#include "tests/support/child_process.h"

#include "tests/support/machine_fixture.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kov::testing {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
{
    *this = std::move(other);
}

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

ChildProcess ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
    std::optional<Identity> identity)
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return {};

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
            if (::setgroups(identity->groups.size(), identity->groups.data()) != 0
                || ::setresgid(identity->gid, identity->gid, identity->gid) != 0
                || ::setresuid(identity->uid, identity->uid, identity->uid) != 0)
                ::_exit(126);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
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
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *m_status;
}

void ChildProcess::kill(int signal)
{
    if (m_pid > 0 && !m_status)
        ::kill(m_pid, signal);
}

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
    auto out = child.output();
    return { child.wait(), out };
}

ChildProcess start_plain_service(const std::string& program)
{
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
