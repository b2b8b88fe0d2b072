/*
 * Asks statvfs for the space left on a path's file system, unless a mutex-guarded probe is set to
 * answer instead.
 */
#include "platform/free_space.h"

#include <mutex>
#include <string>
#include <sys/statvfs.h>

namespace kov::platform {

namespace {

std::mutex g_probe_mutex;
FreeSpaceProbe g_probe;

} // namespace

Result<uint64_t> free_bytes(std::string_view path)
{
    {
        // The probe runs under this lock, so it must not call either function here.
        std::lock_guard lock(g_probe_mutex);
        if (g_probe)
            return g_probe(path);
    }
    struct statvfs info {};
    std::string text(path);
    if (::statvfs(text.c_str(), &info) != 0)
        return Error::from_errno("statvfs " + text);
    // f_bavail counts units of f_frsize: 1000 of 4096 bytes give 4096000.
    return uint64_t(info.f_bavail) * uint64_t(info.f_frsize);
}

void set_free_space_probe_for_testing(FreeSpaceProbe probe)
{
    std::lock_guard lock(g_probe_mutex);
    g_probe = std::move(probe);
}

} // namespace kov::platform
