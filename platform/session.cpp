/*
 * Finds the session a process belongs to, and lets root assign one. A record is a small file named
 * after a pid and its start time; the search goes from the process up through its ancestors, takes
 * the nearest record, and falls back to the kernel's audit session id. start_in_session forks a
 * child that waits on a pipe until record_launch_session has published its record. The answer for
 * the current process is cached and can be overridden for tests, both under one mutex.
 */
#include "platform/session.h"

#include "platform/machine.h"
#include "platform/proc_stat.h"
#include "platform/runtime_folder.h"
#include "platform/session_paths.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kov::platform {

namespace {

// Guards the override and the cache below. current_session_id holds it while session_of_process
// runs, so nothing on that path may call current_session_id: the mutex is not recursive.
std::mutex g_session_lock;
std::optional<uint32_t> g_test_session;
// The answer for this process, remembered per pid (a forked copy asks again)
// and per machine (tests switch machines in one process).
pid_t g_cached_pid = 0;
std::string g_cached_runtime_dir;
uint32_t g_cached_session = 0;

// Ancestors walked at most; far deeper than any real process tree.
constexpr int kMaxAncestors = 512;

// The start time tells apart processes that get the same pid one after the other: a record
// 1234-500 says nothing about a pid 1234 started at 800.
std::string record_name(pid_t pid, uint64_t start_time)
{
    return std::to_string(pid) + "-" + std::to_string(start_time);
}

// The whole text must be one number once trailing newlines and spaces are gone: "7\n" gives 7,
// while "7x", "-1", an empty text and 4294967296, which overflows, are refused.
bool parse_session(std::string_view text, uint32_t& session)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), session);
    return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

// The launch records folder, when it exists and only root can have written it.
UniqueFd open_launch_records()
{
    UniqueFd fd(::open(launch_records_folder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // The checks use the open descriptor, so the folder examined is the one read later. Write
    // permission for group or others, as in mode 0775, rules it out, and the caller then goes on
    // to the audit session.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022))
        return {};
    return fd;
}

// The session a root launcher recorded for exactly this process, if any.
std::optional<uint32_t> recorded_session(int folder_fd, const ProcStat& process)
{
    // O_NONBLOCK keeps the open from waiting if the name is a FIFO; the S_ISREG test then refuses
    // it.
    UniqueFd fd(::openat(folder_fd, record_name(process.pid, process.start_time).c_str(),
        O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0)
        return std::nullopt;
    char buffer[32];
    ssize_t length = ::read(fd.get(), buffer, sizeof buffer);
    uint32_t session = 0;
    if (length <= 0 || !parse_session(std::string_view(buffer, size_t(length)), session))
        return std::nullopt;
    return session;
}

// Each failure gives 0, the same answer as for a process without an audit session.
uint32_t audit_session_id(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/sessionid";
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file)
        return 0;
    unsigned long long id = 0;
    int fields = std::fscanf(file, "%llu", &id);
    std::fclose(file);
    // (uint32_t)-1 is the kernel's "no audit session".
    if (fields != 1 || id >= 0xffffffffull)
        return 0;
    return static_cast<uint32_t>(id);
}

// Removes the records of processes that have ended.
void sweep_launch_records(int folder_fd)
{
    // A second descriptor is opened because fdopendir takes it over and closedir closes it, while
    // folder_fd stays with the caller.
    int list_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0)
        return;
    DIR* dir = ::fdopendir(list_fd);
    if (!dir) {
        ::close(list_fd);
        return;
    }
    while (auto* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        auto dash = name.find('-');
        if (dash == std::string_view::npos)
            continue; // ".", "..", and a record being written
        pid_t pid = 0;
        uint64_t start = 0;
        auto [p1, e1] = std::from_chars(name.data(), name.data() + dash, pid);
        auto [p2, e2] = std::from_chars(name.data() + dash + 1, name.data() + name.size(), start);
        // A temporary name such as .77.1234-500 has a dash too, but its leading dot makes the
        // first from_chars fail, so it is left for its writer to rename.
        if (e1 != std::errc() || e2 != std::errc() || p2 != name.data() + name.size())
            continue;
        // A pid whose stat cannot be read counts as ended; one with another start time now belongs
        // to a different process.
        auto process = read_proc_stat(pid);
        if (!process.ok() || process->start_time != start)
            ::unlinkat(folder_fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

} // namespace

Result<uint32_t> session_of_process(pid_t pid)
{
    auto first = read_proc_stat(pid);
    if (!first.ok())
        return first.error();

    UniqueFd records = open_launch_records();
    if (records.valid()) {
        ProcStat process = *first;
        for (int depth = 0; depth < kMaxAncestors; ++depth) {
            // The process itself is tried first. If 300 has no record, its parent 200 has one for
            // session 5 and its grandparent 100 one for session 2, the answer is 5.
            if (auto session = recorded_session(records.get(), process))
                return *session;
            if (process.parent <= 0)
                break;
            // A parent that ends during the walk stops it, and the audit session decides.
            auto parent = read_proc_stat(process.parent);
            if (!parent.ok())
                break;
            process = *parent;
        }
    }
    // This asks about the original pid, not the ancestor where the walk stopped.
    return audit_session_id(pid);
}

uint32_t current_session_id()
{
    std::lock_guard guard(g_session_lock);
    if (g_test_session)
        return *g_test_session;
    pid_t me = ::getpid();
    const auto& runtime_dir = machine().runtime_dir;
    if (g_cached_pid != me || g_cached_runtime_dir != runtime_dir) {
        // A failed lookup is cached as 0. The answer then stays for this pid and runtime dir, so a
        // record written later goes unnoticed here; start_in_session therefore writes the record
        // before the program runs.
        g_cached_session = session_of_process(me).value_or(0);
        g_cached_pid = me;
        g_cached_runtime_dir = runtime_dir;
    }
    return g_cached_session;
}

void set_session_id_for_testing(std::optional<uint32_t> session)
{
    std::lock_guard guard(g_session_lock);
    // The cache is left alone, so nullopt brings the earlier answer back. session_of_process does
    // not look at the override.
    g_test_session = session;
}

Status record_launch_session(pid_t pid, uint32_t session)
{
    if (::geteuid() != 0)
        return make_error(ErrorCode::AccessDenied, "only root records the session of a process it starts");

    if (::mkdir(machine().runtime_dir.c_str(), 0755) != 0 && errno != EEXIST)
        return Error::from_errno("mkdir " + machine().runtime_dir);
    auto sessions = open_runtime_folder(sessions_folder(), FolderSharing::AllUsers, FolderCreation::IfMissing);
    if (!sessions.ok())
        return sessions.error();
    auto records = open_runtime_folder(launch_records_folder(), FolderSharing::RootOnly, FolderCreation::IfMissing);
    if (!records.ok())
        return records.error();

    auto process = read_proc_stat(pid);
    if (!process.ok())
        return process.error();

    sweep_launch_records(records->get());

    // Written under a temporary name and renamed, so a reader never sees half a record.
    std::string name = record_name(pid, process->start_time);
    // The launcher's pid in the name keeps two launchers from writing to the same temporary file.
    std::string temporary = "." + std::to_string(::getpid()) + "." + name;
    UniqueFd fd(::openat(records->get(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid())
        return Error::from_errno("create launch record");
    std::string text = std::to_string(session) + "\n";
    if (::write(fd.get(), text.data(), text.size()) != ssize_t(text.size())) {
        // The error is built before unlinkat, which could change errno.
        auto error = Error::from_errno("write launch record");
        ::unlinkat(records->get(), temporary.c_str(), 0);
        return error;
    }
    fd.reset();
    // Renaming replaces an existing record of the same process, so recording it again changes its
    // session.
    if (::renameat(records->get(), temporary.c_str(), records->get(), name.c_str()) != 0) {
        auto error = Error::from_errno("publish launch record");
        ::unlinkat(records->get(), temporary.c_str(), 0);
        return error;
    }
    return {};
}

Result<pid_t> start_in_session(uint32_t session, const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::vector<std::string>>& environment)
{
    if (::geteuid() != 0)
        return make_error(ErrorCode::AccessDenied, "only root starts a program in another session");

    // Everything the child needs is built before fork: after it, the child
    // only waits for its record and executes.
    std::vector<std::string> argv_strings { program };
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    // Pointers are taken only after argv_strings is complete, since growing it later could move
    // the strings and leave them dangling.
    std::vector<char*> argv;
    for (auto& arg : argv_strings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    if (environment) {
        env_strings = *environment;
        for (auto& item : env_strings)
            envp.push_back(item.data());
        envp.push_back(nullptr);
    }
    // An empty list gives the program an empty environment; only nullopt passes this process's
    // own.
    char** child_env = environment ? envp.data() : environ;

    // The gate holds the child back until its record exists. O_CLOEXEC keeps both ends out of the
    // program it executes.
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0)
        return Error::from_errno("pipe");
    pid_t pid = ::fork();
    if (pid < 0) {
        auto error = Error::from_errno("fork");
        ::close(gate[0]);
        ::close(gate[1]);
        return error;
    }
    // The child closes its copy of the write end first; otherwise its read could not see the end
    // of the pipe if the parent closed its end or died.
    if (pid == 0) {
        ::close(gate[1]);
        char go = 0;
        ssize_t n;
        do
            n = ::read(gate[0], &go, 1);
        while (n < 0 && errno == EINTR);
        // Zero bytes means the parent gave up, so the program is not run. _exit skips the exit
        // handlers and buffered output copied from the parent.
        if (n != 1)
            ::_exit(127);
        ::execve(program.c_str(), argv.data(), child_env);
        ::_exit(127);
    }

    ::close(gate[0]);
    auto recorded = record_launch_session(pid, session);
    if (!recorded.ok()) {
        ::close(gate[1]);
        ::kill(pid, SIGKILL);
        // Reaping here leaves no zombie, as the caller gets no pid to wait for.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        return recorded.error();
    }
    char go = 1;
    ssize_t n;
    do
        n = ::write(gate[1], &go, 1);
    while (n < 0 && errno == EINTR);
    ::close(gate[1]);
    // The pid is returned even if execve then fails; the caller sees that as exit status 127 when
    // it reaps the child.
    return pid;
}

} // namespace kov::platform
