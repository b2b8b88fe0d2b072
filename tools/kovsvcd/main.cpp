// kovsvcd: the machine's service manager when systemd does not run it.
//
//   kovsvcd               starts the service manager in the background (once
//                         it takes requests) and with it the automatic
//                         services; when one runs already, asks it to start
//                         the automatic services that do not run.
//   kovsvcd --foreground  runs it in the foreground and prints "ready" once
//                         it takes requests.
//   kovsvcd status [NAME] prints "NAME STATE PID" for each service (or one);
//                         exit 1 when NAME is not installed.
//   kovsvcd start NAME    starts a service and waits until it runs.
//   kovsvcd stop NAME     stops a service and waits until it has stopped.
//
// A supervisor that starts while the services of one that died still run
// takes them over. On a machine whose profile chooses systemd, "kovsvcd"
// asks systemd to start the automatic services and ends; the three commands
// go to whichever manager the profile chooses.
#include "foundation/error_log.h"
#include "platform/clock.h"
#include "platform/event_log.h"
#include "platform/machine.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/service_definitions.h"
#include "platform/service_manager.h"
#include "platform/service_protocol.h"
#include "tools/kovsvcd/supervisor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <unistd.h>

using namespace kov::platform;

namespace {

constexpr uint32_t kServiceManagerFailedEvent = 7000;

int start_automatic_through_systemd()
{
    auto services = recorded_services();
    if (!services.ok()) {
        std::fprintf(stderr, "kovsvcd: %s\n", services.error().message.c_str());
        return 1;
    }
    int failures = 0;
    for (const auto& service : *services) {
        if (service.start_type != ServiceStartType::Automatic)
            continue;
        auto started = service_manager().start(service.name);
        if (!started.ok() && started.error().code != ErrorCode::AlreadyExists) {
            std::fprintf(stderr, "kovsvcd: %s: %s\n", service.name.c_str(), started.error().message.c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

// Asks a supervisor that runs already to start the automatic services.
bool poke_running_supervisor()
{
    auto socket = service_protocol::connect_to_supervisor();
    if (!socket.ok())
        return false;
    auto reply = service_protocol::exchange(socket->get(),
        service_protocol::make_request(service_protocol::RequestKind::StartAutomatic), service_protocol::kReplyBound);
    if (!reply.ok())
        return false;
    std::printf("kovsvcd: the service manager runs already; it starts the automatic services\n");
    return true;
}

int run_in_foreground()
{
    kov::supervisor::Supervisor supervisor;
    auto opened = supervisor.open();
    if (!opened.ok()) {
        std::fprintf(stderr, "kovsvcd: %s\n", opened.error().message.c_str());
        return 1;
    }
    return supervisor.run([] {
        std::printf("ready\n");
        std::fflush(stdout);
    });
}

void to_null(int fd, int flags)
{
    int null_fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
    }
}

int run_in_background()
{
    int ready_pipe[2];
    if (::pipe2(ready_pipe, O_CLOEXEC) != 0) {
        std::perror("kovsvcd: pipe");
        return 1;
    }
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("kovsvcd: fork");
        return 1;
    }
    if (pid == 0) {
        ::close(ready_pipe[0]);
        ::setsid();
        [[maybe_unused]] int at_root = ::chdir("/"); // holds no folder of whoever started it
        to_null(STDIN_FILENO, O_RDONLY);
        to_null(STDOUT_FILENO, O_WRONLY);
        kov::supervisor::Supervisor supervisor;
        auto opened = supervisor.open();
        if (!opened.ok()) {
            std::fprintf(stderr, "kovsvcd: %s\n", opened.error().message.c_str());
            ::_exit(1);
        }
        to_null(STDERR_FILENO, O_WRONLY);
        int status = supervisor.run([&] {
            char ready = 'r';
            [[maybe_unused]] auto n = ::write(ready_pipe[1], &ready, 1);
            ::close(ready_pipe[1]);
        });
        close_registry(); // a clean stop
        ::_exit(status);
    }
    ::close(ready_pipe[1]);
    char ready = 0;
    ssize_t n;
    do
        n = ::read(ready_pipe[0], &ready, 1);
    while (n < 0 && errno == EINTR);
    ::close(ready_pipe[0]);
    if (n != 1)
        return 1;
    std::printf("kovsvcd: the service manager runs (pid %d)\n", int(pid));
    return 0;
}

const char* state_name(ServiceState state)
{
    switch (state) {
    case ServiceState::Stopped: return "stopped";
    case ServiceState::StartPending: return "starting";
    case ServiceState::StopPending: return "stopping";
    case ServiceState::Running: return "running";
    default: return "other";
    }
}

int print_status(const std::vector<std::string>& names)
{
    std::vector<std::string> shown = names;
    if (shown.empty()) {
        auto services = recorded_services();
        if (!services.ok()) {
            std::fprintf(stderr, "kovsvcd: %s\n", services.error().message.c_str());
            return 1;
        }
        for (const auto& service : *services)
            shown.push_back(service.name);
    }
    int result = 0;
    for (const auto& name : shown) {
        auto status = service_manager().query_status(name);
        // A listed service may be removed meanwhile (the engine removes the
        // web server's when it stops it): only a named one must exist.
        if (!status.ok() && names.empty() && status.error().code == ErrorCode::NotFound)
            continue;
        if (!status.ok()) {
            std::fprintf(stderr, "kovsvcd: %s: %s\n", name.c_str(), status.error().message.c_str());
            result = 1;
            continue;
        }
        std::printf("%s %s %d\n", name.c_str(), state_name(status->state), int(status->pid));
    }
    return result;
}

// Waits, bounded, until the service is in `state`.
bool reaches(const std::string& name, ServiceState state)
{
    constexpr Millis kBound { 120000 };
    auto give_up = current_clock().steady_now() + system_time_during(kBound);
    for (;;) {
        auto status = service_manager().query_status(name);
        if (status.ok() && status->state == state)
            return true;
        if (current_clock().steady_now() >= give_up)
            return false;
        sleep_for(Millis(50));
    }
}

// Starts the service and waits, bounded, until it runs; a stopped one that is
// still on its way out is started as soon as it has gone.
int start_one(const std::string& name)
{
    constexpr Millis kBound { 120000 };
    auto give_up = current_clock().steady_now() + system_time_during(kBound);
    for (;;) {
        auto status = service_manager().query_status(name);
        if (status.ok() && status->state == ServiceState::Running)
            return 0;
        if (status.ok() && status->state == ServiceState::Stopped) {
            auto started = service_manager().start(name);
            if (!started.ok() && started.error().code != ErrorCode::AlreadyExists) {
                std::fprintf(stderr, "kovsvcd: %s: %s\n", name.c_str(), started.error().message.c_str());
                return 1;
            }
        }
        if (current_clock().steady_now() >= give_up) {
            std::fprintf(stderr, "kovsvcd: %s did not reach running; see the event log\n", name.c_str());
            return 1;
        }
        sleep_for(Millis(50));
    }
}

int stop_one(const std::string& name)
{
    auto stopped = service_manager().stop(name);
    if (!stopped.ok()) {
        std::fprintf(stderr, "kovsvcd: %s: %s\n", name.c_str(), stopped.error().message.c_str());
        return 1;
    }
    if (!reaches(name, ServiceState::Stopped)) {
        std::fprintf(stderr, "kovsvcd: %s did not stop\n", name.c_str());
        return 1;
    }
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: kovsvcd [--foreground] | status [NAME] | start NAME | stop NAME\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    bool foreground = false;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && arguments[0] == "status")
        return arguments.size() <= 2 ? print_status({ arguments.begin() + 1, arguments.end() }) : usage();
    if (arguments.size() == 2 && arguments[0] == "start")
        return start_one(arguments[1]);
    if (arguments.size() == 2 && arguments[0] == "stop")
        return stop_one(arguments[1]);
    for (const auto& argument : arguments) {
        if (argument == "--foreground")
            foreground = true;
        else
            return usage();
    }
    for (const auto& warning : profile().warnings)
        std::fprintf(stderr, "kovsvcd: profile: %s\n", warning.c_str());

    if (profile().service_backend == ServiceBackend::Systemd)
        return start_automatic_through_systemd();
    if (::geteuid() != 0) {
        std::fprintf(stderr, "kovsvcd: the service manager runs as root\n");
        return 1;
    }
    if (poke_running_supervisor())
        return 0;
    // The services are defined in the machine's settings: a supervisor that
    // cannot read them ends with a clear error instead of starting nothing.
    kov::send_registry_reports_to_error_log();
    if (auto opened = open_machine_registry(); !opened) {
        std::string text = "cannot read the services from the machine's settings: " + opened.error().message;
        std::fprintf(stderr, "kovsvcd: %s\n", text.c_str());
        kov::write_error_log(machine().install_root, "kovsvcd: " + text);
        (void)report_event("kovsvcd", kServiceManagerFailedEvent, text, EventType::Error);
        return 1;
    }
    int status = foreground ? run_in_foreground() : run_in_background();
    close_registry(); // a clean stop
    return status;
}
