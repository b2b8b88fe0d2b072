/*
 * Walks /proc and makes an entry of each process whose program lies under the installation root,
 * sorted by pid. A search takes a fresh snapshot and filters it with a comparison that folds case,
 * separators and a trailing ".exe". Ending a process starts from such an entry and reads the start
 * time again first, so a pid that has passed to another process is left alone. Nothing is kept
 * between calls.
 */
#include "platform/process_snapshot.h"

#include "platform/machine.h"
#include "platform/name_case.h"
#include "platform/proc_stat.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <optional>
#include <sys/syscall.h>
#include <unistd.h>

namespace kov::platform {

namespace {

// The kernel puts this after the path in /proc/PID/exe once the running program's file has been
// unlinked.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// A program name as the system compares it: "/" separators, none doubled,
// without a trailing ".exe".
std::string comparable_program(std::string_view text)
{
    // Case is kept here, since the caller compares without it: "bin\/kovwdog.EXE" becomes
    // "bin/kovwdog".
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Converted before the test for doubles, so that a mixed pair such as "\/" collapses too.
        char separator = c == '\\' ? '/' : c;
        if (separator == '/' && !out.empty() && out.back() == '/')
            continue;
        out.push_back(separator);
    }
    if (out.size() >= 4 && equal_without_case(std::string_view(out).substr(out.size() - 4), ".exe"))
        out.resize(out.size() - 4);
    return out;
}

// The folder in which this machine's programs lie, as the kernel names paths.
std::string installation_prefix()
{
    // The links in /proc are already resolved, so a root reached through a symbolic link would
    // match no process unless it is resolved as well. If realpath fails, the configured path is
    // used as it stands.
    const auto& root = machine().install_root;
    std::string prefix = root;
    if (char* real = ::realpath(root.c_str(), nullptr)) {
        prefix = real;
        std::free(real);
    }
    // The closing slash keeps a sibling folder out: "/opt/a/" is no prefix of "/opt/ab/tool".
    if (prefix.empty() || prefix.back() != '/')
        prefix += '/';
    return prefix;
}

std::optional<std::string> program_of(pid_t pid)
{
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buffer[PATH_MAX + kDeletedSuffix.size() + 1];
    // readlink writes no terminating null, so the string below is built from the returned length.
    ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (length <= 0)
        return std::nullopt; // a kernel thread, an ended process, or not ours to read
    std::string path(buffer, size_t(length));
    // A program replaced while it runs (an update) still is that program.
    if (path.size() > kDeletedSuffix.size() && path.ends_with(kDeletedSuffix))
        path.resize(path.size() - kDeletedSuffix.size());
    return path;
}

} // namespace

Result<std::vector<ProcessEntry>> process_snapshot()
{
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return Error::from_errno("list /proc");
    std::string prefix = installation_prefix();
    std::vector<ProcessEntry> entries;
    while (auto* item = ::readdir(dir)) {
        std::string_view name(item->d_name);
        pid_t pid = 0;
        // The whole name has to be a number, which drops entries such as "self" and "meminfo".
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || end != name.data() + name.size() || pid <= 0)
            continue;
        // Tested before the stat file is read, so a foreign process costs no more than one
        // readlink.
        auto path = program_of(pid);
        if (!path || !path->starts_with(prefix))
            continue;
        auto stat = read_proc_stat(pid);
        if (!stat.ok())
            continue; // ended meanwhile
        ProcessEntry entry;
        entry.pid = pid;
        entry.start_time = stat->start_time;
        // Must come before the path is moved away on the next line. The prefix ends in "/", so
        // rfind always finds one.
        entry.name = path->substr(path->rfind('/') + 1);
        entry.path = std::move(*path);
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return entries;
}

bool runs_program(const ProcessEntry& entry, std::string_view program)
{
    // One separator is enough to make it a path, and then the full path has to match:
    // "bin/kovwdog" does not find "/opt/a/bin/kovwdog", while "kovwdog" does.
    bool is_path = program.find_first_of("/\\") != std::string_view::npos;
    std::string wanted = comparable_program(program);
    return equal_without_case(comparable_program(is_path ? entry.path : entry.name), wanted);
}

Result<std::vector<ProcessEntry>> find_processes(std::string_view program)
{
    auto snapshot = process_snapshot();
    if (!snapshot.ok())
        return snapshot.error();
    std::vector<ProcessEntry> found;
    for (auto& entry : *snapshot) {
        if (runs_program(entry, program))
            found.push_back(std::move(entry));
    }
    return found;
}

Status terminate_process(const ProcessEntry& entry)
{
    std::string what = "terminate " + entry.name + " (" + std::to_string(entry.pid) + ")";
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    // A pidfd holds on to the process; checked after it is taken, the start
    // time tells whether it is still the one of the snapshot.
    UniqueFd pidfd(int(::syscall(SYS_pidfd_open, entry.pid, 0)));
    if (pidfd.valid()) {
        auto now = read_proc_stat(entry.pid);
        if (!now.ok() || now->start_time != entry.start_time)
            return make_error(ErrorCode::NotFound, what + ": the process has ended");
        // Sent through the pidfd, the signal cannot reach a later owner of the pid; if the process
        // ends after the check, the call fails instead.
        if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0)
            return Error::from_errno(what);
        return {};
    }
    // Any other error, such as a kernel without the call, falls through to the signal by pid
    // below.
    if (errno == ESRCH)
        return make_error(ErrorCode::NotFound, what + ": the process has ended");
#endif
    auto now = read_proc_stat(entry.pid);
    if (!now.ok() || now->start_time != entry.start_time)
        return make_error(ErrorCode::NotFound, what + ": the process has ended");
    if (::kill(entry.pid, SIGKILL) != 0)
        return Error::from_errno(what);
    return {};
}

} // namespace kov::platform
