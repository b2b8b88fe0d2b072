// Shared by the component runtime's tests: a thread that is a single-threaded
// apartment and serves its calls, the calling thread's apartment for the
// length of a test, the runtime's log lines, and whether a library is loaded.
#pragma once

#include "platform/component.h"
#include "platform/tests/modules/test_probe.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kov::testing {

// Whether the process has the library loaded now (without loading it).
inline bool library_loaded(const std::string& path)
{
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return false;
    ::dlclose(handle);
    return true;
}

// The calling thread in an apartment of its own making until the end of the scope.
class ThreadApartment {
public:
    explicit ThreadApartment(platform::ApartmentKind kind)
        : m_scope(kind)
    {
        EXPECT_EQ(m_scope.result(), platform::S_OK);
    }

private:
    platform::ApartmentScope m_scope;
};

// A thread that is a single-threaded apartment and serves the calls queued for
// it, woken by the runtime's waker, as an event loop does.
class ApartmentThread {
public:
    ApartmentThread()
    {
        std::unique_lock lock(m_mutex);
        m_thread = std::thread([this] { run(); });
        m_wake.wait(lock, [this] { return m_apartment != nullptr; });
    }
    ~ApartmentThread()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    ApartmentThread(const ApartmentThread&) = delete;
    ApartmentThread& operator=(const ApartmentThread&) = delete;

    int64_t thread_id() const { return m_thread_id; }
    std::shared_ptr<platform::Apartment> apartment() const { return m_apartment; }

    // Runs `task` on the thread and waits for it.
    void run_here(const std::function<void()>& task)
    {
        EXPECT_EQ(m_apartment->call([&] {
            task();
            return platform::S_OK;
        }),
            platform::S_OK);
    }

private:
    void run()
    {
        auto& runtime = platform::component_runtime();
        EXPECT_EQ(runtime.initialize_thread(platform::ApartmentKind::SingleThreaded), platform::S_OK);
        runtime.set_call_waker([this] {
            std::lock_guard lock(m_mutex);
            m_woken = true;
            m_wake.notify_all();
        });
        std::unique_lock lock(m_mutex);
        m_thread_id = this_thread_id();
        m_apartment = platform::Apartment::current();
        m_wake.notify_all();
        while (!m_stop) {
            m_wake.wait(lock, [this] { return m_woken || m_stop; });
            m_woken = false;
            lock.unlock();
            runtime.run_pending_calls();
            lock.lock();
        }
        lock.unlock();
        runtime.uninitialize_thread();
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_woken { false };
    bool m_stop { false };
    int64_t m_thread_id { 0 };
    std::shared_ptr<platform::Apartment> m_apartment;
    std::thread m_thread;
};

// Collects the runtime's log lines while it lives.
class LogCapture {
public:
    LogCapture()
    {
        platform::set_component_log_sink([this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(line);
        });
    }
    ~LogCapture() { platform::set_component_log_sink(nullptr); }

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    size_t count_containing(const std::string& text) const
    {
        size_t count = 0;
        for (const auto& line : lines())
            count += line.find(text) != std::string::npos;
        return count;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace kov::testing
