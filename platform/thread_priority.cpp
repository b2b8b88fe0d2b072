#include "platform/thread_priority.h"

#include <algorithm>
#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

namespace kov::platform {

namespace {

// Steps in nice values below the process's own.
int nice_steps(ThreadPriority priority)
{
    switch (priority) {
    case ThreadPriority::AboveNormal:
        return 2;
    case ThreadPriority::Highest:
        return 5;
    case ThreadPriority::Lowest:
        return -2;
    case ThreadPriority::Normal:
        break;
    }
    return 0;
}

} // namespace

bool set_current_thread_priority(ThreadPriority priority)
{
    // On Linux every thread has a nice value of its own; the main thread's
    // (the process id's) stands for the process.
    errno = 0;
    int process_nice = ::getpriority(PRIO_PROCESS, ::getpid());
    if (process_nice == -1 && errno != 0)
        return false;
    int wanted = std::clamp(process_nice - nice_steps(priority), -20, 19);
    return ::setpriority(PRIO_PROCESS, ::gettid(), wanted) == 0;
}

} // namespace kov::platform
