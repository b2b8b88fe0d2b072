// The finding and sending side of the window directory.
#include "platform/window_directory.h"

#include "platform/machine.h"
#include "platform/runtime_folder.h"
#include "platform/session.h"
#include "platform/session_table.h"
#include "platform/unique_fd.h"
#include "platform/window_protocol.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kov::platform {

using namespace window_protocol;

std::string window_protocol::windows_folder()
{
    return machine().runtime_dir + "/windows";
}

std::string window_protocol::folder_of_window(uint32_t session, uid_t owner)
{
    std::string folder = windows_folder() + "/" + std::to_string(session);
    return owner == 0 ? folder : folder + "." + std::to_string(owner);
}

std::string window_protocol::socket_name(const std::string& title)
{
    // FNV-1a, 64 bits. Two titles sharing a hash only make the second
    // registration fail; the handshake tells them apart.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : title) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%016llx.sock", static_cast<unsigned long long>(hash));
    return text;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

class Deadline {
public:
    explicit Deadline(Millis timeout)
        : m_end(SteadyClock::now() + current_clock().real_timeout(timeout))
    {
    }
    // Milliseconds left for poll, rounded up; 0 once passed.
    int remaining_ms() const
    {
        auto left = std::chrono::duration<double, std::milli>(m_end - SteadyClock::now()).count();
        return left <= 0 ? 0 : int(std::min(std::ceil(left), 24.0 * 3600 * 1000));
    }
    bool passed() const { return SteadyClock::now() >= m_end; }

private:
    SteadyClock::time_point m_end;
};

Error timed_out(const std::string& title)
{
    return make_error(ErrorCode::TimedOut, "the window \"" + title + "\" did not answer in time");
}

Error gone(const std::string& title, uint32_t session)
{
    return make_error(ErrorCode::NotFound, "no window \"" + title + "\" in session " + std::to_string(session));
}

// Whether this process may talk to a window run by `receiver` in `session`:
// root's windows and our own user's, and for root also the windows of the
// user who owns the session; never another user's window in session 0.
bool may_talk_to(uid_t receiver, uint32_t session)
{
    uid_t me = ::geteuid();
    if (receiver == 0 || receiver == me)
        return true;
    if (me != 0 || session == 0)
        return false;
    auto entry = read_session_entry(session);
    return entry.ok() && entry->owner == receiver && session_owner_is_present(*entry);
}

// A connection to a window whose credentials have been checked; the
// greeting is not yet read.
struct Connection {
    UniqueFd socket;
    uid_t owner { 0 };
};

enum class Waiting { No, UntilDeadline };

// Connects to the window of `title` that `owner` registered in `session`.
// With Waiting::No a window whose queue is full counts as found on its
// socket file's owner alone.
Result<Connection> connect_to(uint32_t session, uid_t owner, const std::string& title, Waiting waiting, const Deadline* deadline)
{
    std::string folder_path = folder_of_window(session, owner);
    UniqueFd folder(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid())
        return gone(title, session);
    std::string name = socket_name(title);
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != owner)
        return gone(title, session);
    if (!may_talk_to(st.st_uid, session))
        return gone(title, session);

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string path = path_in_folder(folder.get(), name);
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);

    for (;;) {
        UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!socket.valid())
            return Error::from_errno("socket");
        if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            ucred peer {};
            socklen_t length = sizeof peer;
            if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
                return Error::from_errno("SO_PEERCRED");
            // The listener must be the socket file's owner: nobody answers in another's name.
            if (peer.uid != st.st_uid)
                return gone(title, session);
            return Connection { std::move(socket), peer.uid };
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return gone(title, session); // ECONNREFUSED: a stale socket; EACCES: not ours to reach
        // The window's queue is full: it lives but does not take connections now.
        if (waiting == Waiting::No)
            return Connection { UniqueFd(), st.st_uid };
        if (deadline->passed())
            return timed_out(title);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, deadline->remaining_ms())));
    }
}

// Reads exactly `length` bytes before the deadline.
Status read_exactly(int fd, void* buffer, size_t length, const Deadline& deadline, const std::string& title,
    uint32_t session)
{
    auto* bytes = static_cast<char*>(buffer);
    while (length > 0) {
        ssize_t n = ::recv(fd, bytes, length, MSG_DONTWAIT);
        if (n > 0) {
            bytes += n;
            length -= size_t(n);
            continue;
        }
        if (n == 0)
            return gone(title, session);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return gone(title, session);
        pollfd item { fd, POLLIN, 0 };
        int wait = deadline.remaining_ms();
        if (wait == 0 || ::poll(&item, 1, wait) == 0)
            return timed_out(title);
    }
    return {};
}

Status write_all(int fd, const void* buffer, size_t length, const Deadline& deadline, const std::string& title,
    uint32_t session)
{
    auto* bytes = static_cast<const char*>(buffer);
    while (length > 0) {
        ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes += n;
            length -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return gone(title, session);
        pollfd item { fd, POLLOUT, 0 };
        int wait = deadline.remaining_ms();
        if (wait == 0 || ::poll(&item, 1, wait) == 0)
            return timed_out(title);
    }
    return {};
}

// Connects, checks the greeting's exact title, sends one request and reads the reply.
Result<int32_t> exchange(const WindowAddress& window, RequestKind kind, uint32_t code, std::span<const uint8_t> data,
    Millis timeout)
{
    if (data.size() > WindowDirectory::kLargestData)
        return make_error(ErrorCode::InvalidArgument, "too much data for a window");

    // A window's own thread would wait for itself: its handler is called at once.
    if (auto* local = window_of_this_thread(window.session, window.title)) {
        if (kind == RequestKind::Close) {
            local->handler().close_requested();
            return 0;
        }
        if (kind == RequestKind::Raise) {
            local->handler().raise_requested();
            return 0;
        }
        return local->handler().copy_data(code, data);
    }

    Deadline deadline(timeout);
    auto connection = connect_to(window.session, window.owner, window.title, Waiting::UntilDeadline, &deadline);
    if (!connection.ok())
        return connection.error();
    int fd = connection->socket.get();

    Greeting greeting {};
    KOV_TRY(read_exactly(fd, &greeting, sizeof greeting, deadline, window.title, window.session));
    if (greeting.magic != kMagic || greeting.title_length != window.title.size())
        return gone(window.title, window.session);
    std::string title(greeting.title_length, '\0');
    KOV_TRY(read_exactly(fd, title.data(), title.size(), deadline, window.title, window.session));
    if (title != window.title)
        return gone(window.title, window.session);

    Request request { kMagic, uint32_t(kind), code, uint32_t(data.size()) };
    std::string message(reinterpret_cast<const char*>(&request), sizeof request);
    message.append(reinterpret_cast<const char*>(data.data()), data.size());
    KOV_TRY(write_all(fd, message.data(), message.size(), deadline, window.title, window.session));

    Reply reply {};
    KOV_TRY(read_exactly(fd, &reply, sizeof reply, deadline, window.title, window.session));
    if (reply.magic != kMagic)
        return gone(window.title, window.session);
    return reply.result;
}

// The window folders of every session: (session, owner) in ascending order,
// root's folder of a session before its users'.
std::vector<std::pair<uint32_t, uid_t>> all_window_folders()
{
    std::vector<std::pair<uint32_t, uid_t>> folders;
    DIR* dir = ::opendir(windows_folder().c_str());
    if (!dir)
        return folders;
    while (auto* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        const char* end = name.data() + name.size();
        uint32_t session = 0;
        auto [ptr, ec] = std::from_chars(name.data(), end, session);
        if (ec != std::errc())
            continue;
        if (ptr == end) {
            folders.emplace_back(session, 0);
            continue;
        }
        uid_t owner = 0;
        if (*ptr != '.')
            continue;
        auto [owner_end, owner_ec] = std::from_chars(ptr + 1, end, owner);
        if (owner_ec == std::errc() && owner_end == end && owner != 0)
            folders.emplace_back(session, owner);
    }
    ::closedir(dir);
    std::sort(folders.begin(), folders.end());
    return folders;
}

} // namespace

Result<WindowAddress> WindowDirectory::find(const std::string& title)
{
    if (title.empty() || title.size() > kLongestTitle)
        return make_error(ErrorCode::NotFound, "no window with that title");
    uint32_t own = current_session_id();
    uid_t me = ::geteuid();
    // Root's windows of this session, then this user's own; root also
    // looks at its session's users' windows, and in session 0 at every
    // other session's.
    std::vector<std::pair<uint32_t, uid_t>> folders { { own, 0 } };
    if (me != 0)
        folders.emplace_back(own, me);
    if (me == 0) {
        auto all = all_window_folders();
        for (auto folder : all)
            if (folder.first == own && folder.second != 0 && own != 0)
                folders.push_back(folder);
        for (auto folder : all)
            if (folder.first != own && own == 0)
                folders.push_back(folder);
    }
    for (auto [session, owner] : folders) {
        auto connection = connect_to(session, owner, title, Waiting::No, nullptr);
        if (connection.ok())
            return WindowAddress { title, session, connection->owner };
    }
    return gone(title, own);
}

Result<int32_t> WindowDirectory::send(const WindowAddress& window, uint32_t code, std::span<const uint8_t> data,
    Millis timeout)
{
    return exchange(window, RequestKind::CopyData, code, data, timeout);
}

Status WindowDirectory::request_close(const WindowAddress& window, Millis timeout)
{
    auto result = exchange(window, RequestKind::Close, 0, {}, timeout);
    if (!result.ok())
        return result.error();
    return {};
}

Status WindowDirectory::request_raise(const WindowAddress& window, Millis timeout)
{
    auto result = exchange(window, RequestKind::Raise, 0, {}, timeout);
    if (!result.ok())
        return result.error();
    return {};
}

Status WindowDirectory::prepare()
{
    if (::geteuid() != 0)
        return make_error(ErrorCode::AccessDenied, "only root prepares the window directory");
    if (::mkdir(machine().runtime_dir.c_str(), 0755) != 0 && errno != EEXIST)
        return Error::from_errno("mkdir " + machine().runtime_dir);
    auto folder = open_runtime_folder(windows_folder(), FolderSharing::AllUsers, FolderCreation::IfMissing);
    if (!folder.ok())
        return folder.error();
    return {};
}

} // namespace kov::platform
