/*
 * Runs named mutexes on a pthread mutex that lies in the object's mapped state. A lock turns its
 * time-out into a monotonic deadline, takes the mutex, translates the pthread result and then
 * counts the hold on the object; unlock undoes this in reverse. Brokered handles send both calls
 * to the broker and touch neither the mutex nor the count.
 */
#include "platform/named_mutex.h"

#include "platform/object_broker.h"

#include <cerrno>
#include <chrono>
#include <pthread.h>
#include <utility>

namespace kov::platform {

namespace {

// The mutex is built in place inside the object's state area, so it has to fit there.
static_assert(sizeof(pthread_mutex_t) <= ObjectHandle::kStateSize);

// Robust, so that the kernel releases it when its owner ends; recursive; and
// shared, as it lives in the object file every holder maps.
void initialise_mutex(void* state)
{
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    ::pthread_mutex_init(static_cast<pthread_mutex_t*>(state), &attributes);
    ::pthread_mutexattr_destroy(&attributes);
}

} // namespace

Result<NamedMutex> NamedMutex::open(std::string_view name, OpenMode mode, Grant grant)
{
    NamedMutex mutex;
    mutex.m_object = KOV_TRY(ObjectHandle::open({ name, ObjectKind::Mutex, mode, grant, 0, initialise_mutex }));
    return mutex;
}

Result<LockResult> lock_mutex_state(void* state, std::optional<std::chrono::steady_clock::time_point> deadline, std::string_view name)
{
    auto* mutex = static_cast<pthread_mutex_t*>(state);
    int result;
    if (deadline) {
        auto since = deadline->time_since_epoch();
        // Splits the deadline into whole seconds and the rest: 12.5 s becomes 12 and 500000000 ns.
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        timespec until { time_t(seconds.count()), long(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count()) };
        // Negative fields are not valid in a timespec; zero is a moment already past, so the call
        // still takes a free mutex but does not wait.
        if (seconds.count() < 0)
            until = timespec { 0, 0 };
        // The clock has to match steady_clock, which the deadline was computed from; on the wall
        // clock, a change of the system time would shift the wait.
        result = ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &until);
    } else {
        result = ::pthread_mutex_lock(mutex);
    }
    switch (result) {
    case 0:
        return LockResult::Acquired;
    // The caller holds the mutex in this case too, so it is a result and not an error. Without the
    // consistent call, the next unlock would make the mutex unusable for good.
    case EOWNERDEAD:
        // The owner ended while holding it: take it over and say so.
        ::pthread_mutex_consistent(mutex);
        return LockResult::Abandoned;
    case ETIMEDOUT:
        return make_error(ErrorCode::TimedOut, "mutex \"" + std::string(name) + "\" not acquired in time");
    case ENOTRECOVERABLE:
        return make_error(ErrorCode::Io, "mutex \"" + std::string(name) + "\" is unusable");
    default:
        return Error::from_errno("lock mutex \"" + std::string(name) + "\"", result);
    }
}

Status unlock_mutex_state(void* state, std::string_view name)
{
    int result = ::pthread_mutex_unlock(static_cast<pthread_mutex_t*>(state));
    // A robust mutex checks its owner, so an unlock from another thread gives EPERM and changes
    // nothing.
    if (result == EPERM)
        return make_error(ErrorCode::InvalidArgument, "mutex \"" + std::string(name) + "\" is not held by this thread");
    if (result != 0)
        return Error::from_errno("unlock mutex \"" + std::string(name) + "\"", result);
    return {};
}

Result<LockResult> NamedMutex::lock(WaitTimeout timeout)
{
    KOV_TRY(m_object.check_usable());
    // A user takes root's mutex through the broker, which holds it for the
    // calling thread.
    if (m_object.brokered())
        return broker_lock(name(), timeout);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout)
        deadline = std::chrono::steady_clock::now()
            + std::chrono::duration_cast<std::chrono::steady_clock::duration>(current_clock().real_timeout(*timeout));
    auto result = KOV_TRY(lock_mutex_state(m_object.state(), deadline, name()));
    // Counted only once the lock is held. While the count is above zero, ObjectHandle::close()
    // keeps the mapping, so closing the last handle does not unmap a held mutex. Two recursive
    // locks count 2 and need two unlocks.
    m_object.note_locked(1);
    return result;
}

Status NamedMutex::unlock()
{
    KOV_TRY(m_object.check_usable());
    if (m_object.brokered())
        return broker_unlock(name());
    KOV_TRY(unlock_mutex_state(m_object.state(), name()));
    // Comes after the unlock succeeded; a refused unlock must not lower the count of a hold that
    // remains.
    m_object.note_locked(-1);
    return {};
}

Result<NamedMutexGuard> NamedMutex::acquire(WaitTimeout timeout)
{
    auto result = KOV_TRY(lock(timeout));
    return NamedMutexGuard(*this, result);
}

// The source is left without a mutex, so only the new guard unlocks.
NamedMutexGuard::NamedMutexGuard(NamedMutexGuard&& other) noexcept
    : m_mutex(std::exchange(other.m_mutex, nullptr))
    , m_result(other.m_result)
{
}

NamedMutexGuard::~NamedMutexGuard()
{
    // A destructor cannot report failure, so the status is dropped. The guard must go on the
    // thread that locked, or the mutex stays held.
    if (m_mutex)
        (void)m_mutex->unlock();
}

} // namespace kov::platform
