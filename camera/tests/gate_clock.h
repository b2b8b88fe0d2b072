// A clock for the detection cycle's tests: the wall clock stands still until
// a sleep or advance() moves it, and while the gate is held every other
// thread's sleep (a delay timer's count-down) waits, so a test decides when a
// delay runs out. The test's own thread never waits. Installed for the
// test's lifetime; the timer threads must end before it does, and a timer
// stops only once the gate is open (Stop waits for the count-down's step).
#pragma once

#include "platform/clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kov::testing {

class GateClock final : public platform::Clock {
public:
    explicit GateClock(platform::SystemTime start)
        : m_now(start)
        , m_owner(std::this_thread::get_id())
    {
        platform::set_clock_for_testing(this);
    }
    ~GateClock() override { platform::set_clock_for_testing(nullptr); }

    platform::SystemTime now() const override
    {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    platform::SteadyTime steady_now() const override
    {
        std::lock_guard lock(m_mutex);
        return platform::SteadyTime {} + (m_now - m_start_of_steady);
    }
    std::chrono::nanoseconds real_timeout(platform::Millis duration) const override { return duration; }

    void sleep_for(platform::Millis duration) override
    {
        std::unique_lock lock(m_mutex);
        if (std::this_thread::get_id() != m_owner)
            m_open.wait(lock, [this] { return !m_held; });
        m_now += duration;
    }

    void advance(platform::Millis duration)
    {
        std::lock_guard lock(m_mutex);
        m_now += duration;
    }
    void hold()
    {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
        m_open.notify_all();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_open;
    platform::SystemTime m_now;
    platform::SystemTime m_start_of_steady { m_now };
    std::thread::id m_owner;
    bool m_held { false };
};

} // namespace kov::testing
