/*
 * Brings the web server program up or down, with one deadline shared by all steps of a call. Start
 * asks the stored record and the alarm state, then takes the service path or the plain process
 * path, as fixed by m_nt in the constructor. Stop takes the matching path back without asking the
 * record, and terminates what is left at the deadline. Both judge the outcome by the process list
 * and not by the service state, so a step that fails quietly still shows up in the final wait.
 */
#include "editors/kovsvr/web_service_controller.h"

#include "foundation/history_logger.h"
#include "foundation/object_names.h"
#include "foundation/settings_store.h"
#include "platform/file_names.h"
#include "platform/paths.h"
#include "platform/process_launch.h"
#include "platform/process_snapshot.h"
#include "platform/service_manager.h"
#include "web/http_service_events.h"

#include <functional>

namespace kov {

namespace {

constexpr platform::Millis kServicePoll { 100 };
constexpr platform::Millis kProcessPoll { 20 };

// A point in time is handed on instead of a duration, so the steps cannot add up: when the
// installation takes 4 s, the remaining steps share 11 of the 15.
platform::SteadyTime deadline_from_now()
{
    return platform::current_clock().steady_now() + kControlDeadline;
}

} // namespace

WebServiceController::WebServiceController()
{
    SettingsStore store;
    m_nt = !store.IsWin9x();
    // The path stays empty when it cannot be joined; the process searches skip an empty name.
    m_program = platform::join_path(store.RootFolder(), { platform::kBinFolder, platform::kWebServerProgram }).value_or("");
    auto event = platform::NamedEvent::open(kernel_object_name(web::kStopHttpServerWin9xEvent, KernelObjectKind::Event),
        platform::OpenMode::OpenOrCreate);
    // Only an event created here is reset. One that already existed is left as found, so that a
    // stop another caller is signalling is not wiped out. Without the event the object still
    // works, and StopWin9xServer does nothing.
    if (event.ok()) {
        m_win9x_stop = std::move(*event);
        if (m_win9x_stop.created())
            (void)m_win9x_stop.reset();
    }
}

std::string WebServiceController::program_path() const
{
    return m_program;
}

bool WebServiceController::IsServerRunning()
{
    // The server may be listed under its full path or under the bare 9x name, and either counts. A
    // failed search counts as not running.
    for (std::string_view program : { std::string_view(m_program), std::string_view("kovhttp.exe") }) {
        if (program.empty())
            continue;
        auto found = platform::find_processes(program);
        if (found.ok() && !found->empty())
            return true;
    }
    return false;
}

bool WebServiceController::wait_until(const std::function<bool()>& done, platform::Millis step,
    platform::SteadyTime deadline)
{
    auto& clock = platform::current_clock();
    for (;;) {
        // Tested before the deadline, so the condition gets one look even when the time is already
        // used up.
        if (done())
            return true;
        if (clock.steady_now() >= deadline)
            return false;
        platform::sleep_for(step);
    }
}

bool WebServiceController::may_run()
{
    m_settings.Load();
    if (!m_settings.GetEnabled())
        return false;
    AlarmState state = SettingsStore().GetAlarmState();
    switch (ServerRunMode(m_settings.GetRunMode())) {
    case ServerRunMode::AfterAlarm:
        return state == AlarmState::Alarm;
    case ServerRunMode::WhileGuarding:
        // Every state but Off and Idle counts as guarding, Check and Alarm included.
        return state != AlarmState::Off && state != AlarmState::Idle;
    // Always ends up here, and so does a stored mode that matches neither case above.
    default:
        return true;
    }
}

void WebServiceController::Start()
{
    if (!may_run() || IsServerRunning())
        return;
    auto deadline = deadline_from_now();
    if (m_nt) {
        start_service(deadline);
    } else {
        // Registers the program and waits for that run to end; the server itself is then launched
        // detached, as it has to outlive this call.
        RunHidden({ "-Service" }, deadline);
        platform::ProcessStart start;
        start.program = m_program;
        start.group = platform::ProcessGroup::NewSession;
        if (auto started = platform::start_detached(start); !started.ok())
            HistoryLogger().WriteError("The HTTP server could not be started: " + started.error().message);
    }
    // Also reports for start_service, which returns without a message when the service cannot be
    // installed or started.
    if (!wait_until([this] { return IsServerRunning(); }, kProcessPoll, deadline))
        HistoryLogger().WriteError(kServerStartLateText);
}

void WebServiceController::start_service(platform::SteadyTime deadline)
{
    auto& manager = platform::service_manager();
    auto existing = manager.open(platform::kWebServerProgram);
    if (!existing.ok()) {
        if (existing.error().code != platform::ErrorCode::NotFound)
            return; // no service manager: only the wait for the program is left
        RunHidden({ "-Service" }, deadline);
        // The end of the installing run is not taken as proof; the service must be seen by the
        // manager before it is queried and started.
        if (!wait_until([&] { return manager.open(platform::kWebServerProgram).ok(); }, kServicePoll, deadline))
            return;
    }
    auto status = manager.query_status(platform::kWebServerProgram);
    if (!status.ok() || status->state == platform::ServiceState::Running)
        return;
    (void)wait_until([&] { return manager.start(platform::kWebServerProgram).ok(); }, kServicePoll, deadline);
}

void WebServiceController::Stop()
{
    m_settings.Load();
    auto deadline = deadline_from_now();
    if (m_nt) {
        stop_service(deadline);
    } else {
        // The running server is asked to end first. Unregistering runs the same program again, and
        // what remains of the deadline limits it.
        StopWin9xServer(deadline);
        RunHidden({ "-UnregServer" }, deadline);
    }
    if (wait_until([this] { return !IsServerRunning(); }, kServicePoll, deadline))
        return;
    HistoryLogger().WriteError(kServerStopLateText);
    end_remaining_servers();
    if (m_nt)
        (void)platform::service_manager().remove(platform::kWebServerProgram);
}

void WebServiceController::stop_service(platform::SteadyTime deadline)
{
    auto& manager = platform::service_manager();
    if (!manager.open(platform::kWebServerProgram).ok())
        return;
    (void)wait_until(
        [&] {
            // The state is read before each request, so a stopped service gets none, and the
            // request is repeated every 100 ms until Stopped is seen. The service is removed
            // afterwards even if the deadline came first.
            auto status = manager.query_status(platform::kWebServerProgram);
            if (status.ok() && status->state == platform::ServiceState::Stopped)
                return true;
            (void)manager.stop(platform::kWebServerProgram);
            return false;
        },
        kServicePoll, deadline);
    (void)manager.remove(platform::kWebServerProgram);
}

void WebServiceController::end_remaining_servers()
{
    for (std::string_view program : { std::string_view(m_program), std::string_view("kovhttp.exe") }) {
        auto found = platform::find_processes(program);
        if (!found.ok())
            continue;
        for (const auto& process : *found)
            (void)platform::terminate_process(process);
    }
}

// The event stays set while the server is given time to end and is reset even when it did not, so
// that the next server does not meet an old stop request.
void WebServiceController::StopWin9xServer(platform::SteadyTime deadline)
{
    if (!m_win9x_stop.is_open())
        return;
    (void)m_win9x_stop.set();
    (void)wait_until([this] { return !IsServerRunning(); }, kServicePoll, deadline);
    (void)m_win9x_stop.reset();
}

void WebServiceController::RunHidden(const std::vector<std::string>& arguments, platform::SteadyTime deadline)
{
    platform::ProcessStart start;
    start.program = m_program;
    start.arguments = arguments;
    start.group = platform::ProcessGroup::NewSession;
    auto started = platform::start_process(start);
    if (!started.ok()) {
        HistoryLogger().WriteError("The HTTP server program could not be run: " + started.error().message);
        return;
    }
    // Negative once the deadline has passed, and then raised to 0, so that the wait becomes a mere
    // check.
    auto left = std::chrono::duration_cast<platform::Millis>(deadline - platform::current_clock().steady_now());
    auto ended = started->wait_for(std::max(left, platform::Millis(0)));
    // A program still running is terminated and then waited for, so that no ended child is left
    // behind.
    if (!ended.ok()) {
        (void)started->terminate();
        (void)started->wait();
    }
}

} // namespace kov
