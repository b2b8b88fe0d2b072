// What the engine holds of the feature modules across its passes (camera
// worker, loops, sound, the connection object kept for the engine's life, the
// alarm call worker) and the calls it makes on them. A module that cannot be
// created is absent: a missing loop module counts as passed, a missing sound
// or connection module takes no hold, and only the camera check fails when
// its module is missing. Used by the engine thread only.
#pragma once

#include "engine/alarm_call_worker.h"
#include "engine/camera_worker.h"
#include "foundation/module_interfaces.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace kov {

class EngineModules {
public:
    explicit EngineModules(WorkerLimits = {}, std::function<int()> enabled_cameras = nullptr);
    ~EngineModules();
    EngineModules(const EngineModules&) = delete;
    EngineModules& operator=(const EngineModules&) = delete;

    // --- Cameras, only through the camera worker.
    // The worker, made when there is none (a request must reach it).
    CameraWorker& camera();
    CameraWorker* camera_if_any() { return m_camera.get(); }
    bool camera_detection() const { return m_camera_detection; }
    void set_camera_detection(bool on);
    // Deletes the worker when neither preview nor detection is wanted and its
    // thread has ended; a worker whose thread still runs is kept.
    void drop_idle_camera(bool preview_wanted);
    // Detection on, reset, then the synchronous check: 1 when every camera
    // passed; 0 when one failed, the module is missing or does not answer.
    // `while_waiting` is called about once a second while the check runs.
    int32_t check_cameras(const std::function<void()>& while_waiting = nullptr);

    // --- Loops, held across passes.
    bool loops_held() const { return static_cast<bool>(m_loops); }
    // Creates the loops and starts them; false when the module is absent.
    bool take_loops();
    // Stops the loops and releases them.
    void release_loops();
    // Takes them when needed, resets and checks them: 1 when they passed or
    // the module is absent.
    int32_t check_loops();
    // ResetDetectGood on the held loops (taken first when not held).
    void reset_loops_good();

    // --- Sound, held across passes until stopped.
    // Calls `start` on the sound object (made when needed); false when absent.
    bool start_sound(HRESULT (ISOUND::*start)());
    void stop_sound();

    // --- The connection object kept so that its module stays loaded.
    void keep_connection();

    // --- The alarm call worker.
    bool alarm_call_started() const { return m_call_started; }
    // A new worker for this alarm, once the previous one has ended; false
    // when the previous one still runs (its module counts as absent).
    bool start_alarm_call();
    // Stops the worker and deletes it once its thread has ended.
    void stop_alarm_call();

    // Everything stopped and released, as at the engine's end.
    void release_all();

private:
    WorkerLimits m_limits;
    std::function<int()> m_enabled_cameras;
    std::unique_ptr<CameraWorker> m_camera;
    bool m_camera_detection { false };
    platform::InterfacePtr<ILOOP> m_loops;
    platform::InterfacePtr<ISOUND> m_sound;
    platform::InterfacePtr<ICONNECT> m_connection;
    std::unique_ptr<AlarmCallWorker> m_call;
    bool m_call_started { false };
};

} // namespace kov
