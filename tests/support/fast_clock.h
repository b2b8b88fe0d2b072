// This process's clock seam running `scale` times faster while the object
// lives: every sleep and time-out on the seam is shortened.
#pragma once

#include "platform/clock.h"

namespace kov::testing {

class FastClock {
public:
    explicit FastClock(double scale)
        : m_clock(scale)
    {
        platform::set_clock_for_testing(&m_clock);
    }
    ~FastClock() { platform::set_clock_for_testing(nullptr); }
    FastClock(const FastClock&) = delete;
    FastClock& operator=(const FastClock&) = delete;

private:
    platform::ScaledSystemClock m_clock;
};

} // namespace kov::testing
