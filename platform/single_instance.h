// The single-instance lock of a program: a semaphore of count 1 that the
// running instance takes. Another process that tries while it is held is
// refused, and the lock is free again as soon as its holder ends, however it
// ends. Not inherited by programs the holder starts.
#pragma once

#include "platform/named_object.h"

#include <string_view>

namespace kov::platform {

class SingleInstance {
public:
    SingleInstance() = default;
    SingleInstance(SingleInstance&&) noexcept;
    SingleInstance& operator=(SingleInstance&&) noexcept;
    ~SingleInstance();

    // Takes the lock `name`, trying for `wait` (through the clock seam; the
    // system's programs try for 1 ms). Busy when another instance holds it,
    // also one in this same process.
    static Result<SingleInstance> acquire(std::string_view name, Millis wait = Millis(1), Grant = Grant::InteractiveUsers);

    bool held() const { return m_lock_fd >= 0; }
    void release();

private:
    ObjectHandle m_object;
    int m_lock_fd { -1 };
};

} // namespace kov::platform
