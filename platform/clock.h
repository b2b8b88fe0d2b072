// The clock seam. Every sleep, timed wait and time-out of the system goes
// through current_clock(), so that unit tests can replace it with a FakeClock and real
// processes can run faster under the profile's time_scale. Wall-clock time
// stamps (now()) are never scaled.
#pragma once

#include <chrono>

namespace kov::platform {

using Millis = std::chrono::milliseconds;
using SystemTime = std::chrono::system_clock::time_point;
// Monotonic time as the system sees it: under a time_scale of 10 it advances
// ten times faster than real time, so elapsed-time checks match the sleeps.
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;

    virtual SystemTime now() const = 0;
    virtual SteadyTime steady_now() const = 0;
    virtual void sleep_for(Millis) = 0;
    // How long a blocking primitive should really wait for a system time-out.
    virtual std::chrono::nanoseconds real_timeout(Millis) const = 0;
};

// The clock of this process: a FakeClock when a test installed one, else the
// system clock scaled by the profile's time_scale.
Clock& current_clock();

// Installs a clock for this process (nullptr restores the system clock). The
// caller keeps ownership and must outlive its use.
void set_clock_for_testing(Clock*);

inline void sleep_for(Millis duration) { current_clock().sleep_for(duration); }

// The system time that passes while `real` passes in real time. Bounds that
// guard against a hang rather than measure the system's own time are set
// with it, so that a fast test clock never cuts short work that a loaded
// machine is still doing. A clock that does not run (a FakeClock) gets
// `real` as it is.
Millis system_time_during(Millis real);

// The system clock divided by a time scale (1 in production).
class ScaledSystemClock final : public Clock {
public:
    explicit ScaledSystemClock(double scale);

    SystemTime now() const override;
    SteadyTime steady_now() const override;
    void sleep_for(Millis) override;
    std::chrono::nanoseconds real_timeout(Millis) const override;

private:
    double m_scale;
    std::chrono::steady_clock::time_point m_origin;
};

// A clock that only moves when told to. Sleeping advances it at once; blocking
// waits time out without waiting.
class FakeClock final : public Clock {
public:
    explicit FakeClock(SystemTime start = SystemTime {} + std::chrono::hours(24 * 365 * 30));

    SystemTime now() const override;
    SteadyTime steady_now() const override;
    void sleep_for(Millis) override;
    std::chrono::nanoseconds real_timeout(Millis) const override;

    void advance(Millis);
    void set_now(SystemTime);

private:
    SystemTime m_now;
    SteadyTime m_steady;
};

} // namespace kov::platform
