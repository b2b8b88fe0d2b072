// File times as the clock seam's SystemTime. The system uses a file's
// modification time as its creation time.
#pragma once

#include "platform/clock.h"

#include <ctime>

namespace kov::platform {

inline SystemTime to_system_time(const timespec& ts)
{
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

inline timespec to_timespec(SystemTime time)
{
    auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    timespec ts {};
    ts.tv_sec = static_cast<time_t>(seconds.count());
    ts.tv_nsec = static_cast<long>((since_epoch - seconds).count());
    return ts;
}

} // namespace kov::platform
