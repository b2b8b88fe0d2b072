#include "engine/camera_worker.h"

#include "engine/module_harness.h"
#include "foundation/history_logger.h"
#include "foundation/module_interfaces.h"
#include "platform/thread_priority.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace kov {

struct CameraWorker::Shared : WorkerShared {
    int32_t preview { 0 };
    int32_t detect { 0 };
    bool check { false };
    bool check_done { false };
    int32_t check_result { 0 };
    bool reset { false };
    bool woken { false };
    bool leaving { false }; // the thread has applied "both off" and is ending
    bool busy { false };    // the thread is inside the camera module
};

CameraWorker::CameraWorker(std::function<int()> enabled_cameras, WorkerLimits limits)
    : m_enabled_cameras(std::move(enabled_cameras))
    , m_limits(limits)
    , m_shared(std::make_shared<Shared>())
{
}

CameraWorker::~CameraWorker() = default;

bool CameraWorker::IsRunning() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->running;
}

bool CameraWorker::IsStuck()
{
    if (!m_stuck)
        return false;
    {
        std::lock_guard lock(m_shared->mutex);
        // Back from the module (waiting for work, or ended): usable again.
        if (m_shared->running && m_shared->busy)
            return true;
    }
    m_thread.join_if_ended();
    m_stuck = false;
    return false;
}

void CameraWorker::give_up(const char* what)
{
    m_stuck = true;
    HistoryLogger().WriteError(std::string("The camera module did not ") + what + " in time; it is left alone until it ends");
}

bool CameraWorker::ensure_thread()
{
    bool leaving;
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->running && !m_shared->leaving)
            return true;
        // A thread that is ending, or none: start one only for a wish.
        if (!m_shared->preview && !m_shared->detect && !m_shared->check)
            return false;
        leaving = m_shared->running;
    }
    if (leaving && !m_thread.wait_for_end(m_limits.worker_wait)) {
        give_up("end its work");
        return false;
    }
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->leaving = false;
        m_shared->check_done = false;
        m_shared->busy = true; // creating the camera object
    }
    auto shared = m_shared;
    return m_thread.start(m_shared, [shared] { thread_main(shared); });
}

void CameraWorker::request(const std::function<void(Shared&)>& change)
{
    {
        std::lock_guard lock(m_shared->mutex);
        change(*m_shared);
        // A stuck thread takes the request when it comes back.
        m_shared->woken = true;
        m_shared->changed.notify_all();
    }
    // No second thread while a stuck one still runs.
    if (IsStuck() || !ensure_thread())
        return;
    std::lock_guard lock(m_shared->mutex);
    m_shared->woken = true;
    m_shared->changed.notify_all();
}

void CameraWorker::wait_if_both_off()
{
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->preview || m_shared->detect || !m_shared->running)
            return;
    }
    if (IsStuck())
        return;
    if (!m_thread.wait_for_end(m_limits.worker_wait))
        give_up("end its work");
}

void CameraWorker::Preview(int32_t on)
{
    request([on](Shared& s) { s.preview = on ? 1 : 0; });
    wait_if_both_off();
}

void CameraWorker::Detect(int32_t on)
{
    request([on](Shared& s) { s.detect = on ? 1 : 0; });
    wait_if_both_off();
}

void CameraWorker::Reset()
{
    request([](Shared& s) { s.reset = true; });
    wait_if_both_off();
}

int32_t CameraWorker::Check(const std::function<void()>& between_steps)
{
    if (IsStuck()) {
        HistoryLogger().WriteError("The camera module is busy; the camera check fails");
        return 0;
    }
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->check_result = 0;
        m_shared->check_done = false;
    }
    request([](Shared& s) { s.check = true; });
    if (IsStuck())
        return 0;
    int cameras = m_enabled_cameras ? m_enabled_cameras() : 0;
    auto limit = m_limits.check_base + m_limits.check_per_camera * (cameras > 0 ? cameras : 0);
    auto& clock = platform::current_clock();
    auto deadline = std::chrono::steady_clock::now() + clock.real_timeout(limit);
    auto step = clock.real_timeout(m_limits.check_step);
    auto answered_now = [this] { return m_shared->check_done || !m_shared->running; };
    std::unique_lock lock(m_shared->mutex);
    bool answered = false;
    for (;;) {
        if (answered_now()) {
            answered = true;
            break;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        if (m_shared->changed.wait_until(lock, std::min(deadline, now + step), answered_now)) {
            answered = true;
            break;
        }
        if (between_steps && std::chrono::steady_clock::now() < deadline) {
            lock.unlock();
            between_steps();
            lock.lock();
        }
    }
    if (!answered) {
        lock.unlock();
        give_up("finish the camera check");
        return 0;
    }
    m_shared->check_done = false;
    return m_shared->check_result;
}

bool CameraWorker::Shutdown()
{
    {
        std::lock_guard lock(m_shared->mutex);
        if (!m_shared->running)
            return true;
    }
    Detect(0);
    Preview(0);
    return !IsRunning();
}

void CameraWorker::thread_main(const std::shared_ptr<Shared>& shared)
{
    platform::set_current_thread_priority(platform::ThreadPriority::Highest);
    // An apartment of its own: the camera object lives on this thread and a
    // camera call that hangs blocks no other module's calls.
    platform::ApartmentScope apartment(platform::ApartmentKind::SingleThreaded);
    platform::InterfacePtr<ICAMNEW> camera;
    if (!create_module(CLSID_CAMNEW, camera)) {
        std::lock_guard lock(shared->mutex);
        shared->check_result = 0;
        shared->check_done = shared->check;
        shared->check = false;
        return;
    }

    int32_t applied_preview = 0;
    int32_t applied_detect = 0;
    auto apply = [&](int32_t preview, int32_t detect) {
        if (preview != applied_preview) {
            camera->Preview(preview);
            applied_preview = preview;
        }
        if (detect != applied_detect) {
            camera->StartDetect(detect);
            applied_detect = detect;
        }
    };

    std::unique_lock lock(shared->mutex);
    for (;;) {
        // What is taken now needs no further wake.
        shared->woken = false;
        int32_t preview = shared->preview;
        int32_t detect = shared->detect;
        bool reset = std::exchange(shared->reset, false);
        bool check = shared->check;
        shared->busy = true;
        lock.unlock();
        apply(preview, detect);
        if (reset)
            camera->ResetDetect();
        int32_t result = 0;
        if (check)
            camera->Check(&result);
        lock.lock();
        shared->busy = false;
        if (check) {
            shared->check = false;
            shared->check_result = result;
            shared->check_done = true;
        }
        // Waiters see both under the lock, so one notification serves.
        shared->changed.notify_all();

        // Nothing wanted and nothing was asked of this round: the thread
        // ends. After a check it waits for the next request first.
        bool idle = !shared->preview && !shared->detect && !shared->check && !applied_preview && !applied_detect;
        if (idle && !check) {
            shared->leaving = true;
            shared->busy = true; // releasing the camera object
            break;
        }
        shared->changed.wait(lock, [&] { return shared->woken; });
    }
    lock.unlock();
    camera = {};
    platform::component_runtime().free_unused_libraries();
}

} // namespace kov
