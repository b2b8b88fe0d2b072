/*
 * Raises a caller's flag from 0 to 1 after a delay, counted in short steps on a thread of its own.
 * Start clears the flag and launches the thread, and count_down sets the flag at the end. The flag
 * must outlive the count. After running out, Stop must be called before another delayed Start.
 */
#include "camera/delay_timer.h"

#include "platform/clock.h"
#include "platform/thread_priority.h"

#include <algorithm>
#include <system_error>

namespace kov {

DelayTimer::~DelayTimer() { Stop(); }

bool DelayTimer::ran_out() const
{
    std::lock_guard lock(m_lock);
    return m_ran_out;
}

platform::Status DelayTimer::Start(int32_t seconds, DelayStart start, std::atomic<int32_t>& flag)
{
    if (start == DelayStart::Immediate) {
        flag.store(1);
        return {};
    }
    {
        std::lock_guard lock(m_lock);
        if (m_ran_out)
            return platform::make_error(platform::ErrorCode::InvalidArgument, "the delay timer has run out; it must be stopped before it counts again");
        // A second Start during a count only moves the target, under the lock count_down needs to
        // set it.
        flag.store(0);
        m_target = &flag;
    }
    if (m_thread.joinable())
        return {}; // the count-down in progress goes on with its own time
    int64_t milliseconds = int64_t(std::max(seconds, int32_t(0))) * 1000;
    m_running.store(true);
    try {
        m_thread = std::thread([this, milliseconds] { count_down(milliseconds); });
    } catch (const std::system_error& error) {
        m_running.store(false);
        return platform::make_error(platform::ErrorCode::Io, std::string("cannot start the delay timer's thread: ") + error.what());
    }
    return {};
}

void DelayTimer::Stop()
{
    if (!m_thread.joinable())
        return;
    m_running.store(false);
    // Joined without holding m_lock, which count_down takes last; holding it would deadlock.
    m_thread.join();
    std::lock_guard lock(m_lock);
    m_ran_out = false;
}

void DelayTimer::count_down(int64_t remaining)
{
    platform::set_current_thread_priority(platform::ThreadPriority::AboveNormal);
    while (remaining > 0 && m_running.load()) {
        platform::sleep_for(platform::Millis(kStepMilliseconds));
        remaining -= kStepMilliseconds;
    }
    // Also reached when Stop cuts the count short, so the flag becomes 1 then too.
    std::lock_guard lock(m_lock);
    m_target->store(1);
    m_ran_out = true;
}

} // namespace kov
