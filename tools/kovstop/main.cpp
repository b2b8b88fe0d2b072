// kovstop: stops the whole system. It stops and removes the engine (on the
// 9x family through the engine-running flag), waits for the engine and the
// watchdog to end, swaps the Start menu back to "Start Engine", ends every
// tray and removes the tray's log-on value. It has no window; every wait is
// bounded, and a bound reached is logged, shown and ends the program with a
// failure code. The web service is left to the engine's own stop.
#include "foundation/object_names.h"
#include "foundation/settings_store.h"
#include "foundation/start_steps.h"
#include "platform/file_names.h"
#include "platform/named_event.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "tools/startstop/start_menu.h"
#include "tools/startstop/system_control.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace kov;
using namespace kov::tools;
using platform::ErrorCode;

namespace {

class StopProgram {
public:
    StopProgram()
        : m_messages(platform::kStopProgram)
    {
    }

    int run()
    {
        if (auto ended = require_root(m_store, platform::kStopProgram))
            return *ended;
        if (auto failed = stop_engine())
            return *failed;
        swap_links();
        return end_trays();
    }

private:
    std::optional<int> stop_engine()
    {
        std::string engine = bin_program(m_store, platform::kEngineProgram);
        if (m_store.IsNt()) {
            if (!stop_service())
                return fail("The engine service did not stop.");
        } else {
            m_store.SetEngineRunning(0);
            if (!wait_until(m_bounds.engine_stop, kProcessPace, [&] { return !program_runs(engine); }))
                return fail("The engine did not end.");
        }
        if (!run_hidden_and_wait(m_store, engine, { "-UnregServer" }, m_bounds.program_run))
            return fail("The engine's removal (" + engine + " -UnregServer) did not end.");
        if (m_store.IsWin9x() && !wait_until(m_bounds.run_services_value, kServicePace, [&] { return !starts_at_boot(); }))
            return fail("The engine's start value was not removed.");
        if (!wait_until(m_bounds.engine_stop, kProcessPace, [&] { return !program_runs(engine); }))
            return fail("The engine did not end.");
        std::string watchdog = bin_program(m_store, platform::kWatchdogProgram);
        if (m_store.IsWin9x() && !wait_until(m_bounds.engine_stop, kProcessPace, [&] { return !program_runs(watchdog); }))
            return fail("The watchdog did not end.");
        return std::nullopt;
    }

    // Sends the stop control again and again until the service reports
    // itself stopped; a service that is not installed is left alone.
    bool stop_service()
    {
        auto& manager = platform::service_manager();
        auto service = manager.open(platform::kEngineProgram);
        if (!service.ok()) {
            if (service.error().code != ErrorCode::NotFound)
                m_store.LogError("The engine service could not be opened: " + service.error().message);
            return true;
        }
        return wait_until(m_bounds.engine_stop, kServicePace, [&] {
            auto status = manager.stop(platform::kEngineProgram);
            return status.ok() && status->state == platform::ServiceState::Stopped;
        });
    }

    // Whether the RunServices value still names the engine (without case).
    bool starts_at_boot()
    {
        std::string value;
        if (!m_store.ReadString(kRunServicesKey, kEngineRunServicesValue, value))
            return false;
        std::string engine = m_store.BinFolder() + "\\" + platform::kEngineProgram + ".exe";
        return value.size() == engine.size()
            && std::equal(value.begin(), value.end(), engine.begin(),
                [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); });
    }

    void swap_links()
    {
        platform::ShellLink start;
        start.target = bin_program(m_store, platform::kStartProgram);
        start.run_as_administrator = true;
        write_link(m_store, platform::SpecialFolder::Programs, kStartEngineLink, start);
        remove_link(m_store, kStopEngineLink);
        remove_link(m_store, kDialogLink);
    }

    // Sets the trays' end event, again at every check while a tray still
    // runs: a tray busy at the first set may find it reset by another.
    int end_trays()
    {
        std::vector<std::string> trays { bin_program(m_store, platform::kTrayProgram) };
        std::string named;
        if (m_store.ReadString(kRunKey, kTrayRunValueName, named) && !named.empty() && named != trays[0])
            trays.push_back(named);
        std::string event = kernel_object_name(kTrayEndEvent, KernelObjectKind::Event);
        (void)platform::signal_event_if_exists(event);
        // The registry mirrors the value into the autostart entry and removes both.
        auto deleted = platform::registry().delete_value(platform::Hive::LocalMachine, kRunKey, kTrayRunValueName);
        if (!deleted.ok() && deleted.error().code != ErrorCode::NotFound)
            m_store.LogError("The tray's start value could not be deleted: " + deleted.error().message);
        bool ended = wait_until(m_bounds.trays_end, kTrayPace, [&] {
            for (const auto& tray : trays) {
                if (program_runs(tray)) {
                    (void)platform::signal_event_if_exists(event);
                    return false;
                }
            }
            return true;
        });
        return ended ? 0 : fail("The tray did not end.").value_or(kToolFailed);
    }

    std::optional<int> fail(const std::string& text) { return step_failed(m_store, m_messages, text); }

    SettingsStore m_store;
    ToolMessages m_messages;
    ControlBounds m_bounds;
};

} // namespace

int main()
{
    return run_on_machine_registry(platform::kStopProgram, [] { return StopProgram().run(); });
}
