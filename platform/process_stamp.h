// Which process is which, across processes and time: a pid together with the
// process's start time (in clock ticks since boot), so that a recycled pid is
// never mistaken for the process that used it before.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace kov::platform {

struct ProcessStamp {
    pid_t pid { 0 };
    uint64_t start_time { 0 };

    bool operator==(const ProcessStamp&) const = default;
};

// This process's stamp (read again after a fork).
ProcessStamp current_process_stamp();

// The stamp of a running process; start_time 0 when it cannot be read.
ProcessStamp process_stamp_of(pid_t);

// Whether the process the stamp names still runs. A zombie counts as ended. When
// the process cannot be inspected (another user's process behind a restricted
// /proc) but still exists, the answer is yes: better keep a stale record than
// drop a live one.
bool process_is_running(const ProcessStamp&);

// The kernel's id of the current boot ("" when unknown). Stamps are only
// comparable within one boot.
const std::string& current_boot_id();

} // namespace kov::platform
