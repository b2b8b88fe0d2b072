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
#include "engine/console_launch.h"
#include "engine/engine_events.h"
#include "foundation/global_state.h"
#include "foundation/settings_store.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kov {

class EngineModules;
class DetectorSupervisor;
class HistoryLogger;

// The pieces a test or the service gives the engine.
struct EngineHooks {
    // The engine was told to stop through the global state's engine-running
    // flag (9x family): the service's message loop should end.
    std::function<void()> stopped_by_global_state;
    // Called on the engine thread after each pass has read the state, and
    // with each signalled event before its action.
    std::function<void(AlarmState)> state_read;
    std::function<void(EngineEvent)> event_taken;
    WorkerLimits limits;
    // The camera count for the check's allowance (default: the settings).
    std::function<int()> enabled_cameras;
    // Called in Start on the service's thread once the command events are
    // open, before the engine thread starts (a test holds the start there).
    std::function<void()> events_opened;
    // Failures injected into the console launch's steps.
    LaunchFaults launch_faults;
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
    void NotifyConsole();
    void StartWebServer();
    void StopWebServer();
    void StartUserPrograms();
    bool keeps_running();

    // The state handlers: the entry actions once per stay, then the actions
    // of every pass.
    bool enter(AlarmState); // true when this pass is the state's entry
    void ClearEntryFlags();
    void on_off(ThreadParts&);
    void on_check(ThreadParts&);
    void on_false(ThreadParts&);
    void on_on(ThreadParts&);
    void on_alarm(ThreadParts&);
    void on_idle(ThreadParts&);
    void stop_web_server_unless_always(ThreadParts&);
    void OnEmergency(ThreadParts&);

    // The tray's requests.
    void LaunchConsole(ThreadParts&);
    void OpenTrayHelp(ThreadParts&);
    void EditConnection(ThreadParts&);

    // Free space of the installation's file system: false below the minimum,
    // true also when it cannot be asked.
    bool DiskSpaceCheck();
    // The alarm messages in PostBox that raised no alarm yet.
    std::vector<std::string> MessagesWaiting();
    // Remembers every message now in PostBox as one that has had its alarm.
    void remember_messages();
    void DiscardPendingMessages();

    EngineHooks m_hooks;
    SettingsStore m_store; // the service thread's, then the engine thread's
    std::optional<EngineEvents> m_events;
    std::atomic<bool> m_running { false };
    AlarmState m_last_state { AlarmState::Idle };
    bool m_first_pass { true };
    std::string m_disk_root;
    std::thread m_thread;

    // The engine thread's state-machine state.
    std::array<bool, 6> m_entered {};
    platform::SteadyTime m_alarm_hold_end {};
    bool m_engine_hold_taken { false };
    bool m_leave_sound_played { false };
    bool m_enter_sound_played { false };
    // Names of the PostBox messages that were there in Alarm or moved the
    // system to Alarm: each message raises one alarm at most.
    std::set<std::string> m_alarmed_messages;
};

} // namespace kov
