// What /proc tells about a process that the layer needs to recognise it:
// its parent and its start time. A pid together with its start time names one
// process for good, even after the pid is reused. Its CPU time comes with it,
// for the benchmarks that weigh one program against another.
#pragma once

#include "platform/result.h"

#include <cstdint>
#include <sys/types.h>

namespace kov::platform {

struct ProcStat {
    pid_t pid { 0 };
    char state { '?' };   // 'Z' for a zombie, 'X' for a dead one
    pid_t parent { 0 };
    uint64_t start_time { 0 }; // clock ticks after boot
    uint64_t utime { 0 }; // clock ticks in user mode, every thread's
    uint64_t stime { 0 }; // clock ticks in the kernel, every thread's
};

// User plus system time of the stat, in seconds.
double cpu_seconds(const ProcStat&);

// Reads /proc/PID/stat. NotFound when the process is gone.
Result<ProcStat> read_proc_stat(pid_t);

} // namespace kov::platform
