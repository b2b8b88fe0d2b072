// The service manager: installs, starts, controls and removes the system's
// services (the engine, the web server, the watchdog) the way the Windows
// service control manager does. Two back-ends, chosen by the profile: the
// built-in supervisor (kovsvcd) and systemd.
//
// Service definitions are machine state in the machine's registry, under
// HKLM "SYSTEM\CurrentControlSet\Services\<name>" with the values Windows
// keeps there ("Type", "Start", "ErrorControl", "ImagePath", "DisplayName",
// "ObjectName", "DependOnService", "Description", "FailureActions"), plus
// "Arguments" (REG_MULTI_SZ) for the program's arguments. Both back-ends read
// them; systemd also gets a unit "kovra-<name>.service" written from them.
//
// Changing services needs root (the registry's machine hive and the
// supervisor take nothing else); anyone may ask a service's status. The
// service "RPCSS" is never installed: as a dependency it is recorded, and it
// always counts as running. Thread-safe.
#pragma once

#include "platform/clock.h"
#include "platform/profile.h"
#include "platform/result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kov::platform {

// The service that every service may depend on and that always runs.
inline constexpr char kAlwaysRunningService[] = "RPCSS";
// The one account services run as: root.
inline constexpr char kLocalSystemAccount[] = "LocalSystem";

enum class ServiceStartType : uint32_t {
    Automatic = 2, // started when the service manager starts
    OnDemand = 3,  // started only when asked
};

enum class ServiceType : uint32_t {
    OwnProcess = 0x10,
    InteractiveOwnProcess = 0x110, // recorded; a service never owns a display here
};

// The states keep their Windows numbers.
enum class ServiceState : uint32_t {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
};

// Control codes a service receives; any other code up to 255 passes as it is.
enum class ServiceControl : uint32_t {
    Stop = 1,
    Pause = 2,
    Continue = 3,
    Interrogate = 4,
    Shutdown = 5,
};

inline constexpr uint32_t control_code(ServiceControl control) { return static_cast<uint32_t>(control); }

// What the manager does when a service fails (its process ends without the
// service having reported itself stopped and without a stop request):
// restart it after `restart_delay`, for every failure. `reset_period` is the
// Windows failure-count reset period, recorded (nullopt: infinite).
struct FailureActions {
    Millis restart_delay { 0 };
    std::optional<std::chrono::seconds> reset_period;

    bool operator==(const FailureActions&) const = default;
};

struct ServiceConfig {
    std::string name; // letters, digits, '_', '-', '.'; compared without case
    std::string display_name;
    std::string binary_path; // absolute
    std::vector<std::string> arguments;
    ServiceType type { ServiceType::OwnProcess };
    ServiceStartType start_type { ServiceStartType::OnDemand };
    std::vector<std::string> dependencies; // service names; "RPCSS" is always met
    std::string account { kLocalSystemAccount };
    std::string description;
    std::optional<FailureActions> failure_actions; // nullopt: no action

    bool operator==(const ServiceConfig&) const = default;
};

struct ServiceStatus {
    ServiceState state { ServiceState::Stopped };
    pid_t pid { 0 };          // 0 when no process runs
    uint32_t exit_code { 0 }; // as the service reported it, else its process's exit status (128 + signal)
    uint32_t check_point { 0 };
    Millis wait_hint { 0 };
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // Records a new service. AlreadyExists when one of that name (in any
    // case) is installed; InvalidArgument for a bad name, a relative program
    // path, or an account other than LocalSystem.
    virtual Status install(const ServiceConfig&) = 0;
    // The recorded service, with its name as installed. NotFound when none.
    virtual Result<ServiceConfig> open(std::string_view name) = 0;
    virtual Result<ServiceStatus> query_status(std::string_view name) = 0;
    // Starts the service, and first what it depends on. AlreadyExists while
    // its process runs. Returns once the program runs (start pending).
    virtual Status start(std::string_view name) = 0;
    // Sends a control code without waiting for the service to act on it, and
    // returns the status at that moment. Stop may be sent again and again; a
    // stop of a stopped service only reports it stopped. Other controls to a
    // service that does not run are InvalidArgument.
    virtual Result<ServiceStatus> control(std::string_view name, uint32_t control) = 0;
    // Removes the service's record. A running service goes on until it stops
    // and is never restarted.
    virtual Status remove(std::string_view name) = 0;
    virtual Status set_description(std::string_view name, std::string_view description) = 0;
    virtual Status set_failure_actions(std::string_view name, const FailureActions&) = 0;
    // Restarts the machine, as its back-end does it: systemd reboots the
    // computer; the built-in supervisor, which runs only this machine's
    // services, stops them all and starts the automatic ones again.
    virtual Status reboot() = 0;

    Result<ServiceStatus> stop(std::string_view name) { return control(name, control_code(ServiceControl::Stop)); }
};

// The service manager of this process's machine, by the profile.
ServiceManager& service_manager();

// A manager of the given back-end, for the supervisor and tests.
std::unique_ptr<ServiceManager> make_service_manager(ServiceBackend);

// Whether a service name is one the manager takes.
bool is_valid_service_name(std::string_view name);

const char* to_string(ServiceState);

} // namespace kov::platform
