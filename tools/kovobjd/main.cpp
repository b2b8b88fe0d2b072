// kovobjd: the object broker (platform/object_broker.h), a root service.
//   kovobjd install        installs it as an automatic service
//   kovobjd                runs as the service when the service manager
//                          started it, else as a plain process
//   kovobjd --foreground   runs as a plain process and says "ready" once it
//                          listens (tests, and starts by hand)
// A plain process ends on SIGTERM or SIGINT, and with --foreground also when
// the reader of its output goes.
#include "tools/kovobjd/broker.h"

#include "platform/service_dispatcher.h"
#include "platform/service_manager.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace kov::platform;

namespace {

constexpr const char* kServiceName = "kovobjd";

int install()
{
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        std::perror("kovobjd: cannot find its own program");
        return 1;
    }
    auto& manager = service_manager();
    if (manager.open(kServiceName))
        return 0;
    ServiceConfig service;
    service.name = kServiceName;
    service.display_name = "KOVRA object broker";
    service.binary_path = std::string(path, size_t(length));
    service.start_type = ServiceStartType::Automatic;
    service.description = "Changes the objects the system grants to users on their behalf.";
    auto installed = manager.install(service);
    if (!installed) {
        std::fprintf(stderr, "kovobjd: cannot install the service: %s\n", installed.error().message.c_str());
        return 1;
    }
    return 0;
}

int run_plain(bool say_ready)
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    kov::objd::ObjectBroker broker;
    if (auto listening = broker.listen(); !listening) {
        std::fprintf(stderr, "kovobjd: %s\n", listening.error().message.c_str());
        return listening.error().code == ErrorCode::Busy ? 0 : 1;
    }
    std::thread waiter([&] {
        int signal = 0;
        ::sigwait(&stops, &signal);
        broker.stop();
    });
    std::thread reader_gone;
    if (say_ready) {
        std::printf("ready\n");
        std::fflush(stdout);
        // Started by hand or by a test: it ends with whoever reads it, so
        // that a test that dies leaves no broker behind.
        reader_gone = std::thread([&] {
            pollfd watch { STDOUT_FILENO, 0, 0 };
            while (::poll(&watch, 1, -1) < 0 && errno == EINTR) { }
            broker.stop();
        });
    }
    broker.run();
    // Wakes the waiter when the broker ended on its own.
    ::pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    if (reader_gone.joinable())
        reader_gone.detach(); // still watching a reader that lives on
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "install")
        return install();
    if (command == "--foreground")
        return run_plain(true);
    if (!command.empty()) {
        std::fprintf(stderr, "usage: kovobjd [install | --foreground]\n");
        return 2;
    }

    int exit_code = 0;
    auto status = run_service(kServiceName, [&](ServiceContext& context) {
        kov::objd::ObjectBroker broker;
        (void)context.report_status(ServiceState::StartPending);
        (void)context.set_control_handler([&](uint32_t control) {
            if (control == control_code(ServiceControl::Stop)) {
                (void)context.report_status(ServiceState::StopPending);
                broker.stop();
            }
        });
        if (auto listening = broker.listen(); !listening) {
            std::fprintf(stderr, "kovobjd: %s\n", listening.error().message.c_str());
            exit_code = 1;
            (void)context.report_status(ServiceState::Stopped, 1);
            return;
        }
        (void)context.report_status(ServiceState::Running);
        broker.run();
        (void)context.report_status(ServiceState::Stopped);
    });
    if (status)
        return exit_code;
    return run_plain(false);
}
