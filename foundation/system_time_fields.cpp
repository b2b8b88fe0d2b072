/*
 * Splits a point in time into calendar fields through the C library, adding the milliseconds that
 * time_t cannot hold.
 */
#include "foundation/system_time_fields.h"

#include <chrono>
#include <ctime>

namespace kov {

SystemTimeFields system_time_fields(platform::SystemTime time, TimeBase base)
{
    using namespace std::chrono;
    auto since_epoch = time.time_since_epoch();
    // floor rounds down before 1970 too: 250 ms before the epoch becomes second -1 and 750 ms,
    // where truncation would leave a negative remainder.
    auto seconds = floor<std::chrono::seconds>(since_epoch);
    auto millis = duration_cast<milliseconds>(since_epoch - seconds).count();
    std::time_t t = std::time_t(seconds.count());
    std::tm parts {};
    if (base == TimeBase::Utc)
        ::gmtime_r(&t, &parts);
    else
        ::localtime_r(&t, &parts);
    return {
        uint16_t(parts.tm_year + 1900),
        uint16_t(parts.tm_mon + 1),
        uint16_t(parts.tm_wday),
        uint16_t(parts.tm_mday),
        uint16_t(parts.tm_hour),
        uint16_t(parts.tm_min),
        uint16_t(parts.tm_sec),
        uint16_t(millis),
    };
}

} // namespace kov
