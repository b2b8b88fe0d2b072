#include "platform/process_stamp.h"

#include "platform/proc_stat.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace kov::platform {

ProcessStamp process_stamp_of(pid_t pid)
{
    auto stat = read_proc_stat(pid);
    return { pid, stat ? stat->start_time : 0 };
}

ProcessStamp current_process_stamp()
{
    static std::mutex lock;
    static ProcessStamp cached;
    pid_t pid = ::getpid();
    std::lock_guard guard(lock);
    if (cached.pid != pid)
        cached = process_stamp_of(pid);
    return cached;
}

bool process_is_running(const ProcessStamp& stamp)
{
    if (stamp.pid <= 0)
        return false;
    auto stat = read_proc_stat(stamp.pid);
    if (stat)
        return stat->start_time == stamp.start_time && stat->state != 'Z' && stat->state != 'X';
    int error = stat.error().system_error;
    if (error == ENOENT || error == ESRCH) {
        // Gone, or hidden from us by a restricted /proc: a process that exists
        // but that we may not signal is another user's and still counts.
        return ::kill(stamp.pid, 0) != 0 && errno == EPERM;
    }
    return !(::kill(stamp.pid, 0) != 0 && errno == ESRCH);
}

const std::string& current_boot_id()
{
    static const std::string id = [] {
        std::string text;
        UniqueFd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
        if (!fd.valid())
            return text;
        char buffer[64];
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0)
            text.assign(buffer, size_t(n));
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    }();
    return id;
}

} // namespace kov::platform
