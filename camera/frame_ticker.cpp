#include "camera/frame_ticker.h"

#include <algorithm>

namespace kov {

namespace {

// The owner's stop flag wakes nobody: a waiting fetcher looks at it this often.
constexpr platform::Millis kStopLook { 20 };

} // namespace

void FrameTicker::set_settings(const MotionSettings& settings)
{
    std::lock_guard lock(m_mutex);
    m_frames_per_second = settings.clamped().FramesPerSecond;
}

platform::Millis FrameTicker::period_of(int32_t frames_per_second)
{
    // A rate above 1000 would make the period 0: every frame a tick.
    return platform::Millis(std::max(1000 / std::max(frames_per_second, int32_t(1)), 1));
}

void FrameTicker::Start()
{
    std::lock_guard lock(m_mutex);
    if (m_running)
        return;
    m_running = true;
    m_due = platform::current_clock().steady_now();
}

void FrameTicker::Stop()
{
    std::lock_guard lock(m_mutex);
    m_running = false;
}

bool FrameTicker::running() const
{
    std::lock_guard lock(m_mutex);
    return m_running;
}

bool FrameTicker::take()
{
    const platform::SteadyTime now = platform::current_clock().steady_now();
    std::lock_guard lock(m_mutex);
    if (!m_running || now < m_due)
        return false;
    m_due = tick_after(now);
    return true;
}

platform::SteadyTime FrameTicker::tick_after(platform::SteadyTime time) const
{
    // The ticks lie a period apart from m_due, before it and after it; the
    // division rounds towards minus infinity.
    const auto period = std::chrono::duration_cast<platform::SteadyTime::duration>(period_of(m_frames_per_second));
    const auto since = time - m_due;
    auto periods = since / period;
    if (since < since.zero() && since % period != since.zero())
        --periods;
    return m_due + (periods + 1) * period;
}

void FrameTicker::wait_for_tick_after(platform::SteadyTime time, const std::atomic<bool>& stop) const
{
    platform::Clock& clock = platform::current_clock();
    while (!stop.load()) {
        platform::SteadyTime due;
        {
            std::lock_guard lock(m_mutex);
            if (!m_running)
                return;
            due = tick_after(time);
        }
        const platform::SteadyTime now = clock.steady_now();
        if (now >= due)
            return;
        // Rounded up, so that the sleep never ends before the tick.
        const auto left = std::chrono::ceil<platform::Millis>(due - now);
        clock.sleep_for(std::min(left, kStopLook));
    }
}

} // namespace kov
