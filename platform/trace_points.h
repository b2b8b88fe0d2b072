// Timing marks for measuring one path through several processes, e.g. from a
// camera's picture on the wire to the system's alarm. They are off unless the
// machine profile names a file (trace_points); then each mark appends one
// line "<monotonic nanoseconds> <pid> <name>" to it. CLOCK_MONOTONIC is the
// same clock in every process of the machine, so marks of different programs
// line up. Off, a mark costs one atomic load.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kov::platform {

void trace_point(std::string_view name);

// The clock the marks use, for a measuring program's own marks.
uint64_t trace_clock_ns();

struct TracePoint {
    uint64_t ns;
    int pid;
    std::string name;
};

// The marks in a trace file, in file order; lines that do not parse are left out.
std::vector<TracePoint> read_trace_points(const std::string& path);

} // namespace kov::platform
