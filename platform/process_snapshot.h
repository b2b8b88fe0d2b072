// The running processes of this machine, the way the system's programs look
// for each other ("is kovwdog running?"), and ending one of them at once.
// Only processes whose program lies under this machine's installation root
// belong to it, so a test machine never sees, or ends, another machine's
// programs. Thread-safe; a snapshot is the state at the moment of the call.
#pragma once

#include "platform/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kov::platform {

struct ProcessEntry {
    pid_t pid { 0 };
    uint64_t start_time { 0 }; // with the pid, names this process for good
    std::string path;          // the full path of its program
    std::string name;          // the program's file name
};

// The processes of this machine now. A process whose program this process
// may not read (another user's, for a caller that is not root) is left out.
Result<std::vector<ProcessEntry>> process_snapshot();

// Whether `entry` runs `program`: a bare file name ("kovwdog.exe") compares
// with the program's file name, a path (with "\\" or "/" separators, such as
// bin + "\\kovwdog.exe") with its full path; both without regard to case and
// without a trailing ".exe".
bool runs_program(const ProcessEntry& entry, std::string_view program);

// The processes of this machine that run `program` (as runs_program), in pid order.
Result<std::vector<ProcessEntry>> find_processes(std::string_view program);

// Ends the process at once, as TerminateProcess does (SIGKILL), but only
// while `entry` still names the same process: NotFound once it has ended,
// even if its pid was taken again.
Status terminate_process(const ProcessEntry& entry);

} // namespace kov::platform
