#include "platform/single_instance.h"

#include <cerrno>
#include <chrono>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kov::platform {

Result<SingleInstance> SingleInstance::acquire(std::string_view name, Millis wait, Grant grant)
{
    SingleInstance instance;
    instance.m_object = KOV_TRY(ObjectHandle::open({ name, ObjectKind::Semaphore, OpenMode::OpenOrCreate, grant, 0, nullptr }));
    // A description of its own: a flock held through the process's shared
    // descriptor would let a second instance in this process take it again.
    int fd = KOV_TRY(instance.m_object.reopen_descriptor());

    auto deadline = std::chrono::steady_clock::now() + current_clock().real_timeout(wait);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            instance.m_lock_fd = fd;
            return instance;
        }
        int error = errno;
        auto now = std::chrono::steady_clock::now();
        if ((error != EWOULDBLOCK && error != EINTR) || now >= deadline) {
            ::close(fd);
            if (error == EWOULDBLOCK || error == EINTR)
                return make_error(ErrorCode::Busy, "\"" + std::string(name) + "\" is held by another instance");
            return Error::from_errno("lock \"" + std::string(name) + "\"", error);
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::microseconds(200)));
    }
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : m_object(std::move(other.m_object))
    , m_lock_fd(std::exchange(other.m_lock_fd, -1))
{
}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept
{
    if (this != &other) {
        release();
        m_object = std::move(other.m_object);
        m_lock_fd = std::exchange(other.m_lock_fd, -1);
    }
    return *this;
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release()
{
    // Closing the description drops the flock; in a forked copy the parent's
    // lock stays, as the description is shared until the copy closes it.
    if (m_lock_fd >= 0)
        ::close(std::exchange(m_lock_fd, -1));
    m_object.close();
}

} // namespace kov::platform
