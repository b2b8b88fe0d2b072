// The receiving side of the window directory.
#include "platform/window_directory.h"

#include "platform/runtime_folder.h"
#include "platform/session.h"
#include "platform/unique_fd.h"
#include "platform/window_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace kov::platform {

using namespace window_protocol;

namespace {

// Connections a window keeps open at once; the oldest goes first beyond it.
constexpr size_t kMostConnections = 64;

// The windows of this process, for sends from a window's own thread.
std::mutex g_local_lock;
// The pointers do not own the windows: create() adds them and the destructor takes them out, both
// under g_local_lock.
std::vector<RegisteredWindow*> g_local_windows;

// Sends without waiting and gives up when the socket buffer is full or the peer has gone. Part of
// the data may have left by then, so after false the connection is of no further use. MSG_NOSIGNAL
// turns a closed peer into an error instead of a SIGPIPE that could end the process.
bool send_all_now(int fd, const void* data, size_t length)
{
    auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= size_t(n);
    }
    return true;
}

// Whether a live window listens on `name` in the folder.
bool socket_is_live(int folder_fd, const std::string& name)
{
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid())
        return false;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string path = path_in_folder(folder_fd, name);
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return true;
    // For a non-blocking Unix socket EAGAIN means the listener's queue is full, so somebody is
    // listening. Other errors, such as ECONNREFUSED from a socket file without a process, count as
    // not live.
    return errno == EAGAIN;
}

} // namespace

// The lock is released before the caller uses the result. The pointer stays valid because the
// window belongs to the calling thread, provided that windows are destroyed on the thread that
// created them.
RegisteredWindow* window_protocol::window_of_this_thread(uint32_t session, const std::string& title)
{
    std::lock_guard guard(g_local_lock);
    for (auto* window : g_local_windows) {
        if (window->session() == session && window->title() == title && window->owned_by_this_thread())
            return window;
    }
    return nullptr;
}

// The open connections in order of arrival, the oldest in front. An entry's input collects the
// bytes of its request across several dispatches. The descriptors are plain numbers, so whoever
// removes an entry must also see to closing its descriptor.
struct RegisteredWindow::Connections {
    struct Entry {
        int fd;
        std::string input;
    };
    std::deque<Entry> entries;

    // The pointer is good until the table next changes, since adding or erasing entries can
    // invalidate it.
    Entry* find(int fd)
    {
        auto it = std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.fd == fd; });
        return it == entries.end() ? nullptr : &*it;
    }
};

RegisteredWindow::RegisteredWindow(std::string title, uint32_t session, WindowHandler& handler)
    : m_title(std::move(title))
    , m_session(session)
    , m_handler(handler)
    , m_creator_pid(::getpid())
    , m_thread(std::this_thread::get_id())
    , m_connections(std::make_unique<Connections>())
    , m_alive(std::make_shared<bool>(true))
{
}

// Builds the window step by step: folders, stale socket, bind, permissions, listen, epoll, and the
// process list last. An early return destroys the half-built window, whose destructor releases
// what it holds so far. The calling thread becomes the owner.
Result<std::unique_ptr<RegisteredWindow>> RegisteredWindow::create(const std::string& title, WindowHandler& handler)
{
    if (title.empty() || title.size() > kLongestTitle)
        return make_error(ErrorCode::InvalidArgument, "a window title must have 1 to 4096 bytes");
    uint32_t session = current_session_id();

    auto windows = open_runtime_folder(windows_folder(), FolderSharing::AllUsers, FolderCreation::IfMissing);
    if (!windows.ok())
        return windows.error();
    // Root's windows of a session in root's folder, a user's in its own.
    uid_t me = ::geteuid();
    auto folder = open_runtime_folder(folder_of_window(session, me), me == 0 ? FolderSharing::RootOnly : FolderSharing::OwnerOnly,
        FolderCreation::IfMissing);
    if (!folder.ok())
        return folder.error();

    std::unique_ptr<RegisteredWindow> window(new RegisteredWindow(title, session, handler));
    window->m_socket_name = socket_name(title);
    const char* name = window->m_socket_name.c_str();

    // A socket left by a window whose process has gone is replaced; a live one is not.
    struct stat st {};
    if (::fstatat(folder->get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISSOCK(st.st_mode) && socket_is_live(folder->get(), window->m_socket_name))
            return make_error(ErrorCode::AlreadyExists,
                "a window titled \"" + title + "\" is already registered in session " + std::to_string(session));
        // A leftover that is not a socket is removed as well. ENOENT is accepted because another
        // process may have removed the file since the fstatat() above.
        if (::unlinkat(folder->get(), name, 0) != 0 && errno != ENOENT)
            return Error::from_errno("remove the stale window socket of \"" + title + "\"");
    }

    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid())
        return Error::from_errno("socket");
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string path = path_in_folder(folder->get(), window->m_socket_name);
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Another process can take the name between the check above and this bind, which amounts
        // to the same conflict as a live window.
        if (errno == EADDRINUSE)
            return make_error(ErrorCode::AlreadyExists,
                "a window titled \"" + title + "\" is already registered in session " + std::to_string(session));
        return Error::from_errno("bind the window socket of \"" + title + "\"");
    }
    // Only root and this window's user may connect; the handshake checks again.
    if (::fchmodat(folder->get(), name, 0600, 0) != 0 || ::fstatat(folder->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // The error is built before the unlink, which could overwrite errno.
        auto error = Error::from_errno("secure the window socket of \"" + title + "\"");
        ::unlinkat(folder->get(), name, 0);
        return error;
    }
    // Device and inode identify this very socket file, so the destructor can tell it from a later
    // one with the same name.
    window->m_socket_dev = st.st_dev;
    window->m_socket_ino = st.st_ino;
    // From here on the destructor removes the socket file when a later step fails. It compares
    // device and inode, so those must be set first.
    window->m_folder_fd = folder->release();

    // Clients cannot connect before listen(), so mode 0600 is already in place for the first of
    // them.
    if (::listen(listener.get(), SOMAXCONN) != 0)
        return Error::from_errno("listen");
    window->m_listen_fd = listener.release();

    window->m_poll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (window->m_poll_fd < 0)
        return Error::from_errno("epoll_create1");
    // The listener shares the epoll set with the accepted connections, so waiting on m_poll_fd
    // alone covers both. The events are level-triggered: input left unread is reported again at
    // the next dispatch.
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.fd = window->m_listen_fd;
    if (::epoll_ctl(window->m_poll_fd, EPOLL_CTL_ADD, window->m_listen_fd, &event) != 0)
        return Error::from_errno("epoll_ctl");

    std::lock_guard guard(g_local_lock);
    // Comes last, when nothing can fail with an error return any more, so the list does not hold a
    // half-built window.
    g_local_windows.push_back(window.get());
    return window;
}

// The alive flag is cleared first, for a dispatch() further up the stack that may be running the
// handler that destroys this window.
RegisteredWindow::~RegisteredWindow()
{
    *m_alive = false;
    {
        std::lock_guard guard(g_local_lock);
        std::erase(g_local_windows, this);
    }
    for (auto& entry : m_connections->entries)
        ::close(entry.fd);
    // A forked copy leaves the socket to the process that made it; nobody
    // removes a socket that has since been replaced by another window's.
    if (m_folder_fd >= 0 && ::getpid() == m_creator_pid) {
        struct stat st {};
        if (::fstatat(m_folder_fd, m_socket_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == m_socket_dev
            && st.st_ino == m_socket_ino)
            ::unlinkat(m_folder_fd, m_socket_name.c_str(), 0);
    }
    for (int fd : { m_poll_fd, m_listen_fd, m_folder_fd })
        if (fd >= 0)
            ::close(fd);
}

bool RegisteredWindow::owned_by_this_thread() const
{
    // The process is compared too, because after a fork the child's thread can have the same id as
    // the parent's, while the window still belongs to the parent.
    return std::this_thread::get_id() == m_thread && ::getpid() == m_creator_pid;
}

// Handles what is ready now, at most 16 events, without waiting; further ones stay pending for the
// next call. When epoll_wait() fails, count is -1 and the loop does not run.
void RegisteredWindow::dispatch()
{
    // A handler may destroy this window during serve(). This copy keeps the flag itself in
    // existence, and the loop tests it before touching a member again.
    auto alive = m_alive;
    epoll_event events[16];
    int count = ::epoll_wait(m_poll_fd, events, 16, 0);
    for (int i = 0; i < count && *alive; ++i) {
        if (events[i].data.fd == m_listen_fd)
            accept_connections();
        else
            serve(events[i].data.fd);
    }
}

// True means that something was dispatched, not that a request was completed: a new connection or
// part of a request is enough. A timeout and a failed poll, including one interrupted by a signal,
// both give false.
bool RegisteredWindow::wait_and_dispatch(Millis timeout)
{
    auto wait = current_clock().real_timeout(timeout);
    // Rounds up so that a short wait does not become 0 and turn a waiting loop into a busy one: a
    // count of 1200000 gives 1.2 and waits 2 ms. The cap of one day, 86400000 ms, keeps the value
    // within an int.
    int wait_ms = int(std::min<long long>(std::ceil(double(wait.count()) / 1e6), 24LL * 3600 * 1000));
    pollfd item { m_poll_fd, POLLIN, 0 };
    int ready = ::poll(&item, 1, wait_ms);
    if (ready <= 0)
        return false;
    dispatch();
    return true;
}

// Takes the waiting connections until accept4() has no more, and greets each accepted peer with
// the window's title before reading anything from it.
void RegisteredWindow::accept_connections()
{
    uid_t me = ::geteuid();
    for (;;) {
        int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // These errors concern one call or one client that gave up, so the next connection in
            // the queue is still tried.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        ucred peer {};
        socklen_t length = sizeof peer;
        // The kernel supplies the peer's user id, so it does not depend on anything the peer
        // sends. Root and the window's own effective user are let in.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || (peer.uid != 0 && peer.uid != me)) {
            ::close(fd);
            continue;
        }
        Greeting greeting { kMagic, uint32_t(m_title.size()) };
        std::string hello(reinterpret_cast<const char*>(&greeting), sizeof greeting);
        hello += m_title;
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (!send_all_now(fd, hello.data(), hello.size()) || ::epoll_ctl(m_poll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
            ::close(fd);
            continue;
        }
        // Room is made after the newcomer has passed its checks, so a refused one pushes nobody
        // out. With 64 entries the oldest goes and the count is 64 again.
        if (m_connections->entries.size() >= kMostConnections)
            drop(m_connections->entries.front().fd);
        m_connections->entries.push_back({ fd, {} });
    }
}

void RegisteredWindow::drop(int fd)
{
    ::epoll_ctl(m_poll_fd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    // This invalidates pointers obtained from find(), so callers must return or look the entry up
    // again.
    std::erase_if(m_connections->entries, [&](auto& e) { return e.fd == fd; });
}

// Reads the fixed header, then the data it announces, and answers one request. When bytes are
// missing it returns and keeps the partial input in the entry, to go on at a later dispatch.
void RegisteredWindow::serve(int fd)
{
    // An earlier event of the same dispatch may have dropped this connection to make room. If its
    // number already belongs to a newer connection, the reads below still do not block.
    auto* connection = m_connections->find(fd);
    if (!connection)
        return;
    char chunk[16384];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // Zero means the peer has closed its end, so an incomplete request is discarded.
        if (n <= 0) {
            drop(fd);
            return;
        }
        connection->input.append(chunk, size_t(n));
        // The header can be judged now; the same recv() may already have brought data that follows
        // it.
        if (connection->input.size() >= sizeof(Request))
            break;
    }
    if (connection->input.size() < sizeof(Request))
        return;

    Request request;
    std::memcpy(&request, connection->input.data(), sizeof request);
    auto kind = RequestKind(request.kind);
    // The length is checked before the data is collected, so kLargestData limits how much input a
    // sender can make this window hold.
    if (request.magic != kMagic || request.length > WindowDirectory::kLargestData
        || (kind != RequestKind::CopyData && kind != RequestKind::Close && kind != RequestKind::Raise)) {
        drop(fd);
        return;
    }
    size_t whole = sizeof request + request.length;
    while (connection->input.size() < whole) {
        // Asks for no more than is missing: with 16384 of 20000 bytes present, it reads at most
        // 3616.
        ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, whole - connection->input.size()), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return; // the rest comes with a later dispatch
        if (n <= 0) {
            drop(fd);
            return;
        }
        connection->input.append(chunk, size_t(n));
    }

    // One request per connection. The connection leaves the table before the
    // handler runs, so the reply still goes out if the handler ends this window.
    std::vector<uint8_t> data(connection->input.begin() + sizeof request, connection->input.begin() + whole);
    ::epoll_ctl(m_poll_fd, EPOLL_CTL_DEL, fd, nullptr);
    // The connection pointer is invalid after this, which is why the data was copied out first.
    std::erase_if(m_connections->entries, [&](auto& e) { return e.fd == fd; });
    UniqueFd taken(fd);

    if (kind == RequestKind::Close || kind == RequestKind::Raise) {
        // Like a posted message: the sender learns it was taken, not what came of it.
        Reply reply { kMagic, 0 };
        send_all_now(taken.get(), &reply, sizeof reply);
        // Closing now means the sender does not wait for the handler. The handler may destroy this
        // window, so nothing after it may use a member.
        taken.reset();
        if (kind == RequestKind::Close)
            m_handler.close_requested();
        else
            m_handler.raise_requested();
        return;
    }
    // Here the sender does wait, because the reply carries the handler's result. Afterwards just
    // local variables are used, in case the handler has destroyed the window.
    Reply reply { kMagic, m_handler.copy_data(request.code, data) };
    send_all_now(taken.get(), &reply, sizeof reply);
}

} // namespace kov::platform
