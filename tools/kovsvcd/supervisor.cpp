/*
 * Drives one poll loop over signals, new connections, client packets and the descriptors of taken
 * over processes, and passes what it learns to the service table, which does the starting and
 * stopping. open() must succeed before run(), since the loop polls the descriptors made there. A
 * connection begins as a client whose requests are answered; once the table accepts its attach it
 * becomes a service's reporting line, on which nothing but reports counts. Ending and rebooting
 * work alike: a signal or request sets a flag and has the table stop everything, and the loop
 * finishes the job when no process is left.
 */
#include "tools/kovsvcd/supervisor.h"

#include "platform/event_log.h"
#include "platform/machine.h"
#include "platform/runtime_folder.h"
#include "platform/service_backends.h"
#include "platform/service_definitions.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kov::supervisor {

using namespace kov::platform;
using namespace kov::platform::service_protocol;

namespace {

// Connections held open at once; other users get a smaller share, so that
// they can never keep the services themselves from attaching.
constexpr size_t kMostConnections = 1024;
// With the limit above, 1024 - 256 = 768 places stay out of reach of connections that are not
// root's.
constexpr size_t kMostUserConnections = 256;
constexpr uint32_t kRebootEvent = 1074;

Status send_control(int fd, uint32_t control)
{
    ControlMessage message;
    message.control = control;
    return send_packet(fd, &message, sizeof message);
}

// Attach is not listed: the table decides it by the peer's process id, so a service that runs
// under another account can attach too.
bool needs_root(RequestKind kind)
{
    return kind == RequestKind::Start || kind == RequestKind::Control || kind == RequestKind::StartAutomatic
        || kind == RequestKind::Reboot;
}

// Attach carries no name to check; the table finds the service from the process id and the reply
// tells the name.
bool names_a_service(RequestKind kind)
{
    return kind == RequestKind::Start || kind == RequestKind::Control || kind == RequestKind::QueryStatus;
}

Reply reply_of(const Result<ServiceStatus>& status)
{
    return status.ok() ? make_reply(*status) : make_reply(status.error());
}

} // namespace

Supervisor::Supervisor()
    : m_table(send_control)
{
}

Status Supervisor::open()
{
    if (::geteuid() != 0)
        return make_error(ErrorCode::AccessDenied, "the service manager runs as root");
    const auto& runtime = machine().runtime_dir;
    if (::mkdir(runtime.c_str(), 0755) != 0 && errno != EEXIST)
        return Error::from_errno("mkdir " + runtime);
    auto folder = open_runtime_folder(services_folder(), FolderSharing::RootOnly, FolderCreation::IfMissing);
    if (!folder.ok())
        return folder.error();

    // The member keeps the lock for the supervisor's life. A flock belongs to the open file
    // description, so without O_CLOEXEC a started service would inherit it and hold it after the
    // supervisor had died.
    m_lock.reset(::openat(folder->get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!m_lock.valid())
        return Error::from_errno("open the service manager's lock");
    if (::flock(m_lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return make_error(ErrorCode::Busy, "another service manager runs on this machine");
        return Error::from_errno("lock the service manager's lock");
    }

    // Holding the lock, any socket left here is a dead supervisor's.
    ::unlinkat(folder->get(), kSocketName, 0);
    m_listener.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!m_listener.valid())
        return Error::from_errno("socket");
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string path = path_in_folder(folder->get(), kSocketName);
    // The terminating zero must fit as well: with the 108 bytes of Linux, a path of 107 characters
    // passes and one of 108 is refused.
    if (path.size() >= sizeof address.sun_path)
        return make_error(ErrorCode::InvalidArgument, "socket path too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Error::from_errno("bind the service manager's socket");
    // Anyone may ask for a status; everything else is checked per request.
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(m_listener.get(), 64) != 0)
        return Error::from_errno("listen on the service manager's socket");

    // A signalfd delivers only what is blocked. Left unblocked, SIGTERM would end the process by
    // its default action before any service had been stopped.
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : { SIGCHLD, SIGTERM, SIGINT, SIGHUP })
        sigaddset(&signals, sig);
    if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0)
        return Error::from_errno("sigprocmask");
    ::signal(SIGPIPE, SIG_IGN);
    m_signals.reset(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!m_signals.valid())
        return Error::from_errno("signalfd");
    return {};
}

int Supervisor::run(const std::function<void()>& ready)
{
    // Adoption comes first, so that a service still running from an earlier supervisor is known to
    // the table and not started a second time.
    m_table.adopt_running();
    m_table.start_automatic();
    ready();
    for (;;) {
        // Tested before the reboot flag: when a signal arrives during a reboot, the loop ends here
        // and the services are not started again.
        if (m_ending && !m_table.has_processes())
            break;
        if (m_rebooting && !m_table.has_processes()) {
            m_rebooting = false;
            // stop_all() made the table refuse every start, so resume() has to precede the
            // automatic start.
            m_table.resume();
            m_table.start_automatic();
        }

        std::vector<pollfd> items;
        items.push_back({ m_signals.get(), POLLIN, 0 });
        // poll skips a negative descriptor and reports no events for it. While ending, the entry
        // therefore stays as a placeholder, and connections still begin at index 2.
        items.push_back({ m_ending ? -1 : m_listener.get(), POLLIN, 0 });
        for (const auto& [fd, connection] : m_connections)
            items.push_back({ fd, POLLIN, 0 });
        size_t first_watch = items.size();
        // This copy is used again after the poll, so its indexes still match the items even if
        // serving a request has changed the table meanwhile.
        auto watched = m_table.watched_processes();
        for (const auto& [fd, pid] : watched)
            items.push_back({ fd, POLLIN, 0 });
        int ready_count = ::poll(items.data(), items.size(), poll_timeout_ms());
        if (ready_count < 0 && errno != EINTR) {
            std::perror("kovsvcd: poll");
            return 1;
        }
        // An interrupted poll gives -1, skips the items, whose events mean nothing then, and still
        // reaches run_due().
        if (ready_count > 0) {
            if (items[0].revents)
                take_signals();
            if (items[1].revents)
                accept_connections();
            for (size_t i = 2; i < first_watch; ++i) {
                if (items[i].revents)
                    serve(items[i].fd);
            }
            // Item i belongs to watched[i - first_watch]: with three connections first_watch is 5,
            // so item 6 is watched[1].
            for (size_t i = first_watch; i < items.size(); ++i) {
                if (items[i].revents)
                    m_table.process_ended(watched[i - first_watch].second, std::nullopt);
            }
        }
        m_table.run_due();
    }
    return 0;
}

// Gives poll its timeout: -1 waits without limit when the table has no deadline, and 0 returns at
// once when one has passed. Otherwise the time left is converted from the clock's time to real
// time.
int Supervisor::poll_timeout_ms() const
{
    auto next = m_table.next_deadline();
    if (!next)
        return -1;
    auto left = std::chrono::duration_cast<Millis>(*next - current_clock().steady_now());
    if (left.count() <= 0)
        return 0;
    auto real = std::chrono::duration_cast<std::chrono::milliseconds>(current_clock().real_timeout(left));
    // The cast drops fractions, which could end the wait just before the deadline with nothing due
    // yet, so 250 becomes 251. A wait too long for poll's int is cut to INT_MAX, and the loop then
    // waits again.
    return int(std::min<long long>(real.count() + 1, INT_MAX));
}

// Reads until the non-blocking descriptor is empty. Whatever is not SIGCHLD, SIGHUP included,
// begins the ending.
void Supervisor::take_signals()
{
    signalfd_siginfo info {};
    while (::read(m_signals.get(), &info, sizeof info) == ssize_t(sizeof info)) {
        if (info.ssi_signo == SIGCHLD) {
            reap_children();
        } else if (!m_ending) {
            std::fprintf(stderr, "kovsvcd: stopping every service, then ending\n");
            // A further signal finds the flag set and sends no second round of stops. run() leaves
            // once the last process has gone.
            m_ending = true;
            m_table.stop_all();
        }
    }
    // Signals merge: reap whatever ended, whichever signal woke us.
    reap_children();
}

void Supervisor::reap_children()
{
    for (;;) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        // 0 means that children remain but none has ended; -1 also covers having no children at
        // all.
        if (pid <= 0)
            return;
        m_table.process_ended(pid, status);
    }
}

void Supervisor::accept_connections()
{
    for (;;) {
        UniqueFd socket(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!socket.valid())
            return;
        // The kernel recorded these credentials when the peer connected; the client does not send
        // them. The root check uses the uid and attaching uses the pid.
        ucred peer {};
        socklen_t length = sizeof peer;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
            continue;
        if (m_connections.size() >= kMostConnections
            || (peer.uid != 0 && user_connections() >= kMostUserConnections))
            continue; // closed at once
        // Taken before the move, since the socket gives up its descriptor to the map entry below.
        int fd = socket.get();
        m_connections[fd] = Connection { std::move(socket), peer.pid, peer.uid, false };
    }
}

size_t Supervisor::user_connections() const
{
    size_t count = 0;
    for (const auto& [fd, connection] : m_connections)
        count += connection.uid != 0 ? 1 : 0;
    return count;
}

// Answers packets until none is waiting. Busy from the receive means just that and keeps the
// connection; any other error closes it.
void Supervisor::serve(int fd)
{
    for (;;) {
        auto found = m_connections.find(fd);
        if (found == m_connections.end())
            return;
        Request request;
        auto received = receive_packet(fd, &request, sizeof request);
        if (!received.ok()) {
            if (received.error().code != ErrorCode::Busy)
                drop(fd); // gone, or speaking another protocol
            return;
        }
        auto reply = answer(fd, found->second, request);
        // An attached service gets no reply, so nothing is sent to it. A failed send drops the
        // connection, as no reply is kept for later.
        if (reply && !send_packet(fd, &*reply, sizeof *reply).ok()) {
            drop(fd);
            return;
        }
    }
}

void Supervisor::drop(int fd)
{
    auto found = m_connections.find(fd);
    if (found == m_connections.end())
        return;
    // The table must forget the descriptor before erasing closes it: the next accept can get the
    // same number, which would then pass for the old service.
    if (found->second.attached)
        m_table.detach(fd);
    m_connections.erase(found);
}

std::optional<Reply> Supervisor::answer(int fd, Connection& connection, const Request& request)
{
    auto kind = RequestKind(request.kind);
    // On an attached connection anything other than a report is ignored without an answer, so a
    // service cannot start or control others over it.
    if (connection.attached) {
        if (kind == RequestKind::Report)
            m_table.report(fd, ServiceState(request.state), request.exit_code, request.check_point,
                Millis(request.wait_hint_ms));
        return std::nullopt;
    }
    if (needs_root(kind) && connection.uid != 0)
        return make_reply(make_error(ErrorCode::AccessDenied, "only root changes what the services do"));
    std::string name = name_of(request);
    if (names_a_service(kind) && !is_valid_service_name(name))
        return make_reply(make_error(ErrorCode::NotFound, "no service \"" + name + "\""));

    switch (kind) {
    case RequestKind::Start:
        return reply_of(m_table.start(name));
    case RequestKind::Control:
        return reply_of(m_table.control(name, request.control));
    case RequestKind::QueryStatus:
        // These names are answered without the table, but for queries only; a start or control of
        // the same name still goes to the table.
        if (auto always = always_running_status(name))
            return make_reply(*always);
        return reply_of(m_table.status(name));
    case RequestKind::StartAutomatic:
        // While services are being stopped the request is answered but does nothing. After a
        // reboot's stop, run() makes the automatic start itself.
        if (!m_ending && !m_rebooting)
            m_table.start_automatic();
        return make_reply(ServiceStatus {});
    case RequestKind::Attach: {
        auto service = m_table.attach(connection.pid, fd);
        if (!service.ok())
            return make_reply(service.error());
        // Set only after the table has accepted the process. From the next packet on, answer()
        // takes the reporting branch.
        connection.attached = true;
        ServiceStatus status;
        status.state = ServiceState::StartPending;
        status.pid = connection.pid;
        return make_reply(status, *service);
    }
    case RequestKind::Reboot:
        (void)report_event("kovsvcd", kRebootEvent, "Restart of the machine requested: every service is stopped and "
            "the automatic ones are started again.");
        // An ending supervisor does not turn back into a reboot. Otherwise the reply goes out at
        // once, and run() starts the services again when all processes are gone.
        if (!m_ending) {
            m_rebooting = true;
            m_table.stop_all();
        }
        return make_reply(ServiceStatus {});
    // A report counts only on an attached connection; from any other it is answered like an
    // unknown request.
    case RequestKind::Report:
        break;
    }
    return make_reply(make_error(ErrorCode::InvalidArgument, "an unknown request"));
}

} // namespace kov::supervisor
