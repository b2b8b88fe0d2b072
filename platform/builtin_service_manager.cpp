// The service manager over the built-in supervisor: definitions go straight
// to the registry; starting, controlling and asking go to kovsvcd.
#include "platform/service_backends.h"
#include "platform/service_definitions.h"
#include "platform/service_protocol.h"

namespace kov::platform {

namespace {

using namespace service_protocol;

// Each request makes its own connection. Errors from connecting and from the exchange come back
// unchanged, because callers decide by the error code. `control` stays 0 for the kinds that carry
// no control code.
Result<Reply> ask_supervisor(RequestKind kind, std::string_view name, uint32_t control = 0)
{
    auto socket = connect_to_supervisor();
    if (!socket.ok())
        return socket.error();
    return exchange(socket->get(), make_request(kind, name, control), kReplyBound);
}

// query_status() and control() fall back to the registry only for this code. Any other error is
// returned to the caller, so a supervisor that is there but fails is not mistaken for one that has
// nothing running.
bool supervisor_absent(const Error& error)
{
    return error.code == ErrorCode::NotFound;
}

class BuiltinServiceManager final : public ServiceManager {
public:
    Status install(const ServiceConfig& config) override { return record_service(config); }

    Result<ServiceConfig> open(std::string_view name) override { return read_service(name); }

    // Sources are asked in a fixed order: the always-running names, which need neither supervisor
    // nor registry entry, then the supervisor, then the registry.
    Result<ServiceStatus> query_status(std::string_view name) override
    {
        if (auto always = always_running_status(name))
            return *always;
        auto reply = ask_supervisor(RequestKind::QueryStatus, name);
        if (reply.ok())
            return status_of(*reply);
        // Without the supervisor nothing runs: an installed service is stopped.
        if (!supervisor_absent(reply.error()))
            return reply.error();
        // Read only to prove that the service is installed: an unknown name gives the read's error
        // instead of a stopped status.
        auto config = read_service(name);
        if (!config.ok())
            return config.error();
        return ServiceStatus {};
    }

    // Unlike query_status(), this has no registry fallback: without the supervisor nothing can run
    // the service, so its error goes to the caller.
    Status start(std::string_view name) override
    {
        if (always_running_status(name))
            return make_error(ErrorCode::AlreadyExists, "the service \"" + std::string(name) + "\" is running");
        auto reply = ask_supervisor(RequestKind::Start, name);
        if (!reply.ok())
            return reply.error();
        // An answer that arrived can still stand for a failure, which status_of() turns into an
        // error. On success the status itself is dropped, since a Status has no room for it.
        auto status = status_of(*reply);
        if (!status.ok())
            return status.error();
        return {};
    }

    // An always-running service refuses every control code, even one that would change nothing.
    Result<ServiceStatus> control(std::string_view name, uint32_t control) override
    {
        if (auto always = always_running_status(name))
            return make_error(ErrorCode::AccessDenied, "the service \"" + std::string(name) + "\" is the system's own");
        auto reply = ask_supervisor(RequestKind::Control, name, control);
        if (reply.ok())
            return status_of(*reply);
        if (!supervisor_absent(reply.error()))
            return reply.error();
        auto config = read_service(name);
        if (!config.ok())
            return config.error();
        // With no supervisor the service is already stopped, so Stop succeeds with the default
        // status. Any other code needs a running process and fails, but only after the registry
        // has confirmed the name.
        if (control == control_code(ServiceControl::Stop))
            return ServiceStatus {};
        return make_error(ErrorCode::InvalidArgument, "the service \"" + config->name + "\" is not running");
    }

    Status remove(std::string_view name) override { return erase_service(name); }

    // The text is checked before the update begins, so a refused description leaves the stored
    // definition as it was.
    Status set_description(std::string_view name, std::string_view description) override
    {
        KOV_TRY(check_service_text("the description", description));
        return update_service(name, [&](ServiceConfig& config) { config.description = std::string(description); });
    }

    // Replaces the whole set of failure actions; nothing is merged with the earlier ones.
    Status set_failure_actions(std::string_view name, const FailureActions& actions) override
    {
        return update_service(name, [&](ServiceConfig& config) { config.failure_actions = actions; });
    }

    // The name is empty because the request concerns the machine, not a service. Without the
    // supervisor the reboot fails with the connection's error.
    Status reboot() override
    {
        auto reply = ask_supervisor(RequestKind::Reboot, {});
        if (!reply.ok())
            return reply.error();
        auto status = status_of(*reply);
        if (!status.ok())
            return status.error();
        return {};
    }
};

} // namespace

std::unique_ptr<ServiceManager> make_builtin_service_manager()
{
    return std::make_unique<BuiltinServiceManager>();
}

} // namespace kov::platform
