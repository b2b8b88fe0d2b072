#include "camera/frame_ticker.h"

#include "platform/thread_priority.h"

#include <algorithm>
#include <system_error>

namespace kov {

FrameTicker::~FrameTicker() { Stop(); }

void FrameTicker::set_settings(const MotionSettings& settings)
{
    m_frames_per_second.store(settings.clamped().FramesPerSecond);
}

platform::Millis FrameTicker::period_of(int32_t frames_per_second)
{
    // A rate above 1000 would make the period 0 and the thread spin.
    return platform::Millis(std::max(1000 / std::max(frames_per_second, int32_t(1)), 1));
}

bool FrameTicker::Start(std::atomic<int32_t>& frame_wanted)
{
    m_target.store(&frame_wanted);
    if (m_thread.joinable())
        return true;
    m_running.store(true);
    try {
        m_thread = std::thread([this] { tick(); });
    } catch (const std::system_error&) {
        m_running.store(false);
        return false;
    }
    return true;
}

void FrameTicker::Stop()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_tick_mutex);
        m_running.store(false);
    }
    m_ticked.notify_all();
    m_thread.join();
}

void FrameTicker::wait_for_tick_after(uint64_t seen, const std::atomic<bool>& stop)
{
    // The owner's stop flag wakes nobody: looked at every few milliseconds.
    constexpr std::chrono::milliseconds kStopLook { 20 };
    std::unique_lock lock(m_tick_mutex);
    while (m_ticks.load() <= seen && m_running.load() && !stop.load())
        m_ticked.wait_for(lock, kStopLook);
}

void FrameTicker::tick()
{
    platform::set_current_thread_priority(platform::ThreadPriority::AboveNormal);
    while (m_running.load()) {
        m_target.load()->store(1);
        {
            std::lock_guard lock(m_tick_mutex);
            m_ticks.fetch_add(1);
        }
        m_ticked.notify_all();
        platform::sleep_for(period_of(m_frames_per_second.load()));
    }
    m_target.load()->store(0);
}

} // namespace kov
