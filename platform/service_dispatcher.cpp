/*
 * Attaches this process to the manager that started it, then splits the work over two threads: the
 * service's main function runs on a new one, while the calling thread polls for controls and
 * passes them to the registered handler. Controls from the supervisor's socket and stops from
 * SIGTERM, which come through a pipe, join one queue in Dispatch and wait there until a handler
 * exists. State reports go the other way, from Dispatch through a ManagerChannel to the supervisor
 * or systemd. At the end the order matters: handler calls are shut off before the polling loop is
 * told to finish.
 */
#include "platform/service_dispatcher.h"

#include "platform/profile.h"
#include "platform/service_protocol.h"
#include "platform/systemd_units.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kov::platform {

namespace {

using namespace service_protocol;

// Both attach functions turn their failures into this one NotFound, so a caller has a single code
// to test before it goes on as a plain process.
Error not_started_by_manager()
{
    return make_error(ErrorCode::NotFound, "this process was not started by the service manager");
}

// How the service talks to the manager that started it.
class ManagerChannel {
public:
    virtual ~ManagerChannel() = default;
    // Readable when a control arrives; -1 when controls come only as signals.
    virtual int control_fd() const = 0;
    // The next control; NotFound once the manager has gone, Busy when none is there.
    virtual Result<uint32_t> receive_control() = 0;
    virtual Status report(ServiceState, uint32_t exit_code, uint32_t check_point, Millis wait_hint) = 0;
    // After the manager went away: tries once to reach its successor. False
    // while there is none, and always for a manager that cannot come back.
    virtual bool reconnect() { return false; }
};

// The built-in supervisor, over the connection on which it confirmed us.
class SupervisorChannel final : public ManagerChannel {
public:
    SupervisorChannel(UniqueFd socket, std::string name)
        : m_socket(std::move(socket))
        , m_name(std::move(name))
    {
    }

    int control_fd() const override { return m_socket.get(); }

    Result<uint32_t> receive_control() override
    {
        ControlMessage message;
        auto received = receive_packet(m_socket.get(), &message, sizeof message);
        if (!received.ok())
            return received.error();
        return message.control;
    }

    Status report(ServiceState state, uint32_t exit_code, uint32_t check_point, Millis wait_hint) override
    {
        auto request = make_request(RequestKind::Report);
        request.state = uint32_t(state);
        request.exit_code = exit_code;
        request.check_point = check_point;
        // The wire field has 32 bits, so the hint saturates: -5 ms is sent as 0, and 4294967296 ms
        // as 4294967295 where a bare cast would wrap to 0.
        request.wait_hint_ms = uint32_t(std::clamp<int64_t>(wait_hint.count(), 0, UINT32_MAX));
        // The service's thread may report while the dispatcher's thread replaces the socket in
        // reconnect(); the lock keeps a send off a descriptor that is being swapped.
        std::lock_guard guard(m_send_lock);
        // Stored before sending, so a report that fails because the supervisor has died is still
        // there for reconnect() to replay.
        m_last_report = request;
        return send(request);
    }

    // A new supervisor takes over the services of one that died: it knows
    // this process by its record, and hears the state it last reported.
    bool reconnect() override
    {
        auto socket = connect_to_supervisor();
        if (!socket.ok())
            return false;
        // The handshake runs on a local socket; m_socket is replaced only once the supervisor has
        // accepted, and a refused try leaves the channel as it was.
        auto reply = exchange(socket->get(), make_request(RequestKind::Attach, m_name), kReplyBound);
        if (!reply.ok() || reply->error != 0)
            return false;
        std::lock_guard guard(m_send_lock);
        m_socket = std::move(*socket);
        // Replayed under the same lock as the swap, so a newer report cannot go out first and then
        // be overridden by this older one.
        if (m_last_report)
            (void)send(*m_last_report);
        return true;
    }

private:
    // Call with m_send_lock held. Busy is retried, waiting up to 100 ms at a time for room, until
    // the bound has passed; any other error returns at once. At least one attempt is made.
    Status send(const Request& request)
    {
        auto end = std::chrono::steady_clock::now() + kReplyBound; // real time, as every reply bound
        for (;;) {
            auto sent = send_packet(m_socket.get(), &request, sizeof request);
            if (sent.ok() || sent.error().code != ErrorCode::Busy || std::chrono::steady_clock::now() >= end)
                return sent;
            pollfd item { m_socket.get(), POLLOUT, 0 };
            ::poll(&item, 1, 100);
        }
    }

    UniqueFd m_socket;
    std::string m_name;
    std::mutex m_send_lock;
    std::optional<Request> m_last_report;
};

// systemd: controls come as SIGTERM; the state goes to its notification socket.
class SystemdChannel final : public ManagerChannel {
public:
    // poll() skips a negative descriptor, so the dispatch loop never gets to receive_control() on
    // this channel.
    int control_fd() const override { return -1; }
    Result<uint32_t> receive_control() override { return make_error(ErrorCode::Busy, "no control channel"); }

    Status report(ServiceState state, uint32_t exit_code, uint32_t, Millis) override
    {
        std::string message;
        switch (state) {
        case ServiceState::StartPending: message = "STATUS=start pending"; break;
        case ServiceState::Running: message = "READY=1\nSTATUS=running"; break;
        case ServiceState::StopPending: message = "STOPPING=1\nSTATUS=stop pending"; break;
        case ServiceState::Stopped: message = "STOPPING=1\nSTATUS=stopped, exit code " + std::to_string(exit_code); break;
        }
        return notify(message);
    }

private:
    static Status notify(const std::string& message)
    {
        const char* target = std::getenv("NOTIFY_SOCKET");
        if (!target || !*target)
            return {}; // systemd did not ask to be told
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        size_t length = std::strlen(target);
        // A path that fills sun_path is refused, so the zeroed address leaves at least one NUL
        // after the longest path accepted.
        if (length >= sizeof address.sun_path || (target[0] != '/' && target[0] != '@'))
            return make_error(ErrorCode::InvalidArgument, "NOTIFY_SOCKET is no socket address");
        std::memcpy(address.sun_path, target, length);
        if (target[0] == '@')
            address.sun_path[0] = '\0'; // an abstract address
        UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!socket.valid())
            return Error::from_errno("socket");
        // The size counts only the bytes given, since in an abstract address trailing zeros would
        // be part of the name. For "@abc" that is the offset of sun_path plus 4: one NUL and
        // "abc".
        socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + length);
        if (::sendto(socket.get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), size)
            < 0)
            return Error::from_errno("notify systemd");
        return {};
    }
};

struct Attached {
    std::string name;
    std::unique_ptr<ManagerChannel> channel;
};

Result<Attached> attach_to_supervisor(const std::string& name)
{
    auto socket = connect_to_supervisor();
    if (!socket.ok())
        return not_started_by_manager();
    auto reply = exchange(socket->get(), make_request(RequestKind::Attach, name), kReplyBound);
    if (!reply.ok() || reply->error != 0)
        return not_started_by_manager();
    // Two spellings are kept: the service sees the name the supervisor answered with, while the
    // channel keeps the requested one to attach again.
    return Attached { text_of(*reply), std::make_unique<SupervisorChannel>(std::move(*socket), name) };
}

// The name comes from the process's cgroup alone; the name passed to run_service() plays no part
// here.
Result<Attached> attach_to_systemd()
{
    UniqueFd fd(::open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC));
    std::string text;
    char buffer[4096];
    ssize_t n;
    while (fd.valid() && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    auto service = service_of_cgroup(text);
    if (!service)
        return not_started_by_manager();
    return Attached { *service, std::make_unique<SystemdChannel>() };
}

// SIGTERM while a service runs: a stop, passed on through a pipe.
std::atomic<int> g_stop_signal_fd { -1 };
// One dispatcher per process, because the SIGTERM handler and g_stop_signal_fd exist only once.
std::atomic<bool> g_dispatching { false };

// Does only what is allowed in a signal handler: an atomic load and a write(). The pipe does not
// block, so when it is full the byte is dropped, and those already in it still wake the loop.
// errno is restored for the code that was interrupted.
void on_stop_signal(int)
{
    int saved = errno;
    int fd = g_stop_signal_fd.load();
    if (fd >= 0) {
        char byte = 1;
        [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// Shared by the service's thread and the dispatcher's. m_lock guards the handler, the queue and
// the two flags; the handler itself runs without it.
class Dispatch final : public ServiceContext {
public:
    Dispatch(Attached attached, UniqueFd wake)
        : m_name(std::move(attached.name))
        , m_channel(std::move(attached.channel))
        , m_wake(std::move(wake))
    {
    }

    const std::string& name() const override { return m_name; }

    Status set_control_handler(ServiceControlHandler handler) override
    {
        {
            std::lock_guard guard(m_lock);
            m_handler = std::move(handler);
        }
        // Controls may already be queued; waking the loop makes it flush them to the new handler
        // instead of leaving them until the next event.
        wake();
        return {};
    }

    Status report_status(ServiceState state, uint32_t exit_code, uint32_t check_point, Millis wait_hint) override
    {
        if (state == ServiceState::Stopped) {
            m_reported_stopped = true;
            finish();
        }
        return m_channel->report(state, exit_code, check_point, wait_hint);
    }

    // From now on the handler is never called: a stopped service, or one
    // whose main function has returned, may have taken it apart. A call in
    // progress on the dispatcher's thread is waited for first.
    void finish()
    {
        std::unique_lock guard(m_lock);
        m_finished = true;
        m_pending.clear();
        // A handler that reports Stopped itself arrives here on the dispatcher's thread; waiting
        // for its own call to end would deadlock.
        if (std::this_thread::get_id() != m_dispatcher_thread)
            m_idle.wait(guard, [&] { return !m_in_handler; });
    }

    ManagerChannel& channel() { return *m_channel; }
    int wake_fd() const { return m_wake.get(); }
    bool reported_stopped() const { return m_reported_stopped; }

    void wake()
    {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(m_wake.get(), &one, sizeof one);
    }

    void deliver(uint32_t control)
    {
        {
            std::lock_guard guard(m_lock);
            m_pending.push_back(control);
        }
        flush();
    }

    // Hands the waiting controls to the handler, once there is one.
    void flush()
    {
        for (;;) {
            ServiceControlHandler handler;
            uint32_t control = 0;
            {
                std::lock_guard guard(m_lock);
                if (m_finished || !m_handler || m_pending.empty())
                    return;
                // Copied so that the call needs no lock: the handler may report a status or
                // register another handler, and both paths can take m_lock.
                handler = m_handler;
                control = m_pending.front();
                m_pending.pop_front();
                // Set under the same lock as the m_finished check, so finish() either prevents
                // this call or sees it and waits.
                m_in_handler = true;
            }
            handler(control);
            {
                std::lock_guard guard(m_lock);
                m_in_handler = false;
            }
            m_idle.notify_all();
        }
    }

private:
    std::string m_name;
    std::unique_ptr<ManagerChannel> m_channel;
    UniqueFd m_wake;
    std::mutex m_lock;
    ServiceControlHandler m_handler;
    std::deque<uint32_t> m_pending;
    std::condition_variable m_idle;
    // Taken at construction, so a Dispatch must be built on the thread that will run
    // dispatch_until_done().
    std::thread::id m_dispatcher_thread { std::this_thread::get_id() };
    bool m_in_handler { false };
    bool m_finished { false };
    std::atomic<bool> m_reported_stopped { false };
};

// Needs a non-blocking descriptor, as the loop ends when a read finds nothing. Any number of
// wake-ups or signals collapse into one.
void drain(int fd)
{
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) { }
}

// Delivers controls until the service's main function has returned.
void dispatch_until_done(Dispatch& dispatch, int stop_signal_fd, const std::atomic<bool>& done)
{
    constexpr uint32_t kStop = control_code(ServiceControl::Stop);
    // How often a service whose supervisor died looks for the next one.
    constexpr int kReconnectPollMs = 200;
    bool manager_gone = false;
    while (!done) {
        // Rebuilt each round, because reconnect() changes the channel's descriptor. While the
        // manager is gone the slot is -1; a closed socket would stay readable and make the loop
        // spin.
        pollfd items[3] = {
            { dispatch.wake_fd(), POLLIN, 0 },
            { stop_signal_fd, POLLIN, 0 },
            { manager_gone ? -1 : dispatch.channel().control_fd(), POLLIN, 0 },
        };
        int ready = ::poll(items, 3, manager_gone ? kReconnectPollMs : -1);
        if (ready < 0) {
            // SA_RESTART does not cover poll(). After a SIGTERM the pipe already holds its byte,
            // so the next round picks the stop up.
            if (errno == EINTR)
                continue;
            break;
        }
        // Reconnecting is tried only when a full interval passes with no event, so pending
        // wake-ups and stops are handled first.
        if (manager_gone && ready == 0) {
            manager_gone = !dispatch.channel().reconnect();
            continue;
        }
        if (items[0].revents) {
            drain(dispatch.wake_fd());
            dispatch.flush();
        }
        if (items[1].revents) {
            drain(stop_signal_fd);
            dispatch.deliver(kStop);
        }
        if (items[2].revents) {
            // Takes all waiting controls in order until the channel answers Busy or NotFound.
            for (;;) {
                auto control = dispatch.channel().receive_control();
                if (control.ok()) {
                    dispatch.deliver(*control);
                    continue;
                }
                if (control.error().code == ErrorCode::NotFound) {
                    // The manager went away. The service goes on; the next
                    // supervisor takes it over. Without one it still stops on
                    // SIGTERM.
                    manager_gone = true;
                }
                break;
            }
        }
    }
}

} // namespace

Status run_service(const std::string& name, const std::function<void(ServiceContext&)>& service_main)
{
    if (g_dispatching.exchange(true))
        return make_error(ErrorCode::AlreadyExists, "this process already runs as a service");
    // Declared after the check, so a refused second call does not clear the flag of the dispatcher
    // that is running.
    struct Release {
        ~Release() { g_dispatching = false; }
    } release;

    auto attached = profile().service_backend == ServiceBackend::Systemd ? attach_to_systemd() : attach_to_supervisor(name);
    if (!attached.ok())
        return attached.error();

    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    int pipe_fds[2];
    if (!wake.valid() || ::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return Error::from_errno("service dispatcher");
    UniqueFd signal_read(pipe_fds[0]), signal_write(pipe_fds[1]);

    // Published before the handler is installed, so the first SIGTERM caught already finds the
    // pipe.
    g_stop_signal_fd = signal_write.get();
    struct sigaction action {}, previous {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, &previous);

    Dispatch dispatch(std::move(*attached), std::move(wake));
    std::atomic<bool> done { false };
    std::thread service_thread([&] {
        service_main(dispatch);
        dispatch.finish();
        // done must be set before the wake-up. The other way round, the loop could consume the
        // wake-up, still read false, and then block in poll() with nothing left to rouse it.
        done = true;
        dispatch.wake();
    });
    dispatch_until_done(dispatch, signal_read.get(), done);
    service_thread.join();
    // A main function that returned without reporting Stopped counts as a normal stop with exit
    // code 0.
    if (!dispatch.reported_stopped())
        (void)dispatch.report_status(ServiceState::Stopped, 0, 0, Millis(0));

    ::sigaction(SIGTERM, &previous, nullptr);
    // Cleared after the old SIGTERM action is back and before the pipe closes on return, so no
    // stale descriptor number stays behind.
    g_stop_signal_fd = -1;
    return {};
}

} // namespace kov::platform
