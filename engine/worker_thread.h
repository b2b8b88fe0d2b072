// The thread of an engine worker, which the engine may give up waiting for:
// the thread shares its state with the worker through a shared pointer, so a
// thread that hangs in a module can be left behind without touching freed
// memory. Used by one owner thread; the shared state has its own lock.
#pragma once

#include "platform/clock.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kov {

// What a worker's thread and its owner share; workers derive their requests.
struct WorkerShared {
    std::mutex mutex;
    std::condition_variable changed; // any field changed
    bool running { false };          // the thread exists and has not ended
};

class WorkerThread {
public:
    WorkerThread() = default;
    // Joins an ended thread; a thread that still runs is left behind.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Runs `body` on a new thread and marks `shared` running until it ends.
    // False when no thread could be made (nothing runs then).
    bool start(std::shared_ptr<WorkerShared> shared, std::function<void()> body);

    // Waits at most `limit` (through the clock seam) for the thread to end and
    // joins it. True when no thread runs any more.
    bool wait_for_end(platform::Millis limit);

    // Joins the thread when it has ended.
    void join_if_ended();

private:
    std::shared_ptr<WorkerShared> m_shared;
    std::thread m_thread;
};

} // namespace kov
