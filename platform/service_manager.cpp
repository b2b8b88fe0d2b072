/*
 * Picks the back-end that serves this process and answers for the service that counts as running
 * without being installed. Both back-ends are built together on first use, and the profile is
 * consulted at each call, so a changed profile takes effect on the next one.
 */
#include "platform/service_manager.h"

#include "platform/name_case.h"
#include "platform/service_backends.h"

#include <mutex>

namespace kov::platform {

std::unique_ptr<ServiceManager> make_service_manager(ServiceBackend backend)
{
    if (backend == ServiceBackend::Systemd)
        return make_systemd_service_manager();
    return make_builtin_service_manager();
}

ServiceManager& service_manager()
{
    // Both back-ends keep no state of their own, so one of each serves every
    // machine this process is pointed at.
    static std::once_flag made;
    static std::unique_ptr<ServiceManager> builtin;
    static std::unique_ptr<ServiceManager> systemd;
    std::call_once(made, [] {
        builtin = make_builtin_service_manager();
        systemd = make_systemd_service_manager();
    });
    return profile().service_backend == ServiceBackend::Systemd ? *systemd : *builtin;
}

std::optional<ServiceStatus> always_running_status(std::string_view name)
{
    if (!equal_without_case(name, kAlwaysRunningService))
        return std::nullopt;
    // The other fields keep their defaults, so the status shows Running with pid 0.
    ServiceStatus status;
    status.state = ServiceState::Running;
    return status;
}

const char* to_string(ServiceState state)
{
    switch (state) {
    case ServiceState::Stopped: return "stopped";
    case ServiceState::StartPending: return "start pending";
    case ServiceState::StopPending: return "stop pending";
    case ServiceState::Running: return "running";
    }
    // Reached only by a number outside the enum, such as one cast from a message.
    return "unknown";
}

} // namespace kov::platform
