// Test windows: a handler that remembers what arrived and on which thread, and
// a window of this process served by a thread of its own, as a UI thread would.
#pragma once

#include "platform/window_directory.h"

#include <atomic>
#include <string>
#include <thread>

namespace kov::testing {

class RecordingWindow final : public platform::WindowHandler {
public:
    // Answers 1000 + code, so a sender can tell the answer came from here.
    int32_t copy_data(uint32_t code, std::span<const uint8_t> data) override
    {
        last_code = code;
        last_data.assign(data.begin(), data.end());
        thread = std::this_thread::get_id();
        ++count;
        return int32_t(1000 + code);
    }
    void close_requested() override { closed = true; }
    void raise_requested() override { raised = true; }

    std::atomic<int> count { 0 };
    std::atomic<bool> closed { false };
    std::atomic<bool> raised { false };
    std::atomic<uint32_t> last_code { 0 };
    std::string last_data;
    std::thread::id thread;
};

class WindowThread {
public:
    WindowThread(const std::string& title, platform::WindowHandler& handler)
    {
        std::atomic<bool> ready { false };
        m_thread = std::thread([&, title] {
            auto window = platform::RegisteredWindow::create(title, handler);
            registered = window.ok();
            id = std::this_thread::get_id();
            ready = true;
            if (!window.ok())
                return;
            while (!m_stop)
                (*window)->wait_and_dispatch(platform::Millis(20));
        });
        while (!ready)
            std::this_thread::yield();
    }
    ~WindowThread()
    {
        m_stop = true;
        m_thread.join();
    }
    WindowThread(const WindowThread&) = delete;
    WindowThread& operator=(const WindowThread&) = delete;

    bool registered { false };
    std::thread::id id;

private:
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

} // namespace kov::testing
