// The service manager over systemd: definitions go to the registry and into
// a unit file each; starting, stopping and asking go through systemctl.
#include "platform/machine.h"
#include "platform/process_launch.h"
#include "platform/service_backends.h"
#include "platform/service_definitions.h"
#include "platform/systemd_units.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kov::platform {

namespace {

// What a finished systemctl left behind. A non-zero exit status is still a successful Result here;
// callers decide what it means.
struct Output {
    int exit_status { 0 };
    std::string text;
};

// Runs systemctl with `arguments` and collects its standard output.
Result<Output> systemctl(const std::vector<std::string>& arguments)
{
    auto program = systemctl_program(machine());
    if (!program.ok())
        return program.error();
    int fds[2];
    // Close-on-exec keeps both ends out of programs that other threads start meanwhile; a stray
    // copy of the write end would hold back the end of file below.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return Error::from_errno("pipe");
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    ProcessStart start;
    start.program = *program;
    start.arguments = arguments;
    start.standard_output = write_end.get();
    auto started = start_process(start);
    // The parent's write end has to be closed before the loop: while this process holds it, read()
    // never reports the end of the output.
    write_end.reset();
    if (!started.ok())
        return started.error();
    Output output;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output.text.append(buffer, size_t(n));
    }
    // Waiting comes after the pipe is drained. A child with more output than the pipe holds would
    // block in write() and never exit if it were waited for first.
    auto status = started->wait();
    if (!status.ok())
        return status.error();
    output.exit_status = *status;
    return output;
}

// For commands whose output does not matter: a non-zero exit becomes an Io error that names the
// whole command, as in "systemctl daemon-reload failed with exit status 1".
Status systemctl_must_succeed(const std::vector<std::string>& arguments)
{
    auto output = systemctl(arguments);
    if (!output.ok())
        return output.error();
    if (output->exit_status != 0) {
        std::string command = "systemctl";
        for (const auto& argument : arguments)
            command += " " + argument;
        return make_error(ErrorCode::Io, command + " failed with exit status " + std::to_string(output->exit_status));
    }
    return {};
}

std::string unit_path_of(const std::string& service)
{
    return unit_folder(machine()) + "/" + unit_name_of(service);
}

Status make_folders(const std::string& path)
{
    // The search starts at 1 to pass the leading slash. For "/etc/systemd/system" the loop makes
    // "/etc" and "/etc/systemd", and the mkdir after it makes the full path. A folder that already
    // exists is no error.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return Error::from_errno("mkdir " + part);
    }
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return Error::from_errno("mkdir " + path);
    return {};
}

// Writes the unit under a temporary name and renames it, so systemd never reads half a unit.
Status write_unit(const ServiceConfig& config)
{
    std::string folder = unit_folder(machine());
    KOV_TRY(make_folders(folder));
    std::string path = unit_path_of(config.name);
    // Being in the same folder keeps the rename within one file system, where it replaces the old
    // unit in one step. The name no longer ends in ".service", so systemd does not take the
    // temporary file for a unit.
    std::string temporary = path + ".new";
    // O_TRUNC clears what an interrupted run may have left; O_NOFOLLOW fails on a symbolic link at
    // this name and so never writes through it.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid())
        return Error::from_errno("create " + temporary);
    std::string text = unit_file_text(config, machine());
    // The data is flushed before the rename, so that after a crash the final name does not lead to
    // contents that never reached the disk. A short write counts as a failure too.
    if (::write(fd.get(), text.data(), text.size()) != ssize_t(text.size()) || ::fsync(fd.get()) != 0) {
        // The error is built before unlink(), which may overwrite errno.
        auto error = Error::from_errno("write " + temporary);
        ::unlink(temporary.c_str());
        return error;
    }
    fd.reset();
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        auto error = Error::from_errno("rename " + temporary);
        ::unlink(temporary.c_str());
        return error;
    }
    return {};
}

// Reads "KEY=VALUE" lines in whatever order they come and skips other keys and lines without "=".
// The state is worked out after the loop because it needs both ActiveState and SubState.
ServiceStatus parse_show_output(const std::string& text)
{
    std::string active, sub;
    ServiceStatus status;
    size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        start = end == std::string::npos ? text.size() : end + 1;
        auto equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        auto key = line.substr(0, equals), value = line.substr(equals + 1);
        // from_chars leaves its target alone when the value is no number, so an empty value keeps
        // the field's default.
        auto number = [&](auto& out) { std::from_chars(value.data(), value.data() + value.size(), out); };
        if (key == "ActiveState")
            active = value;
        else if (key == "SubState")
            sub = value;
        else if (key == "MainPID")
            number(status.pid);
        else if (key == "ExecMainStatus")
            number(status.exit_code);
    }
    // Has to be tested first: during the restart delay systemd reports ActiveState=activating,
    // which would otherwise count as StartPending. "inactive", "failed" and a missing state end up
    // as Stopped.
    if (sub == "auto-restart")
        status.state = ServiceState::Stopped; // waiting out the restart delay
    else if (active == "active" || active == "reloading")
        status.state = ServiceState::Running;
    else if (active == "activating")
        status.state = ServiceState::StartPending;
    else if (active == "deactivating")
        status.state = ServiceState::StopPending;
    else
        status.state = ServiceState::Stopped;
    if (status.state == ServiceState::Stopped)
        status.pid = 0;
    return status;
}

// The registry entry is the definition and the unit file is derived from it: install and the
// setters write the registry, read the entry back and publish that. Status comes from systemd and
// is not stored here.
class SystemdServiceManager final : public ServiceManager {
public:
    Status install(const ServiceConfig& config) override
    {
        // A failure here returns before the rollback below, which therefore erases only an entry
        // that this call has recorded.
        KOV_TRY(record_service(config));
        auto installed = read_service(config.name);
        auto status = installed.ok() ? publish(*installed, Enabling::AsConfigured) : Status(installed.error());
        // Undoes both halves, since the failure may have come before or after the unit file was
        // written; an unlink of a file that is not there does no harm.
        if (!status.ok()) {
            (void)erase_service(config.name);
            ::unlink(unit_path_of(config.name).c_str());
            return status;
        }
        return {};
    }

    Result<ServiceConfig> open(std::string_view name) override { return read_service(name); }

    Result<ServiceStatus> query_status(std::string_view name) override
    {
        if (auto always = always_running_status(name))
            return *always;
        auto config = read_service(name);
        if (config.ok())
            return unit_status(config->name);
        // Only root reads the machine's registry; anyone may ask systemd.
        if (::geteuid() == 0 || !is_valid_service_name(name))
            return config.error();
        return unit_status(std::string(name));
    }

    Status start(std::string_view name) override
    {
        if (always_running_status(name))
            return make_error(ErrorCode::AlreadyExists, "the service \"" + std::string(name) + "\" is running");
        auto config = read_service(name);
        if (!config.ok())
            return config.error();
        auto status = unit_status(config->name);
        // A unit waiting out its restart delay counts as Stopped, so it can be started without
        // waiting. If the status cannot be had, the start is tried all the same and systemctl
        // reports the problem.
        if (status.ok() && status->state != ServiceState::Stopped)
            return make_error(ErrorCode::AlreadyExists, "the service \"" + config->name + "\" is running");
        // With --no-block systemctl returns once the job is queued, so success does not mean that
        // the service is up; query_status() shows its progress.
        return systemctl_must_succeed({ "start", "--no-block", unit_name_of(config->name) });
    }

    Result<ServiceStatus> control(std::string_view name, uint32_t control) override
    {
        if (always_running_status(name))
            return make_error(ErrorCode::AccessDenied, "the service \"" + std::string(name) + "\" is the system's own");
        auto config = read_service(name);
        if (!config.ok())
            return config.error();
        // The stop is only queued, so the status returned below may still be StopPending or
        // Running. Interrogate passes both branches and just fetches the status.
        if (control == control_code(ServiceControl::Stop))
            KOV_TRY(systemctl_must_succeed({ "stop", "--no-block", unit_name_of(config->name) }));
        else if (control != control_code(ServiceControl::Interrogate))
            return make_error(ErrorCode::InvalidArgument,
                "systemd passes no control " + std::to_string(control) + " to the service \"" + config->name + "\"");
        return unit_status(config->name);
    }

    Status remove(std::string_view name) override
    {
        auto config = read_service(name);
        if (!config.ok())
            return config.error();
        // Disabling comes while the unit file is still there, and only for the start type that
        // publish() enables. The registry entry goes last, so a failure in an earlier step leaves
        // the service known by its name.
        if (config->start_type == ServiceStartType::Automatic)
            KOV_TRY(systemctl_must_succeed({ "disable", unit_name_of(config->name) }));
        std::string path = unit_path_of(config->name);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return Error::from_errno("remove " + path);
        KOV_TRY(systemctl_must_succeed({ "daemon-reload" }));
        return erase_service(config->name);
    }

    Status set_description(std::string_view name, std::string_view description) override
    {
        KOV_TRY(check_service_text("the description", description));
        return change(name, [&](ServiceConfig& config) { config.description = std::string(description); });
    }

    Status set_failure_actions(std::string_view name, const FailureActions& actions) override
    {
        return change(name, [&](ServiceConfig& config) { config.failure_actions = actions; });
    }

    Status reboot() override { return systemctl_must_succeed({ "reboot" }); }

private:
    // Unchanged is for edits of an installed service: they rewrite the unit but leave its enabling
    // at boot as it is.
    enum class Enabling { AsConfigured, Unchanged };

    Status publish(const ServiceConfig& config, Enabling enabling)
    {
        KOV_TRY(write_unit(config));
        // systemd keeps the definition it has loaded until it is told to reload, so writing the
        // file alone would change nothing for it.
        KOV_TRY(systemctl_must_succeed({ "daemon-reload" }));
        if (enabling == Enabling::AsConfigured && config.start_type == ServiceStartType::Automatic)
            KOV_TRY(systemctl_must_succeed({ "enable", unit_name_of(config.name) }));
        return {};
    }

    Status change(std::string_view name, const std::function<void(ServiceConfig&)>& body)
    {
        KOV_TRY(update_service(name, body));
        auto config = read_service(name);
        if (!config.ok())
            return config.error();
        return publish(*config, Enabling::Unchanged);
    }

    Result<ServiceStatus> unit_status(const std::string& service)
    {
        auto output
            = systemctl({ "show", "--property=LoadState,ActiveState,SubState,MainPID,ExecMainStatus", unit_name_of(service) });
        if (!output.ok())
            return output.error();
        if (output->exit_status != 0)
            return make_error(ErrorCode::Io, "systemctl show " + unit_name_of(service) + " failed with exit status "
                    + std::to_string(output->exit_status));
        // systemctl show exits with 0 even for a unit it does not know, so a missing service can
        // be told only from this property.
        if (output->text.find("LoadState=not-found") != std::string::npos)
            return make_error(ErrorCode::NotFound, "no service \"" + service + "\"");
        return parse_show_output(output->text);
    }
};

} // namespace

std::unique_ptr<ServiceManager> make_systemd_service_manager()
{
    return std::make_unique<SystemdServiceManager>();
}

} // namespace kov::platform
