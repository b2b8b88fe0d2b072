/*
 * Runs one body at a time on a std::thread and follows it through the shared running flag, which
 * start sets, the thread clears and the other methods read under the shared mutex.
 */
#include "engine/worker_thread.h"

#include <system_error>

namespace kov {

WorkerThread::~WorkerThread()
{
    if (!m_thread.joinable())
        return;
    bool running;
    {
        std::lock_guard lock(m_shared->mutex);
        running = m_shared->running;
    }
    // Destroying a joinable std::thread ends the program, so a running one is detached; its own
    // shared pointer keeps the state alive.
    if (running)
        m_thread.detach();
    else
        m_thread.join();
}

bool WorkerThread::start(std::shared_ptr<WorkerShared> shared, std::function<void()> body)
{
    if (m_thread.joinable())
        m_thread.join();
    m_shared = std::move(shared);
    {
        std::lock_guard lock(m_shared->mutex);
        // Set before the thread exists, so that a short body's false cannot be overwritten by a
        // late true.
        m_shared->running = true;
    }
    try {
        m_thread = std::thread([shared = m_shared, body = std::move(body)] {
            body();
            std::lock_guard lock(shared->mutex);
            shared->running = false;
            shared->changed.notify_all();
        });
    } catch (const std::system_error&) {
        std::lock_guard lock(m_shared->mutex);
        m_shared->running = false;
        return false;
    }
    return true;
}

bool WorkerThread::wait_for_end(platform::Millis limit)
{
    if (!m_shared)
        return true;
    {
        std::unique_lock lock(m_shared->mutex);
        if (!m_shared->changed.wait_for(lock, platform::current_clock().real_timeout(limit),
                [this] { return !m_shared->running; }))
            return false;
    }
    if (m_thread.joinable())
        m_thread.join();
    return true;
}

void WorkerThread::join_if_ended()
{
    if (!m_shared || !m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->running)
            return;
    }
    m_thread.join();
}

} // namespace kov
