// The built-in service manager of one machine: listens on the services
// socket, starts, controls and restarts the services, and reaps them. One per
// machine (a lock file under runtime/services), running as root. Its loop is
// single-threaded; SIGTERM or SIGINT stop every service and then it.
#pragma once

#include "platform/result.h"
#include "platform/service_protocol.h"
#include "platform/unique_fd.h"
#include "tools/kovsvcd/service_table.h"

#include <functional>
#include <map>
#include <optional>
#include <sys/types.h>

namespace kov::supervisor {

class Supervisor {
public:
    Supervisor();

    // Takes the machine's supervisor lock and the socket. Busy when another
    // supervisor runs on this machine.
    Status open();
    // Starts the automatic services, calls `ready` once requests are taken,
    // and serves until told to end. Returns the process's exit status.
    int run(const std::function<void()>& ready);

private:
    struct Connection {
        platform::UniqueFd socket;
        pid_t pid { 0 };
        uid_t uid { 0 };
        bool attached { false };
    };

    void accept_connections();
    size_t user_connections() const;
    void serve(int fd);
    void drop(int fd);
    void reap_children();
    void take_signals();
    // The reply to a request; none for a report.
    std::optional<platform::service_protocol::Reply> answer(int fd, Connection&, const platform::service_protocol::Request&);
    int poll_timeout_ms() const;

    platform::UniqueFd m_lock;
    platform::UniqueFd m_listener;
    platform::UniqueFd m_signals;
    std::map<int, Connection> m_connections;
    ServiceTable m_table;
    bool m_ending { false };
    bool m_rebooting { false };
};

} // namespace kov::supervisor
