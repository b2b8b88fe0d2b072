/*
 * Supplies the process's current clock, either a scaled system clock or a manually driven one.
 * Callers fetch it through one atomic pointer, which a test may set. The scaled clock stretches
 * steady time and shortens real waits by the same factor, so the two agree.
 */
#include "platform/clock.h"

#include "platform/profile.h"

#include <atomic>
#include <thread>

namespace kov::platform {

namespace {
std::atomic<Clock*> g_test_clock { nullptr };
}

Clock& current_clock()
{
    if (auto* fake = g_test_clock.load(std::memory_order_acquire))
        return *fake;
    // Built on the first call that finds no test clock; the profile's scale is read then and stays
    // for the life of the process.
    static ScaledSystemClock system_clock(profile().time_scale);
    return system_clock;
}

void set_clock_for_testing(Clock* clock)
{
    g_test_clock.store(clock, std::memory_order_release);
}

// A scale below 1, or NaN, fails the comparison and becomes 1, so the clock never runs slower than
// real time and the divisor is never zero.
ScaledSystemClock::ScaledSystemClock(double scale)
    : m_scale(scale >= 1.0 ? scale : 1.0)
    , m_origin(std::chrono::steady_clock::now())
{
}

SystemTime ScaledSystemClock::now() const
{
    return std::chrono::system_clock::now();
}

// At scale 10, two real seconds after m_origin read as m_origin plus 20 seconds.
SteadyTime ScaledSystemClock::steady_now() const
{
    auto real = std::chrono::steady_clock::now() - m_origin;
    return m_origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(real * m_scale);
}

void ScaledSystemClock::sleep_for(Millis duration)
{
    std::this_thread::sleep_for(real_timeout(duration));
}

std::chrono::nanoseconds ScaledSystemClock::real_timeout(Millis duration) const
{
    if (duration.count() <= 0)
        return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(static_cast<long long>(std::chrono::nanoseconds(duration).count() / m_scale));
}

// Finds the scale by probing the clock: at scale 10, 1000 ms take 100 ms of real time, so 3000 ms
// become 30000 ms. A FakeClock answers 0, which would otherwise be a division by zero.
Millis system_time_during(Millis real)
{
    constexpr Millis kProbe { 1000 };
    auto per_probe = current_clock().real_timeout(kProbe).count();
    if (per_probe <= 0)
        return real;
    long double scale = static_cast<long double>(std::chrono::nanoseconds(kProbe).count()) / per_probe;
    return Millis(static_cast<long long>(real.count() * scale));
}

FakeClock::FakeClock(SystemTime start)
    : m_now(start)
    , m_steady(SteadyTime {} + std::chrono::hours(1))
{
}

SystemTime FakeClock::now() const { return m_now; }
SteadyTime FakeClock::steady_now() const { return m_steady; }
void FakeClock::sleep_for(Millis duration) { advance(duration); }
std::chrono::nanoseconds FakeClock::real_timeout(Millis) const { return std::chrono::nanoseconds(0); }

void FakeClock::advance(Millis duration)
{
    m_now += duration;
    m_steady += duration;
}

// Moves only the wall clock; steady time stays, so elapsed-time checks don't notice the jump.
void FakeClock::set_now(SystemTime time) { m_now = time; }

} // namespace kov::platform
