// The alarm engine: one object in the engine program that runs the alarm
// state machine over the global state's alarm state on a thread of its own.
// Other programs change the state or ask for services through the nine
// command events; the engine thread wakes on them (and on a one-second tick
// in Off, On and Alarm), keeps the detectors as the shared flags want them,
// runs the handler of the current state and lets unused modules go.
//
// Start and Stop are called by the service's thread; everything else runs on
// the engine thread. No wait on a module's worker is unbounded, so Stop
// returns even when a module hangs.
#pragma once

#include "engine/camera_worker.h"
#include "engine/engine_events.h"
#include "foundation/global_state.h"
#include "foundation/settings_store.h"

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

namespace kov {

class EngineModules;
class DetectorSupervisor;
class HistoryLogger;

// The pieces a test or the service gives the engine.
struct EngineHooks {
    // The engine was told to stop through the global state's engine-running
    // flag (9x family): the service's message loop should end.
    std::function<void()> stopped_by_global_state;
    // Called on the engine thread after each pass has read the state.
    std::function<void(AlarmState)> state_read;
    WorkerLimits limits;
    // The camera count for the check's allowance (default: the settings).
    std::function<int()> enabled_cameras;
};

class AlarmEngine {
public:
    explicit AlarmEngine(EngineHooks = {});
    virtual ~AlarmEngine();
    AlarmEngine(const AlarmEngine&) = delete;
    AlarmEngine& operator=(const AlarmEngine&) = delete;

    // True when the engine thread runs; false when its events cannot be had
    // (logged), and the program should end with a failure.
    bool Start();
    // Returns after the engine thread has ended.
    void Stop();

private:
    // The engine thread's own objects, made and ended on it.
    struct ThreadParts;

    void EngineThread();
    void pass(ThreadParts&, std::optional<EngineEvent> woken);
    void perform_event_action(ThreadParts&, EngineEvent, AlarmState);
    void run_state_handler(ThreadParts&, AlarmState);
    void ReleaseAll(ThreadParts&);
    void NotifyTray(AlarmState);
    void StartWebServer();
    void StopWebServer();
    bool keeps_running();

    EngineHooks m_hooks;
    SettingsStore m_store; // the service thread's, then the engine thread's
    std::optional<EngineEvents> m_events;
    std::atomic<bool> m_running { false };
    AlarmState m_last_state { AlarmState::Idle };
    bool m_first_pass { true };
    std::thread m_thread;
};

} // namespace kov
