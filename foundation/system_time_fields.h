// A point in time as stored records keep it: eight 16-bit fields (year,
// month 1..12, day of the week 0 = Sunday, day, hour, minute, second,
// milliseconds), 16 bytes, the layout every program of the system shares.
#pragma once

#include "platform/clock.h"

#include <cstdint>

namespace kov {

struct SystemTimeFields {
    uint16_t year;
    uint16_t month;
    uint16_t day_of_week;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t milliseconds;

    bool operator==(const SystemTimeFields&) const = default;
};
static_assert(sizeof(SystemTimeFields) == 16);

enum class TimeBase { Local, Utc };

// The fields of `time` in UTC or in the machine's local time zone.
SystemTimeFields system_time_fields(platform::SystemTime time, TimeBase);

} // namespace kov
