/*
 * Appends timing marks to the file named in the machine profile and reads such files back. The
 * first mark in a process opens the file, or finds tracing off, and the outcome is kept in one
 * atomic that later marks merely load. The descriptor then stays open for the life of the process.
 */
#include "platform/trace_points.h"

#include "platform/profile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <time.h>
#include <unistd.h>

namespace kov::platform {

namespace {

// Kept apart from kOff so that a missing path or a failed open is remembered and not tried again
// on each mark.
constexpr int kNotOpened = -2;
constexpr int kOff = -1;
std::atomic<int> g_trace_fd { kNotOpened };
std::mutex g_open_lock;

int trace_fd()
{
    int fd = g_trace_fd.load(std::memory_order_acquire);
    if (fd != kNotOpened)
        return fd;
    std::lock_guard lock(g_open_lock);
    // Checked again under the lock, since another thread may have opened the file while this one
    // waited.
    fd = g_trace_fd.load(std::memory_order_relaxed);
    if (fd != kNotOpened)
        return fd;
    fd = kOff;
    const std::string& path = profile().trace_points;
    if (!path.empty()) {
        // Never follows a link: the file is named by the root-owned profile,
        // but its folder need not be.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            std::fprintf(stderr, "kovra: the trace file %s cannot be opened: errno %d\n", path.c_str(), errno);
            fd = kOff;
        }
    }
    g_trace_fd.store(fd, std::memory_order_release);
    return fd;
}

} // namespace

uint64_t trace_clock_ns()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

void trace_point(std::string_view name)
{
    int fd = trace_fd();
    if (fd < 0)
        return;
    // Large enough for the longest line: 20 digits, a pid of up to 11 characters, 100 of name, two
    // spaces, newline and terminator make 135.
    char line[160];
    int length = std::snprintf(line, sizeof line, "%llu %d %.*s\n", static_cast<unsigned long long>(trace_clock_ns()),
        static_cast<int>(::getpid()), static_cast<int>(std::min<size_t>(name.size(), 100)), name.data());
    // One write with O_APPEND: lines of several processes never mix.
    if (length > 0)
        (void)!::write(fd, line, size_t(length));
}

std::vector<TracePoint> read_trace_points(const std::string& path)
{
    std::vector<TracePoint> points;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        TracePoint point;
        const char* end = line.data() + line.size();
        auto [after_ns, ns_error] = std::from_chars(line.data(), end, point.ns);
        if (ns_error != std::errc() || after_ns == end || *after_ns != ' ')
            continue;
        auto [after_pid, pid_error] = std::from_chars(after_ns + 1, end, point.pid);
        if (pid_error != std::errc() || after_pid == end || *after_pid != ' ')
            continue;
        // The name is the rest of the line, so it may contain spaces.
        point.name.assign(after_pid + 1, end);
        points.push_back(std::move(point));
    }
    return points;
}

} // namespace kov::platform
