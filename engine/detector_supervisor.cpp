#include "engine/detector_supervisor.h"

#include "engine/engine_events.h"
#include "foundation/history_logger.h"
#include "platform/clock.h"
#include "platform/window_directory.h"

#include <cstring>
#include <optional>

namespace kov {

namespace {

// How long the loops setup window may take to take the message (real time).
constexpr platform::Millis kWindowSendLimit { 5000 };

std::optional<platform::WindowAddress> loops_setup_window()
{
    auto found = platform::WindowDirectory::find(kLoopsSetupWindowTitle);
    if (!found.ok())
        return std::nullopt;
    return *found;
}

} // namespace

DetectorSupervisor::DetectorSupervisor(SettingsStore& store, EngineModules& modules)
    : m_store(store)
    , m_modules(modules)
{
}

void DetectorSupervisor::run(AlarmState current)
{
    supervise_preview();
    m_modules.keep_connection();
    supervise_loops(current);
}

void DetectorSupervisor::supervise_preview()
{
    // Both requests from one read: the console and the web server change
    // them independently, and a read between two changes would switch the
    // preview off and on again for nothing.
    const GlobalState global = m_store.ReadGlobalState();
    int32_t web = global.WebPreviewRequested ? 1 : 0;
    int32_t console = global.ConsolePreviewRequested ? 1 : 0;
    if (web != m_web_preview || console != m_console_preview) {
        m_web_preview = web;
        m_console_preview = console;
        bool wanted = web || console;
        // A worker is made whenever a request must reach it; turning preview
        // off needs none when there is no worker.
        if (wanted || m_modules.camera_if_any())
            m_modules.camera().Preview(wanted ? 1 : 0);
        signal_if_waited(console ? kIsPreviewEvent : kIsNoPreviewEvent);
    }
    m_modules.drop_idle_camera(web || console);
}

void DetectorSupervisor::supervise_loops(AlarmState current)
{
    bool window_open = loops_setup_window().has_value();
    if (!window_open)
        m_window_answered = false;
    bool enabled = m_store.GetDetectorsEnabled() != 0;
    if (!m_modules.loops_held()) {
        if (window_open) {
            // A window that opened while the engine held no loops waits for
            // the same word before it uses the ports.
            if (!m_window_answered)
                report_loops_released(true, current);
            return;
        }
        if (enabled)
            m_modules.take_loops();
        return;
    }
    if (window_open || !enabled) {
        m_modules.release_loops();
        report_loops_released(window_open, current);
    }
}

void DetectorSupervisor::report_loops_released(bool window_open, AlarmState current)
{
    if (window_open) {
        auto window = loops_setup_window();
        if (!window)
            return;
        int32_t state = static_cast<int32_t>(current);
        uint8_t data[sizeof state];
        std::memcpy(data, &state, sizeof state);
        auto sent = platform::WindowDirectory::send(*window, kLoopsReleasedCode, data, platform::system_time_during(kWindowSendLimit));
        m_window_answered = true;
        if (!sent.ok())
            HistoryLogger().WriteError("The loops setup window did not take the loops' release");
        return;
    }
    if (!create_and_signal(kStopDetectorsEvent).ok())
        HistoryLogger().WriteError("The event StopDetetorsEvent could not be set");
}

} // namespace kov
