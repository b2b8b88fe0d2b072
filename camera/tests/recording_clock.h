// A clock for tests of threads that sleep through the clock seam: each sleep
// is recorded and lasts a millisecond of real time; hold() makes sleeps wait
// until release(), so that a test can look at a thread parked in its sleep.
// Installed for the test's lifetime; the threads must end before it does.
#pragma once

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kov::testing {

class RecordingClock final : public platform::Clock {
public:
    RecordingClock() { platform::set_clock_for_testing(this); }
    ~RecordingClock() override { platform::set_clock_for_testing(nullptr); }

    platform::SystemTime now() const override { return std::chrono::system_clock::now(); }
    platform::SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::nanoseconds real_timeout(platform::Millis duration) const override { return duration; }

    void sleep_for(platform::Millis duration) override
    {
        std::unique_lock lock(m_mutex);
        m_sleeps.push_back(duration);
        if (m_on_sleep)
            m_on_sleep();
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_held; });
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Runs in the sleeping thread at the start of every sleep.
    void on_sleep(std::function<void()> hook)
    {
        std::lock_guard lock(m_mutex);
        m_on_sleep = std::move(hook);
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
        m_changed.notify_all();
    }

    std::vector<platform::Millis> sleeps() const
    {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }

    // Waits until `condition` holds over the recorded sleeps; false after a
    // generous bound, so that a fault fails the test instead of hanging it.
    bool wait_until(const std::function<bool(const std::vector<platform::Millis>&)>& condition)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return condition(m_sleeps); });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<platform::Millis> m_sleeps;
    std::function<void()> m_on_sleep;
    bool m_held { false };
};

} // namespace kov::testing
