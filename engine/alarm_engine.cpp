#include "engine/alarm_engine.h"

#include "engine/alarm_engine_parts.h"
#include "engine/engine_start_steps.h"
#include "engine/module_harness.h"
#include "foundation/module_interfaces.h"
#include "platform/file_names.h"
#include "platform/help_opener.h"
#include "platform/profile.h"

namespace kov {

namespace {

// The tick that bounds the reaction to messages, holds and the disk in Off,
// On and Alarm, and the engine's first wait.
constexpr platform::Millis kTick { 1000 };
// After a wait that failed, so that a broken event never spins the thread.
constexpr platform::Millis kWaitFailurePause { 1000 };

constexpr char kStartedLine[] = "KOVRA engine started.";
constexpr char kPowerDownLine[] = "KOVRA engine started in alarm or good state. Could be a power down problem.";
constexpr char kStoppedLine[] = "KOVRA engine stopped.";
constexpr char kTrayHelpPage[] = "Tray.htm";

bool ticks_in(AlarmState state)
{
    return state == AlarmState::Off || state == AlarmState::On || state == AlarmState::Alarm;
}

} // namespace

AlarmEngine::AlarmEngine(EngineHooks hooks)
    : m_hooks(std::move(hooks))
{
}

AlarmEngine::~AlarmEngine()
{
    Stop();
}

bool AlarmEngine::Start()
{
    // The engine-running flag is written 1 here once per start, before any
    // other program can see the engine run, and never again: a stop that
    // clears it from here on is kept, and the first pass reads it and ends.
    if (!m_thread.joinable())
        m_store.SetEngineRunning(1);
    m_store.SetDetectorsEnabled(1);
    delete_stale_updater(m_store);
    copy_removal_program(m_store);
    m_disk_root = m_store.RootFolder();
    if (m_thread.joinable())
        return true;

    m_store.SetDialUpUserCount(0);
    auto events = EngineEvents::create();
    if (!events.ok()) {
        m_store.LogError("The engine's command events could not be created: " + events.error().message);
        m_store.SetEngineRunning(0);
        return false;
    }
    m_events = std::move(*events);
    if (m_hooks.events_opened)
        m_hooks.events_opened();
    m_running = true;
    m_store.SetVersion(kProgramVersionText);
    m_first_pass = true;
    write_tray_run_value(m_store);
    m_thread = std::thread([this] { EngineThread(); });
    return true;
}

void AlarmEngine::Stop()
{
    if (!m_thread.joinable())
        return;
    m_running = false;
    m_events->set(EngineEvent::StateChange);
    m_thread.join();
    m_events.reset();
    m_store.SetEngineRunning(0);
}

bool AlarmEngine::keeps_running()
{
    return m_store.GetEngineRunning() == 1;
}

void AlarmEngine::EngineThread()
{
    platform::ApartmentScope apartment(platform::ApartmentKind::MultiThreaded);
    ThreadParts parts(m_store, m_hooks);
    // The tray buffer stays mapped for the engine's whole run, so that the
    // last request's values stay readable for the console.
    if (platform::profile().platform == platform::OsFamily::Nt && !parts.tray_buffer.Open(platform::Access::ReadOnly))
        parts.history.WriteError("The tray buffer could not be mapped: " + parts.tray_buffer.OpenError().message);
    m_store.SetSoundRequest(kSoundNone);
    m_store.SetAlarmBusyCount(0);
    AlarmState stored = m_store.GetAlarmState();
    parts.history.Write(stored == AlarmState::Alarm || stored == AlarmState::On ? kPowerDownLine : kStartedLine);

    bool stopped_by_global_state = false;
    while (m_running) {
        if (!keeps_running()) {
            stopped_by_global_state = true;
            break;
        }
        platform::WaitTimeout timeout = platform::kWaitForever;
        if (m_first_pass || ticks_in(m_last_state))
            timeout = kTick;
        m_first_pass = false;
        auto woken = m_events->wait(timeout);
        if (!woken.ok()) {
            parts.history.WriteError("The engine's wait failed: " + woken.error().message);
            platform::sleep_for(kWaitFailurePause);
            woken = std::optional<EngineEvent> {};
        }
        pass(parts, *woken);
        platform::component_runtime().free_unused_libraries();
    }

    parts.supervisor.run(m_last_state);
    parts.wizard.Finish(m_hooks.limits.worker_wait);
    ReleaseAll(parts);
    parts.history.Write(kStoppedLine);
    if (stopped_by_global_state) {
        m_running = false;
        if (m_hooks.stopped_by_global_state)
            m_hooks.stopped_by_global_state();
    }
}

void AlarmEngine::pass(ThreadParts& parts, std::optional<EngineEvent> woken)
{
    // Whatever woke the engine, a change that lands from here on sets the
    // event again and wakes the next wait: it is reset before the state is
    // read, never after.
    m_events->reset(EngineEvent::StateChange);
    AlarmState state = m_store.GetAlarmState();
    m_last_state = state;
    if (m_hooks.state_read)
        m_hooks.state_read(state);
    if (woken) {
        if (m_hooks.event_taken)
            m_hooks.event_taken(*woken);
        perform_event_action(parts, *woken, state);
    }
    parts.supervisor.run(state);
    run_state_handler(parts, state);
    parts.supervisor.run(state);
}

void AlarmEngine::perform_event_action(ThreadParts& parts, EngineEvent event, AlarmState state)
{
    // The request is taken before it is answered: a new request that comes
    // while this one is handled (a tray asking again as soon as it saw the
    // answer) sets the event again and gets its own pass. Reset after the
    // action, it would be lost and its asker would wait for ever. A state
    // change was taken before the state was read.
    if (event != EngineEvent::StateChange)
        m_events->reset(event);
    switch (event) {
    case EngineEvent::StartAdmin:
        LaunchConsole(parts);
        return;
    case EngineEvent::StateChange:
        return; // the pass does the work
    case EngineEvent::SetEmergency:
        OnEmergency(parts);
        break;
    case EngineEvent::AskTrayUpdate:
        NotifyTray(state);
        break;
    case EngineEvent::StartHelp:
        OpenTrayHelp(parts);
        break;
    case EngineEvent::StartEditConnect:
        EditConnection(parts);
        break;
    case EngineEvent::StartEditFtp:
        break;
    case EngineEvent::StopHttpServer:
        StopWebServer();
        break;
    case EngineEvent::WatchDog:
        break; // the heartbeat is consumed
    }
}

void AlarmEngine::LaunchConsole(ThreadParts& parts)
{
    parts.console.LaunchConsole(&parts.tray_buffer);
}

void AlarmEngine::OpenTrayHelp(ThreadParts& parts)
{
    auto topic = platform::help_topic(m_store.RootFolder(), platform::kHelpFile, kTrayHelpPage);
    if (auto opened = platform::open_help_topic(topic); !opened.ok())
        parts.history.WriteError("The help topic " + topic + " could not be opened: " + opened.error().message);
}

void AlarmEngine::EditConnection(ThreadParts& parts)
{
    parts.wizard.EditConnection();
}

void AlarmEngine::ReleaseAll(ThreadParts& parts)
{
    parts.modules.release_all();
    signal_if_waited(kTrayHideEvent);
}

void AlarmEngine::NotifyTray(AlarmState state)
{
    if (const char* name = tray_event_name(state))
        signal_if_waited(name);
}

void AlarmEngine::NotifyConsole()
{
    signal_if_waited(kToAdminEvent);
}

void AlarmEngine::StartUserPrograms()
{
    call_module_once<IKOVPROGSTART>(CLSID_KOVPROGSTART, [](IKOVPROGSTART& programs) { programs.Start(); });
}

void AlarmEngine::StartWebServer()
{
    call_module_once<IHttpServer>(CLSID_HttpServer, [](IHttpServer& server) { server.StartServer(1); });
}

void AlarmEngine::StopWebServer()
{
    call_module_once<IHttpServer>(CLSID_HttpServer, [](IHttpServer& server) { server.StartServer(0); });
}

} // namespace kov
