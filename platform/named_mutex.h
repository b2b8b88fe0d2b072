// Mutexes shared between processes. Recursive per thread, as on Windows: the
// owning thread may lock again and must unlock as often. When the owning
// thread or its process ends while holding it, the mutex is released and the
// next owner is told that it was abandoned (the data it guards may be half
// written). lock() blocks up to its time-out (through the clock seam).
#pragma once

#include "platform/clock.h"
#include "platform/named_object.h"

#include <chrono>
#include <optional>
#include <string_view>

namespace kov::platform {

enum class LockResult { Acquired, Abandoned };

class NamedMutexGuard;

// The lock and unlock of a mutex's shared state, for every holder of it
// (a process's own handles, and the object broker on a user's behalf). A
// deadline is on the monotonic clock; none waits for ever.
Result<LockResult> lock_mutex_state(void* state, std::optional<std::chrono::steady_clock::time_point> deadline, std::string_view name);
Status unlock_mutex_state(void* state, std::string_view name);

class NamedMutex {
public:
    NamedMutex() = default;

    // Opens the mutex `name`; OpenOrCreate makes a new one, not owned.
    static Result<NamedMutex> open(std::string_view name, OpenMode, Grant = Grant::InteractiveUsers);

    // TimedOut when the time-out passed; with no time-out, waits for ever.
    Result<LockResult> lock(WaitTimeout timeout = kWaitForever);
    // Fails unless the calling thread owns the mutex.
    Status unlock();
    // Locks and returns a guard that unlocks when it goes.
    Result<NamedMutexGuard> acquire(WaitTimeout timeout = kWaitForever);

    bool is_open() const { return m_object.usable(); }
    bool created() const { return m_object.created(); }
    const std::string& name() const { return m_object.name(); }
    void close() { m_object.close(); }

private:
    ObjectHandle m_object;
};

// Holds a NamedMutex for its lifetime. The mutex must outlive the guard.
class NamedMutexGuard {
public:
    NamedMutexGuard(NamedMutexGuard&& other) noexcept;
    NamedMutexGuard& operator=(NamedMutexGuard&&) = delete;
    ~NamedMutexGuard();

    LockResult result() const { return m_result; }
    bool abandoned() const { return m_result == LockResult::Abandoned; }

private:
    friend class NamedMutex;
    NamedMutexGuard(NamedMutex& mutex, LockResult result)
        : m_mutex(&mutex)
        , m_result(result)
    {
    }
    NamedMutex* m_mutex;
    LockResult m_result;
};

} // namespace kov::platform
