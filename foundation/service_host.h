// The service skeleton shared by the system's service programs (the engine,
// the web server, the watchdog): the command-line switches, install and
// uninstall through the service manager (or the RunServices value on the 9x
// family), the single-instance lock, and the run step that starts the
// program's work and waits until it is told to stop. A program gives its own
// names and its work; one ServiceHost per process.
#pragma once

#include "foundation/settings_store.h"
#include "platform/clock.h"
#include "platform/result.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kov {

// What the command line asks for.
enum class ServiceSwitch {
    Run,       // no switch
    Register,  // "RegServer" or "Service"
    Unregister // "UnregServer"
};

// Tokens after '-' or '/' anywhere in the arguments, compared without case;
// the first known one decides.
ServiceSwitch parse_service_switches(const std::vector<std::string>& arguments);

// The event-log message table of a service program.
enum ServiceEvent : uint32_t {
    kEventInstalled = 0,
    kEventRemoved = 1,
    kEventNotRemoved = 2,
    kEventNoControlHandler = 3,
    kEventInitFailed = 4,
    kEventStarted = 5,
    kEventBadRequest = 6,
    kEventDebug = 7,
    kEventStopped = 8,
    kEventHandlerNotInstalled = 9,
};

// The text of a message with its insertion string in place of "%1".
std::string service_event_text(uint32_t id, std::string_view insert);

class ServiceHost;

// The program's own work, started and stopped by the run step on its thread.
class ServiceWork {
public:
    virtual ~ServiceWork() = default;
    // Starts the work; it may ask `host.request_stop()` from any thread.
    // False when the work cannot start: the program then ends with a failure,
    // so that the service manager restarts it.
    virtual bool start(ServiceHost& host) = 0;
    virtual void stop() = 0;
};

struct ServiceHostConfig {
    std::string service_name;      // the service's and event source's name
    std::string event_insert;      // the insertion string of every report
    std::string semaphore_name;    // the single-instance lock
    std::string app_id;            // the program's AppID key
    std::string run_services_name; // the RunServices value on the 9x family
    std::string error_title { "KOVRA Error" };
    // The engine's steps, which other service programs turn off:
    // the stop control logs the user off (open dialogs close) and waits for
    // the watchdog to end;
    bool stop_logs_off_and_awaits_watchdog { true };
    // on the 9x family uninstalling clears the engine-running flag (the
    // work sets it when it runs), so that a running engine stops;
    bool engine_running_flag_on_9x { true };
    // on the 9x family the run step starts the watchdog after the work.
    bool start_watchdog_on_9x { true };
    // A missing AppID key ends the program with the registry's error instead
    // of running it as a plain process.
    bool app_id_required { false };
    // Sets the installed service's description and failure actions.
    std::function<void()> configure_recovery;
    // How long the stop control waits for a running watchdog to end.
    platform::Millis watchdog_wait_limit { 30000 };

    // What sets the watchdog apart; the defaults keep the engine and the
    // web server as they are.
    bool interactive { true };        // the installed service's type
    bool automatic_start { true };    // false: started only when asked
    bool event_source { true };       // registers the program as an event-log source
    bool single_instance { true };    // takes the single-instance lock
    bool run_services_on_9x { true }; // installs as a RunServices value on the 9x family
    // The program's own control table: handles `control` and returns true, or
    // returns false to leave it to the host's.
    std::function<bool(ServiceHost&, uint32_t control)> own_controls;
    // Reports as information events with id 0 and this text as their insert
    // ("" reports nothing), in place of the message table.
    std::function<std::string(uint32_t id)> plain_report_text;
};

class ServiceHost {
public:
    ServiceHost(ServiceHostConfig config, ServiceWork& work);

    // The whole program: switches, single instance, service or plain run.
    // Returns the exit code.
    int main(const std::vector<std::string>& arguments);

    // Installs (after uninstalling an earlier installation); true on success.
    bool register_server();
    bool unregister_server();
    bool install();
    bool uninstall();

    // The run step: starts the work and waits until a stop is requested.
    // False when the work could not start.
    bool run();
    // Asks the run step to end (the service thread's quit message). Any thread.
    void request_stop();
    // What the stop control does; called on the control thread.
    void handle_control(uint32_t control);

    bool service_mode() const { return m_service_mode; }
    void report(uint32_t id);
    SettingsStore& store() { return m_store; }
    const ServiceHostConfig& config() const { return m_config; }

private:
    int dispatch(const std::vector<std::string>& arguments);
    void register_event_source();
    bool watchdog_running();
    void start_watchdog();
    std::string app_id_key() const;
    std::string program_path();
    void report_state(uint32_t state);

    ServiceHostConfig m_config;
    ServiceWork& m_work;
    SettingsStore m_store;
    bool m_service_mode { true };
    std::function<void(uint32_t)> m_report_state; // set while running as a service

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop_requested { false };
};

} // namespace kov
