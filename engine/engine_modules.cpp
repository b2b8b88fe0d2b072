/*
 * Holds the feature modules between the engine's passes and makes each when it is first needed. An
 * empty pointer means not held, so a second take or release changes nothing. Cameras and the alarm
 * call go through workers, which can outlast a stop request; loops, sound and the connection are
 * held directly.
 */
#include "engine/engine_modules.h"

#include "engine/camera_count.h"
#include "engine/module_harness.h"
#include "foundation/history_logger.h"

namespace kov {

EngineModules::EngineModules(WorkerLimits limits, std::function<int()> enabled_cameras)
    : m_limits(limits)
    , m_enabled_cameras(enabled_cameras ? std::move(enabled_cameras) : std::function<int()>(&count_enabled_cameras))
{
}

EngineModules::~EngineModules()
{
    release_all();
}

CameraWorker& EngineModules::camera()
{
    if (!m_camera)
        m_camera = std::make_unique<CameraWorker>(m_enabled_cameras, m_limits);
    return *m_camera;
}

void EngineModules::set_camera_detection(bool on)
{
    m_camera_detection = on;
    camera().Detect(on ? 1 : 0);
}

void EngineModules::drop_idle_camera(bool preview_wanted)
{
    if (m_camera && !preview_wanted && !m_camera_detection && !m_camera->IsRunning())
        m_camera.reset();
}

int32_t EngineModules::check_cameras(const std::function<void()>& while_waiting)
{
    // Switching detection on also makes the worker. The flag stays set after the check, so
    // drop_idle_camera keeps the worker until detection is switched off.
    set_camera_detection(true);
    camera().Reset();
    return camera().Check(while_waiting);
}

bool EngineModules::take_loops()
{
    if (m_loops)
        return true;
    if (!create_module(CLSID_LOOP, m_loops))
        return false;
    m_loops->StartDetect(1);
    return true;
}

void EngineModules::release_loops()
{
    if (!m_loops)
        return;
    m_loops->StartDetect(0);
    m_loops = {};
}

int32_t EngineModules::check_loops()
{
    if (!take_loops())
        return 1;
    m_loops->ResetDetect();
    // Starts at 0, so a Check that fails without writing an answer counts as not passed.
    int32_t passed = 0;
    m_loops->Check(&passed);
    return passed;
}

void EngineModules::reset_loops_good()
{
    if (take_loops())
        m_loops->ResetDetectGood();
}

bool EngineModules::start_sound(HRESULT (ISOUND::*start)())
{
    if (!m_sound && !create_module(CLSID_SOUND, m_sound))
        return false;
    (m_sound.get()->*start)();
    return true;
}

void EngineModules::stop_sound()
{
    if (!m_sound)
        return;
    m_sound->StopSound();
    m_sound = {};
}

void EngineModules::keep_connection()
{
    if (!m_connection)
        create_module(CLSID_CONNECT, m_connection);
}

bool EngineModules::start_alarm_call()
{
    if (m_call_started)
        return true;
    if (m_call) {
        // Reached when an earlier stop gave up or an earlier start failed: the old worker must end
        // before another is made.
        if (m_call->IsRunning() && !m_call->Stop()) {
            HistoryLogger().WriteError("The previous alarm call still runs; no new alarm call is started");
            return false;
        }
        m_call.reset();
    }
    m_call = std::make_unique<AlarmCallWorker>(m_limits);
    m_call_started = m_call->Start();
    return m_call_started;
}

void EngineModules::stop_alarm_call()
{
    // Cleared even when Stop gives up. The worker then stays in m_call, and the next
    // start_alarm_call tries again to stop it.
    m_call_started = false;
    if (!m_call)
        return;
    if (m_call->Stop())
        m_call.reset();
}

void EngineModules::release_all()
{
    if (m_camera) {
        m_camera_detection = false;
        m_camera->Shutdown();
        m_camera.reset(); // a thread that still runs is left behind
    }
    m_connection = {};
    release_loops();
    stop_sound();
    stop_alarm_call();
    // Drops a worker that stop_alarm_call kept because it had not ended.
    m_call.reset();
}

} // namespace kov
