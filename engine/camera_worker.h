// The camera worker: every call into the camera module runs on this worker's
// one thread, at the highest priority, one call at a time, so that preview,
// detection, reset and the check never overlap and the engine thread waits on
// a camera only for the check. Preview and detection are passed on only when
// the wanted value changes, so a preview flip never restarts a camera's
// running enter delay.
//
// Nothing the engine does waits for ever: the check at most a time per
// enabled camera plus a base, the end of the thread at most the worker wait.
// A wait that gives up is logged and the worker counts as stuck until its
// thread ends: the check fails at once, requests are only remembered, and no
// second thread is started. Used by the engine thread only.
#pragma once

#include "engine/worker_thread.h"
#include "platform/clock.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace kov {

struct WorkerLimits {
    platform::Millis check_per_camera { 6000 };
    platform::Millis check_base { 10000 };
    platform::Millis worker_wait { 15000 };
    // The longest step of the check's wait between two calls of its callback.
    platform::Millis check_step { 1000 };
};

class CameraWorker {
public:
    // `enabled_cameras` tells the check how many cameras it may take.
    explicit CameraWorker(std::function<int()> enabled_cameras, WorkerLimits = {});
    virtual ~CameraWorker();
    CameraWorker(const CameraWorker&) = delete;
    CameraWorker& operator=(const CameraWorker&) = delete;

    void Preview(int32_t on);
    void Detect(int32_t on);
    void Reset();
    // 1 when every camera is present and in its normal state; 0 otherwise,
    // also when the camera module is absent or the worker does not answer.
    // The wait goes in steps of at most a second; `between_steps`, when
    // given, is called after each step that ended without the answer (the
    // engine consumes the watchdog's beat there: a long check is the
    // engine at work, not a hang).
    int32_t Check(const std::function<void()>& between_steps = nullptr);
    bool IsRunning() const;
    // A wait for the thread gave up and it has not ended since.
    bool IsStuck();

    // Stops detection and preview and waits (bounded) for the thread to end.
    // True when it ended.
    bool Shutdown();

private:
    struct Shared;
    static void thread_main(const std::shared_ptr<Shared>&);
    void request(const std::function<void(Shared&)>& change);
    bool ensure_thread();
    void wait_if_both_off();
    void give_up(const char* what);

    std::function<int()> m_enabled_cameras;
    WorkerLimits m_limits;
    std::shared_ptr<Shared> m_shared;
    WorkerThread m_thread;
    bool m_stuck { false };
};

} // namespace kov
