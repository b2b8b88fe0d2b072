/*
 * Runs a program either as a system service or as a plain process, and installs or removes it on
 * request. main() opens the machine's registry, then dispatch() picks one path from the command
 * line: unregister, register or run. On the run path one thread starts the work and sleeps in
 * run(), while service controls arrive on another thread and end that sleep through
 * request_stop(). m_service_mode decides where reports go, and m_report_state passes state changes
 * to the service manager while the program runs as a service.
 */
#include "foundation/service_host.h"

#include "foundation/error_log.h"
#include "foundation/object_names.h"
#include "foundation/settings_store.h"
#include "platform/component.h"
#include "platform/event_log.h"
#include "platform/file_names.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/process_launch.h"
#include "platform/process_snapshot.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/service_dispatcher.h"
#include "platform/service_manager.h"
#include "platform/single_instance.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <unistd.h>

namespace kov {

using platform::Hive;
using platform::registry;
using platform::ServiceState;

namespace {

// Ends in a backslash because the service name is appended to it directly.
constexpr char kEventLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr char kRunServicesKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\RunServices";
constexpr uint32_t kTypesSupported = 7;
// The pause between two looks for the watchdog while a stop control waits for it to end.
constexpr platform::Millis kWatchdogPoll { 100 };

// Indexed by event id, so the order must match the ServiceEvent values: entry 8 is kEventStopped.
// A new event needs its text at the same position and a larger array size.
constexpr std::array<const char*, 10> kEventTexts = {
    "The %1 service was installed.",
    "The %1 service was removed.",
    "The %1 service could not be removed.",
    "The control handler could not be installed.",
    "The initialization process failed.",
    "The service was started.",
    "The service received an unsupported request.",
    "Debug: %1",
    "The service was stopped.",
    "Handler not installed.",
};

// The sizes are compared first because a view need not end in a zero and strncasecmp alone would
// accept a mere prefix.
bool equals_no_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The exit status of a program that could not open its registry key: the
// system's number for the error, as the Windows registry calls return it.
int registry_exit_code(platform::ErrorCode code)
{
    switch (code) {
    case platform::ErrorCode::NotFound:
        return 2; // the file (key) was not found
    case platform::ErrorCode::AccessDenied:
        return 5;
    default:
        return 1;
    }
}

void show_error(const std::string& title, const std::string& text)
{
    platform::show_prompt({ title, text, platform::PromptIcon::Error, platform::PromptButtons::Ok });
}

} // namespace

// Scans each argument for separators and tests the token behind each one. In "x -UnregServer" the
// '-' is at index 2, so the token starts at 3 and runs to the end. A doubled separator gives an
// empty token, which matches nothing, and the scan goes on: "--Service" still registers. A
// separator inside a word counts as well, so "x-Service" also registers.
ServiceSwitch parse_service_switches(const std::vector<std::string>& arguments)
{
    for (const auto& argument : arguments) {
        // A switch may also sit inside one argument ("x -UnregServer" as one string).
        size_t at = 0;
        while ((at = argument.find_first_of("-/", at)) != std::string::npos) {
            ++at;
            // A blank or the next separator ends the token. With none left, it runs to the end of
            // the argument.
            size_t end = argument.find_first_of(" \t-/", at);
            std::string_view token(argument.data() + at, (end == std::string::npos ? argument.size() : end) - at);
            if (equals_no_case(token, "UnregServer"))
                return ServiceSwitch::Unregister;
            if (equals_no_case(token, "RegServer") || equals_no_case(token, "Service"))
                return ServiceSwitch::Register;
        }
    }
    return ServiceSwitch::Run;
}

// An id past the table gives an empty string. The first "%1" is replaced and the inserted text is
// not scanned again: id 7 with "ready" gives "Debug: ready". A text without "%1" ignores the
// insert.
std::string service_event_text(uint32_t id, std::string_view insert)
{
    if (id >= kEventTexts.size())
        return {};
    std::string text = kEventTexts[id];
    if (auto at = text.find("%1"); at != std::string::npos)
        text.replace(at, 2, insert);
    return text;
}

ServiceHost::ServiceHost(ServiceHostConfig config, ServiceWork& work)
    : m_config(std::move(config))
    , m_work(work)
{
}

std::string ServiceHost::app_id_key() const
{
    return "AppID\\" + m_config.app_id;
}

// Asks the system for the running executable, so the path is right wherever the program was
// started from. readlink() adds no terminator, hence the string is built from the returned length.
// If the link cannot be read, the path is put together from the bin folder and the service name,
// and is empty when that fails too.
std::string ServiceHost::program_path()
{
    std::array<char, 4096> buffer {};
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length > 0)
        return std::string(buffer.data(), static_cast<size_t>(length));
    return platform::join_path(m_store.BinFolder(), m_config.service_name).value_or("");
}

// Sends one event to the event log in service mode, otherwise to standard output. With
// plain_report_text set, that function supplies the text and the id becomes 0; an empty text drops
// the report.
void ServiceHost::report(uint32_t id)
{
    std::string text = service_event_text(id, m_config.event_insert);
    if (m_config.plain_report_text) {
        text = m_config.plain_report_text(id);
        if (text.empty())
            return;
        id = 0;
    }
    if (m_service_mode)
        (void)platform::report_event(m_config.service_name, id, text);
    else
        std::printf("%s\n", text.c_str()), std::fflush(stdout);
}

void ServiceHost::register_event_source()
{
    // Only root may write the machine's hive; a plain user's start goes on without.
    std::string key = kEventLogKey + m_config.service_name;
    if (registry().create_key(Hive::LocalMachine, key).ok()) {
        (void)registry().set_string(Hive::LocalMachine, key, "EventMessageFile", program_path(),
            platform::Terminator::Included, platform::kRegExpandString);
        (void)registry().set_dword(Hive::LocalMachine, key, "TypesSupported", kTypesSupported);
    }
}

// Sets service mode before anything can fail, so that early reports go to the event log;
// dispatch() later sets the mode from the registration. The registry must be open before the event
// source is registered and before dispatch(), as both use it. Returns 1 when it cannot be opened,
// else what dispatch() returns.
int ServiceHost::main(const std::vector<std::string>& arguments)
{
    m_service_mode = true;
    send_registry_reports_to_error_log();
    // Never on defaults: a machine whose settings cannot be read gets a
    // clear error and a failed start, which the service manager reports.
    if (auto opened = platform::open_machine_registry(); !opened) {
        std::string text = "cannot use the machine's settings: " + opened.error().message;
        std::fprintf(stderr, "%s: %s\n", m_config.service_name.c_str(), text.c_str());
        write_error_log(platform::machine().install_root, m_config.service_name + ": " + text);
        (void)platform::report_event(m_config.service_name, kEventInitFailed,
            service_event_text(kEventInitFailed, m_config.event_insert) + " " + text, platform::EventType::Error);
        return 1;
    }
    if (m_config.event_source)
        register_event_source();

    // dispatch() returns its exit code instead of ending the program, so the registry is closed
    // here on every path that returns.
    int result = dispatch(arguments);
    platform::close_registry();
    return result;
}

// Handles the register and unregister switches before the single-instance lock is taken, so they
// work while another instance runs. Without a switch it takes the lock, checks the registration,
// and tries to run as a service before it falls back to a plain run.
int ServiceHost::dispatch(const std::vector<std::string>& arguments)
{
    switch (parse_service_switches(arguments)) {
    case ServiceSwitch::Unregister:
        unregister_server();
        return 0;
    case ServiceSwitch::Register:
        return register_server() ? 0 : 1;
    case ServiceSwitch::Run:
        break;
    }

    platform::SingleInstance instance; // held until the program ends
    // The lock is moved into the outer variable, as one kept inside this block would be released
    // at its end. Whatever the reason the lock was not acquired, the program ends with 0.
    if (m_config.single_instance) {
        std::string lock_name = kernel_object_name(m_config.semaphore_name, KernelObjectKind::Semaphore);
        auto acquired = platform::SingleInstance::acquire(lock_name, platform::Millis(1));
        if (!acquired.ok())
            return 0; // another instance runs
        instance = std::move(*acquired);
    }
    // A module the service cannot load is worth a line in the error log,
    // where the administrator looks, not only on the service's own output.
    platform::set_component_log_sink([](std::string_view line) {
        std::fprintf(stderr, "kovra: %.*s\n", static_cast<int>(line.size()), line.data());
        SettingsStore().LogError(std::string(line));
    });

    if (m_config.app_id_required) {
        // A missing key ends the program with exit code 2, a refused one with 5, and other errors
        // with 1.
        if (auto key = registry().open_key(Hive::ClassesRoot, app_id_key()); !key.ok()) {
            std::string text = "cannot open the program's registration " + app_id_key() + ": " + key.error().message;
            std::fprintf(stderr, "%s: %s\n", m_config.service_name.c_str(), text.c_str());
            m_store.LogError(m_config.service_name + ": " + text);
            return registry_exit_code(key.error().code);
        }
    }
    // The LocalService value is written by register_server(), so a program that was not registered
    // skips the service manager and runs as a plain process.
    m_service_mode = registry().get_string(Hive::ClassesRoot, app_id_key(), "LocalService").ok();
    if (m_service_mode) {
        auto status = platform::run_service(m_config.service_name, [this](platform::ServiceContext& context) {
            (void)context.report_status(ServiceState::StartPending);
            // Set before the handler can run, which reads it on its own thread.
            m_report_state = [&context](uint32_t state) {
                (void)context.report_status(static_cast<ServiceState>(state));
            };
            // Installed after m_report_state is set, since a control may arrive at once and
            // handle_control() reports through it. That function holds a reference to `context`,
            // so it is cleared before this callback returns.
            auto handler = context.set_control_handler([this](uint32_t control) { handle_control(control); });
            if (!handler.ok()) {
                report(kEventHandlerNotInstalled);
                m_report_state = nullptr;
                return;
            }
            report_state(static_cast<uint32_t>(ServiceState::StartPending));
            // _Exit ends the process on the spot: no destructors run, the registry is not closed
            // by main(), and the Stopped report below is not reached.
            if (!run()) {
                // Ended without reporting itself stopped: the manager counts
                // a failure and restarts the service.
                std::_Exit(1);
            }
            report_state(static_cast<uint32_t>(ServiceState::Stopped));
            m_report_state = nullptr;
        });
        if (status.ok())
            return 0;
        m_service_mode = false; // started by hand, or on the 9x family
    }
    return run() ? 0 : 1;
}

// Does nothing in a plain run, where no reporter is set, so run() and handle_control() can call it
// without asking which mode they are in.
void ServiceHost::report_state(uint32_t state)
{
    if (m_report_state)
        m_report_state(state);
}

// Removes an earlier installation first, writes the AppID entries and then installs. The results
// of uninstall() and of the registry writes are ignored; success depends on install() alone.
bool ServiceHost::register_server()
{
    platform::ApartmentScope apartment(platform::ApartmentKind::SingleThreaded);
    uninstall();
    auto key = app_id_key();
    (void)registry().create_key(Hive::ClassesRoot, key);
    (void)registry().set_string(Hive::ClassesRoot, key, "", m_config.service_name, platform::Terminator::Included);
    // This key leads from the program's file name to its AppID, where the other values are kept.
    auto exe_key = "AppID\\" + m_config.service_name + ".EXE";
    (void)registry().create_key(Hive::ClassesRoot, exe_key);
    (void)registry().set_string(Hive::ClassesRoot, exe_key, "AppID", m_config.app_id, platform::Terminator::Included);
    (void)registry().delete_value(Hive::ClassesRoot, key, "LocalService");
    (void)registry().set_string(Hive::ClassesRoot, key, "LocalService", m_config.service_name, platform::Terminator::Included);
    (void)registry().set_string(Hive::ClassesRoot, key, "ServiceParameters", "-Service", platform::Terminator::Included);
    return install();
}

// The AppID keys are deleted even when the service could not be removed; the result tells about
// the service alone. With the keys gone, a program that has app_id_required set ends at its next
// start with the registry's error.
bool ServiceHost::unregister_server()
{
    platform::ApartmentScope apartment(platform::ApartmentKind::SingleThreaded);
    bool removed = uninstall();
    (void)registry().delete_key(Hive::ClassesRoot, "AppID\\" + m_config.service_name + ".EXE");
    (void)registry().delete_key(Hive::ClassesRoot, app_id_key());
    return removed;
}

// On the 9x family this writes the RunServices value, or nothing when another program does the
// starting. Elsewhere it creates the service. One that already exists counts as success and is
// left as it is, with its old path and start type.
bool ServiceHost::install()
{
    if (m_store.IsWin9x()) {
        if (!m_config.run_services_on_9x)
            return true; // another program starts this one
        // No service manager on the 9x family: the RunServices key starts the
        // program, which then runs hidden as a plain process.
        m_store.WriteStringEx(kRunServicesKey, m_config.run_services_name,
            m_store.BinFolder() + "\\" + m_config.service_name + ".exe");
        return true;
    }
    auto& manager = platform::service_manager();
    auto existing = manager.open(m_config.service_name);
    if (existing.ok())
        return true;
    // NotFound is the one error that leads on to the install; after any other it is unknown
    // whether the service exists.
    if (existing.error().code != platform::ErrorCode::NotFound) {
        show_error(m_config.service_name, "Couldn't open service manager");
        return false;
    }
    platform::ServiceConfig service;
    service.name = m_config.service_name;
    service.display_name = m_config.service_name;
    service.binary_path = program_path();
    // No arguments: a switch here would make every start register again.
    service.type = m_config.interactive ? platform::ServiceType::InteractiveOwnProcess : platform::ServiceType::OwnProcess;
    service.start_type = m_config.automatic_start ? platform::ServiceStartType::Automatic : platform::ServiceStartType::OnDemand;
    // The service manager starts this dependency before the service itself.
    service.dependencies = { platform::kAlwaysRunningService };
    service.account = platform::kLocalSystemAccount;
    auto installed = manager.install(service);
    if (!installed.ok()) {
        show_error(m_config.service_name, "Couldn't create service");
        return false;
    }
    // Reached after a new installation only, so an existing service keeps its recovery settings.
    if (m_config.configure_recovery)
        m_config.configure_recovery();
    return true;
}

// Succeeds when there is nothing to remove, so register_server() can call it on a fresh machine.
// On the 9x family it returns true whether or not the RunServices value was there.
bool ServiceHost::uninstall()
{
    if (m_store.IsWin9x()) {
        if (m_config.engine_running_flag_on_9x)
            m_store.SetEngineRunning(0); // a running engine sees this and stops
        if (m_config.run_services_on_9x)
            m_store.DeleteValueAndKey(kRunServicesKey, m_config.run_services_name);
        return true;
    }
    auto& manager = platform::service_manager();
    auto existing = manager.open(m_config.service_name);
    if (!existing.ok()) {
        if (existing.error().code == platform::ErrorCode::NotFound)
            return true;
        show_error(m_config.service_name, "Couldn't open service manager");
        return false;
    }
    (void)manager.stop(m_config.service_name); // without waiting
    // The result of the stop request is dropped, so a service that was not running is still
    // removed.
    if (!manager.remove(m_config.service_name).ok()) {
        show_error(m_config.service_name, "Service could not be deleted");
        return false;
    }
    return true;
}

// Looks for the bare program name first, then for the full path in the bin folder. A lookup that
// fails counts as not running, which ends the wait in handle_control() and lets start_watchdog()
// go on.
bool ServiceHost::watchdog_running()
{
    auto found = platform::find_processes(std::string(platform::kWatchdogProgram) + ".exe");
    if (found.ok() && !found->empty())
        return true;
    auto in_bin = platform::find_processes(m_store.BinFolder() + "\\" + platform::kWatchdogProgram + ".exe");
    return in_bin.ok() && !in_bin->empty();
}

// Leaves a running watchdog alone and gives up silently when the program is missing or not
// executable. The new session detaches it from this process's own session.
void ServiceHost::start_watchdog()
{
    if (watchdog_running())
        return;
    platform::ProcessStart start;
    start.program = platform::join_path(m_store.BinFolder(), platform::kWatchdogProgram).value_or("");
    start.group = platform::ProcessGroup::NewSession;
    if (::access(start.program.c_str(), X_OK) != 0)
        return;
    (void)platform::start_detached(start);
}

// The program's own table comes first and can take over any control, Stop included. A Stop does
// not end the work here: it wakes run(), which stops the work on its own thread.
void ServiceHost::handle_control(uint32_t control)
{
    if (m_config.own_controls && m_config.own_controls(*this, control))
        return;
    switch (control) {
    case platform::control_code(platform::ServiceControl::Stop): {
        if (!m_config.stop_logs_off_and_awaits_watchdog) {
            report_state(static_cast<uint32_t>(ServiceState::StopPending));
            request_stop();
            break;
        }
        // Must come before the wait, because the logged-off user is what makes the watchdog end.
        m_store.SetUserLoggedIn(0);
        // The watchdog ends when it sees the user logged off; wait for it, but
        // never for ever: an unrelated or hung process of that name must not
        // keep the service from stopping.
        auto& clock = platform::current_clock();
        // Taken from the steady clock, so a change of the system time does not alter the wait.
        // With the default limit of 30000 ms and a poll every 100 ms, the loop looks at most about
        // 300 times.
        auto give_up = clock.steady_now() + m_config.watchdog_wait_limit;
        while (watchdog_running()) {
            if (clock.steady_now() >= give_up) {
                (void)platform::report_event(m_config.service_name, kEventDebug,
                    service_event_text(kEventDebug, "stopped without waiting longer for the watchdog to end"));
                break;
            }
            platform::sleep_for(kWatchdogPoll);
        }
        report_state(static_cast<uint32_t>(ServiceState::StopPending));
        request_stop();
        break;
    }
    // Accepted without any action; listed so that they are not reported as bad requests.
    case platform::control_code(platform::ServiceControl::Pause):
    case platform::control_code(platform::ServiceControl::Continue):
    case platform::control_code(platform::ServiceControl::Interrogate):
    case platform::control_code(platform::ServiceControl::Shutdown):
        break;
    default:
        report(kEventBadRequest);
        break;
    }
}

// The flag is set under the mutex, so the change cannot slip in between run()'s check and its
// sleep and be missed. Nothing clears it again: a request made before run() waits makes that wait
// return at once, and a host serves one run.
void ServiceHost::request_stop()
{
    std::lock_guard lock(m_mutex);
    m_stop_requested = true;
    m_wake.notify_all();
}

// Reports Running before the work starts, then starts it and blocks until request_stop(). The
// apartment is declared first so that it outlives the work's start and stop on this thread.
bool ServiceHost::run()
{
    platform::ApartmentScope apartment(platform::ApartmentKind::SingleThreaded);
    report(kEventStarted);
    report_state(static_cast<uint32_t>(ServiceState::Running));
    // stop() is called after a failed start too, so the work's stop() must cope with a start that
    // got only part of the way.
    if (!m_work.start(*this)) {
        report(kEventInitFailed);
        m_work.stop();
        return false;
    }
    // The work has marked itself running (the engine's flag, which the
    // watchdog beats on), so the watchdog starts after it.
    if (m_store.IsWin9x() && m_config.start_watchdog_on_9x)
        start_watchdog();
    {
        // The condition covers both a spurious wake-up and a stop requested while the work was
        // starting. The block releases the mutex before the work is stopped, so the work may call
        // request_stop() while it stops without a deadlock.
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return m_stop_requested; });
    }
    m_work.stop();
    report(kEventStopped);
    // Comes after the work has stopped, as libraries still in use would not be freed.
    platform::component_runtime().free_unused_libraries();
    return true;
}

} // namespace kov
