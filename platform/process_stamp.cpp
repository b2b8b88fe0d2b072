/*
 * Reads a process's state and start time from /proc/PID/stat and builds the stamps and the
 * liveness test on them. Where that file gives no answer, the test falls back on signal 0, which
 * checks for the process without disturbing it. The process's own stamp and the boot id are
 * cached.
 */
#include "platform/process_stamp.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace kov::platform {

namespace {

// Missing and Unreadable are kept apart because process_is_running draws opposite conclusions when
// signal 0 succeeds.
enum class StatRead { Ok, Missing, Unreadable };

struct StatFields {
    char state { '?' };
    uint64_t start_time { 0 };
};

// /proc/PID/stat: "pid (comm) state ppid ... starttime(22) ...". The command
// name may hold spaces and parentheses, so fields are counted after the last ')'.
StatRead read_stat(pid_t pid, StatFields& fields)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ESRCH ? StatRead::Missing : StatRead::Unreadable;
    char buffer[1024];
    ssize_t n;
    do {
        n = ::read(fd, buffer, sizeof buffer - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    // ESRCH here means that the process ended between the open and the read.
    if (n <= 0)
        return n < 0 && errno == ESRCH ? StatRead::Missing : StatRead::Unreadable;
    buffer[n] = '\0';

    // In "7 (a) b) S 1" the first ")" belongs to the name; the last one leads to the state "S".
    const char* close_paren = std::strrchr(buffer, ')');
    if (!close_paren || close_paren[1] != ' ')
        return StatRead::Unreadable;
    const char* cursor = close_paren + 2;
    fields.state = *cursor;
    // After ')' the state is field 3; the start time is field 22.
    for (int field = 3; field < 22; ++field) {
        // Nineteen steps from field 3 to field 22, each past one space; a line that runs out of
        // spaces earlier is Unreadable.
        cursor = std::strchr(cursor, ' ');
        if (!cursor)
            return StatRead::Unreadable;
        ++cursor;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(cursor, &end, 10);
    if (end == cursor || errno != 0)
        return StatRead::Unreadable;
    fields.start_time = value;
    return StatRead::Ok;
}

} // namespace

ProcessStamp process_stamp_of(pid_t pid)
{
    StatFields fields;
    if (read_stat(pid, fields) != StatRead::Ok)
        return { pid, 0 };
    return { pid, fields.start_time };
}

ProcessStamp current_process_stamp()
{
    static std::mutex lock;
    static ProcessStamp cached;
    pid_t pid = ::getpid();
    std::lock_guard guard(lock);
    // A forked child inherits the parent's cached stamp, but its pid differs, so it reads its own.
    // The initial pid 0 makes the first call read as well.
    if (cached.pid != pid)
        cached = process_stamp_of(pid);
    return cached;
}

bool process_is_running(const ProcessStamp& stamp)
{
    // kill takes 0 and negative numbers as process groups, so they must not get that far.
    if (stamp.pid <= 0)
        return false;
    StatFields fields;
    switch (read_stat(stamp.pid, fields)) {
    case StatRead::Ok:
        // A different start time means that the pid now belongs to another process.
        return fields.start_time == stamp.start_time && fields.state != 'Z' && fields.state != 'X';
    case StatRead::Missing:
        // Hidden from us by a restricted /proc, or gone: a process that exists
        // but that we may not signal is another user's and still counts.
        return ::kill(stamp.pid, 0) != 0 && errno == EPERM;
    case StatRead::Unreadable:
        // Only ESRCH counts as ended here, so a process that may be signalled is running, where
        // the Missing case would say no.
        return !(::kill(stamp.pid, 0) != 0 && errno == ESRCH);
    }
    return true;
}

const std::string& current_boot_id()
{
    // Read once, on first use; a failed read leaves the id empty for the rest of this process's
    // life.
    static const std::string id = [] {
        std::string text;
        int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return text;
        char buffer[64];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (n > 0)
            text.assign(buffer, size_t(n));
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    }();
    return id;
}

} // namespace kov::platform
