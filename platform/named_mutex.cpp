#include "platform/named_mutex.h"

#include <cerrno>
#include <chrono>
#include <pthread.h>
#include <utility>

namespace kov::platform {

namespace {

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

timespec monotonic_deadline(Millis timeout)
{
    auto point = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(current_clock().real_timeout(timeout));
    auto since = point.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    return timespec { time_t(seconds.count()), long(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count()) };
}

} // namespace

Result<NamedMutex> NamedMutex::open(std::string_view name, OpenMode mode, Grant grant)
{
    NamedMutex mutex;
    mutex.m_object = KOV_TRY(ObjectHandle::open({ name, ObjectKind::Mutex, mode, grant, 0, initialise_mutex }));
    return mutex;
}

Result<LockResult> NamedMutex::lock(WaitTimeout timeout)
{
    KOV_TRY(m_object.check_usable());
    auto* mutex = static_cast<pthread_mutex_t*>(m_object.state());
    int result;
    if (timeout) {
        timespec deadline = monotonic_deadline(*timeout);
        result = ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    } else {
        result = ::pthread_mutex_lock(mutex);
    }
    switch (result) {
    case 0:
        m_object.note_locked(1);
        return LockResult::Acquired;
    case EOWNERDEAD:
        // The owner ended while holding it: take it over and say so.
        ::pthread_mutex_consistent(mutex);
        m_object.note_locked(1);
        return LockResult::Abandoned;
    case ETIMEDOUT:
        return make_error(ErrorCode::TimedOut, "mutex \"" + name() + "\" not acquired in time");
    case ENOTRECOVERABLE:
        return make_error(ErrorCode::Io, "mutex \"" + name() + "\" is unusable");
    default:
        return Error::from_errno("lock mutex \"" + name() + "\"", result);
    }
}

Status NamedMutex::unlock()
{
    KOV_TRY(m_object.check_usable());
    int result = ::pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m_object.state()));
    if (result == EPERM)
        return make_error(ErrorCode::InvalidArgument, "mutex \"" + name() + "\" is not held by this thread");
    if (result != 0)
        return Error::from_errno("unlock mutex \"" + name() + "\"", result);
    m_object.note_locked(-1);
    return {};
}

Result<NamedMutexGuard> NamedMutex::acquire(WaitTimeout timeout)
{
    auto result = KOV_TRY(lock(timeout));
    return NamedMutexGuard(*this, result);
}

NamedMutexGuard::NamedMutexGuard(NamedMutexGuard&& other) noexcept
    : m_mutex(std::exchange(other.m_mutex, nullptr))
    , m_result(other.m_result)
{
}

NamedMutexGuard::~NamedMutexGuard()
{
    if (m_mutex)
        (void)m_mutex->unlock();
}

} // namespace kov::platform
