// The supervisor's running services: which process runs which service, what
// state it reported, and what happens next (a restart after a failure, the
// escalation of a stop that is not obeyed). Definitions come from the
// registry each time they matter, so a removed or changed service is seen at
// once. Single-threaded: the supervisor's loop calls it.
#pragma once

#include "platform/clock.h"
#include "platform/result.h"
#include "platform/service_manager.h"
#include "platform/unique_fd.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kov::supervisor {

using platform::Millis;
using platform::Result;
using platform::ServiceState;
using platform::ServiceStatus;
using platform::SteadyTime;
using platform::Status;

// How long a service may take to obey a stop before it gets SIGTERM, and
// then before it gets SIGKILL. Real time: they end a service that hangs,
// never one that a loaded machine merely makes slow.
inline constexpr Millis kStopGrace { 30000 };
inline constexpr Millis kTerminateGrace { 10000 };

class ServiceTable {
public:
    // Sends a control code to an attached service's connection.
    using ControlSender = std::function<Status(int fd, uint32_t control)>;
    explicit ServiceTable(ControlSender);

    // Starts the service (and first what it depends on). AlreadyExists when it runs.
    Result<ServiceStatus> start(const std::string& name);
    Result<ServiceStatus> control(const std::string& name, uint32_t control);
    Result<ServiceStatus> status(const std::string& name);
    // Starts every automatic service that does not run.
    void start_automatic();

    // A connection from process `pid` claims to be a service: the name of
    // the service that process runs, when it is one of ours not yet attached.
    Result<std::string> attach(pid_t pid, int fd);
    void detach(int fd);
    void report(int fd, ServiceState state, uint32_t exit_code, uint32_t check_point, Millis wait_hint);

    // A child ended with the wait status `wait_status`; nullopt for a taken
    // over process, whose status nobody can learn.
    void process_ended(pid_t pid, std::optional<int> wait_status);

    // Takes over the services that an earlier supervisor started and that
    // still run (their records in the services folder); they are watched
    // through the descriptors of watched_processes().
    void adopt_running();
    std::vector<std::pair<int, pid_t>> watched_processes() const;

    // Sends every running service the stop control and starts nothing more
    // until resume().
    void stop_all();
    void resume();
    bool has_processes() const;

    // Restarts and stop escalations that are due now.
    void run_due();
    std::optional<SteadyTime> next_deadline() const;

private:
    struct Entry {
        std::string name; // as recorded
        pid_t pid { 0 };
        int control_fd { -1 };
        ServiceStatus status;
        bool stop_requested { false };
        bool reported_stopped { false };
        uint32_t failures { 0 };
        std::optional<SteadyTime> restart_at;
        std::optional<SteadyTime> escalate_at;
        int escalations { 0 }; // 1: SIGTERM sent, 2: SIGKILL sent
        bool reported_running { false };
        std::shared_ptr<platform::UniqueFd> watch; // pidfd of a taken over process
    };

    Result<ServiceStatus> start_with_dependencies(const std::string& name, int depth);
    Entry* find(const std::string& name);
    Entry* find_by_pid(pid_t);
    Entry* find_by_fd(int fd);
    void request_stop(Entry&);
    std::string record_path(const std::string& name) const;
    std::string output_path(const std::string& name) const;
    void write_record(const Entry&);
    void escalate(Entry&);

    ControlSender m_send_control;
    std::map<std::string, Entry> m_entries; // by upper-cased name
    bool m_stopping_all { false };
};

} // namespace kov::supervisor
