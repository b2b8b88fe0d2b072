// The service side of the service manager: what a service program calls to
// run as a service. run_service() first learns whether the service manager
// started this process; a program started by hand is told so and runs as a
// plain process. Under the built-in supervisor the proof is the supervisor
// itself: over its root-owned socket it confirms that this very process (by
// the kernel's peer credentials) is one it started. Under systemd it is the
// process's cgroup, the unit's in the system slice. Nothing in the
// environment counts.
//
// As under Windows, the service's main function runs on a thread of its own
// while the thread that called run_service() delivers the controls to the
// handler the main function registered. A stop also arrives when systemd or
// the supervisor sends SIGTERM. When the supervisor goes away the service
// runs on and attaches to the next supervisor, which takes it over.
#pragma once

#include "platform/clock.h"
#include "platform/result.h"
#include "platform/service_manager.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kov::platform {

// Called on the dispatcher's thread with each control code.
using ServiceControlHandler = std::function<void(uint32_t control)>;

// What the service's main function works with. Thread-safe.
class ServiceContext {
public:
    virtual ~ServiceContext() = default;

    // The service's name as the manager knows it.
    virtual const std::string& name() const = 0;
    // Registers the control handler. Controls that came before it wait for
    // it; once the service has reported itself stopped, or its main function
    // has returned, the handler is called no more.
    virtual Status set_control_handler(ServiceControlHandler) = 0;
    // Tells the manager the service's state: start pending, running, stop
    // pending, stopped (with its exit code). Reporting stopped first waits
    // for a handler call in progress, so it must not be made while holding
    // what the handler waits for.
    virtual Status report_status(ServiceState, uint32_t exit_code = 0, uint32_t check_point = 0,
        Millis wait_hint = Millis(0))
        = 0;
};

// Runs this process as the service `name` when the service manager started
// it: `service_main` runs on a new thread, controls are delivered on the
// calling one, and the call returns when `service_main` has returned (having
// reported the service stopped, or reported so for it). NotFound when the
// manager did not start this process: the program then runs as a plain one.
Status run_service(const std::string& name, const std::function<void(ServiceContext&)>& service_main);

} // namespace kov::platform
