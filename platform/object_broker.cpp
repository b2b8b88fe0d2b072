#include "platform/object_broker.h"

#include "platform/machine.h"
#include "platform/runtime_folder.h"
#include "platform/session.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kov::platform {

namespace {

// How long a reply may take: the broker answers every request within its
// own bound, so this only ends a wait on a broker that hangs.
constexpr int kReplyWaitSeconds = 10;

Error broker_error(const std::string& what, int error = errno)
{
    auto failure = Error::from_errno(what, error);
    if (error == ENOENT || error == ECONNREFUSED)
        failure.message = what + ": the object broker (kovobjd) is not running";
    return failure;
}

// A connection to the broker, confirmed by its peer credentials to be the
// account that owns the broker's folder (root).
Result<UniqueFd> connect_to_broker()
{
    std::string folder = machine().runtime_dir + "/" + kBrokerFolder;
    auto folder_fd = open_runtime_folder(folder, FolderSharing::RootOnly, FolderCreation::Never);
    if (!folder_fd)
        return broker_error("reach the object broker", ENOENT);
    struct stat st {};
    if (::fstat(folder_fd->get(), &st) != 0)
        return broker_error("reach the object broker");

    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return Error::from_errno("make a socket for the object broker");
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string path = path_in_folder(folder_fd->get(), kBrokerSocketName);
    if (path.size() >= sizeof address.sun_path)
        return make_error(ErrorCode::InvalidArgument, "the object broker's socket path is too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int result;
    do
        result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    while (result != 0 && errno == EINTR);
    if (result != 0)
        return broker_error("connect to the object broker");

    ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != st.st_uid)
        return make_error(ErrorCode::AccessDenied, "the object broker's socket is not root's");
    timeval wait { kReplyWaitSeconds, 0 };
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    return fd;
}

// One connection: made when first used, made again in a forked child (which
// must not speak on its parent's) and after a failure.
struct Connection {
    int fd { -1 };
    pid_t pid { 0 };

    void drop()
    {
        if (fd >= 0 && pid == ::getpid())
            ::close(fd);
        fd = -1;
    }

    Status ready()
    {
        if (fd >= 0 && pid == ::getpid())
            return {};
        fd = -1; // a parent's: left alone
        auto made = KOV_TRY(connect_to_broker());
        fd = made.release();
        pid = ::getpid();
        return {};
    }
};

BrokerRequest request_for(BrokerOp op, std::string_view name, ObjectKind kind)
{
    BrokerRequest request {};
    request.op = uint32_t(op);
    request.kind = uint32_t(kind);
    request.session = current_session_id();
    size_t length = std::min(name.size(), size_t(kMaxObjectNameLength));
    request.name_length = uint32_t(length);
    std::memcpy(request.name, name.data(), length);
    return request;
}

// Sends one request (with `data` after it) and takes its reply, and the
// descriptor that comes with it when `fd_out` asks for one.
Result<BrokerReply> exchange(Connection& connection, const BrokerRequest& request, std::span<const std::byte> data, int* fd_out = nullptr)
{
    KOV_TRY(connection.ready());
    iovec parts[2] = { { const_cast<BrokerRequest*>(&request), sizeof request },
        { const_cast<std::byte*>(data.data()), data.size() } };
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = data.empty() ? 1 : 2;
    ssize_t sent;
    do
        sent = ::sendmsg(connection.fd, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    const bool delivered = sent == ssize_t(sizeof request + data.size());
    const int send_error = sent < 0 ? errno : EIO;

    // A broker that refused the connection has already said why, and a
    // request that could not go may still find that answer waiting.
    BrokerReply reply {};
    iovec part { &reply, sizeof reply };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] {};
    msghdr answer {};
    answer.msg_iov = &part;
    answer.msg_iovlen = 1;
    answer.msg_control = control;
    answer.msg_controllen = sizeof control;
    ssize_t got;
    bool reset_seen = false;
    for (;;) {
        got = ::recvmsg(connection.fd, &answer, MSG_CMSG_CLOEXEC | (delivered && !reset_seen ? 0 : MSG_DONTWAIT));
        if (got < 0 && errno == EINTR)
            continue;
        // A broker that closed a refused connection with our request unread
        // resets it: the answer it sent before is still there to read.
        if (got < 0 && errno == ECONNRESET && !reset_seen) {
            reset_seen = true;
            continue;
        }
        break;
    }
    int passed = -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&answer); header; header = CMSG_NXTHDR(&answer, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS && header->cmsg_len >= CMSG_LEN(sizeof(int)))
            std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
    }
    if (got != ssize_t(sizeof reply) || (!delivered && reply.ok)) {
        int error = errno;
        if (passed >= 0)
            ::close(passed);
        connection.drop();
        if (!delivered)
            return broker_error("send a request to the object broker", send_error);
        return broker_error("hear from the object broker", got < 0 ? error : EIO);
    }
    reply.message[sizeof reply.message - 1] = '\0';
    if (!reply.ok) {
        if (passed >= 0)
            ::close(passed);
        // A refused connection is closed behind its answer.
        pollfd watch { connection.fd, POLLIN, 0 };
        if (!delivered || (::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLHUP | POLLERR)) != 0))
            connection.drop();
        auto code = reply.code <= uint32_t(ErrorCode::Io) ? ErrorCode(reply.code) : ErrorCode::Io;
        return make_error(code, reply.message);
    }
    if (fd_out)
        *fd_out = passed;
    else if (passed >= 0)
        ::close(passed);
    return reply;
}

// A thread's own connection lives in a pthread key, whose destructor closes
// it when the thread ends, and with it the mutexes the broker held for the
// thread. The key's value packs the descriptor and the process it belongs to
// into the pointer itself: nothing is allocated, and nothing of it outlives
// the thread (no thread_local object with a destructor, which the sanitizers'
// scans of a thread's storage do not survive).
static_assert(sizeof(void*) >= sizeof(uint64_t), "a connection is packed into a pointer");

Connection unpack_connection(void* value)
{
    auto packed = uint64_t(reinterpret_cast<uintptr_t>(value));
    if (packed == 0)
        return {};
    return Connection { int(uint32_t(packed)) - 1, pid_t(packed >> 32) };
}

void* pack_connection(const Connection& connection)
{
    if (connection.fd < 0)
        return nullptr;
    return reinterpret_cast<void*>(uintptr_t((uint64_t(uint32_t(connection.pid)) << 32) | uint32_t(connection.fd + 1)));
}

pthread_key_t thread_connection_key()
{
    static const pthread_key_t key = [] {
        pthread_key_t made {};
        if (::pthread_key_create(&made, [](void* value) { unpack_connection(value).drop(); }) != 0)
            std::abort(); // only when the process is out of keys
        return made;
    }();
    return key;
}

Result<BrokerReply> on_thread_connection(const BrokerRequest& request)
{
    const pthread_key_t key = thread_connection_key();
    Connection connection = unpack_connection(::pthread_getspecific(key));
    auto reply = exchange(connection, request, {});
    ::pthread_setspecific(key, pack_connection(connection));
    return reply;
}

Result<BrokerReply> on_process_connection(const BrokerRequest& request, std::span<const std::byte> data = {}, int* fd_out = nullptr)
{
    // Never destroyed: handles in static objects may close after exit starts.
    static auto* mutex = new std::mutex;
    static auto* connection = new Connection;
    std::lock_guard guard(*mutex);
    return exchange(*connection, request, data, fd_out);
}

} // namespace

std::string broker_socket_path()
{
    return machine().runtime_dir + "/" + kBrokerFolder + "/" + kBrokerSocketName;
}

Result<BrokeredOpen> broker_open(std::string_view name, ObjectKind kind)
{
    int fd = -1;
    auto reply = KOV_TRY(on_process_connection(request_for(BrokerOp::Open, name, kind), {}, &fd));
    if (fd < 0)
        return make_error(ErrorCode::Io, "the object broker sent no file for \"" + std::string(name) + "\"");
    return BrokeredOpen { fd, reply.data_size, reply.data_offset };
}

void broker_close(std::string_view name, ObjectKind kind)
{
    (void)on_process_connection(request_for(BrokerOp::Close, name, kind));
}

Status broker_set(std::string_view name, bool set)
{
    KOV_TRY(on_process_connection(request_for(set ? BrokerOp::Set : BrokerOp::Reset, name, ObjectKind::Event)));
    return {};
}

Status broker_write(std::string_view name, uint64_t offset, std::span<const std::byte> bytes)
{
    do {
        auto part = bytes.first(std::min(bytes.size(), kMaxBrokerWrite));
        auto request = request_for(BrokerOp::Write, name, ObjectKind::Mapping);
        request.offset = offset;
        request.length = uint32_t(part.size());
        KOV_TRY(on_process_connection(request, part));
        offset += part.size();
        bytes = bytes.subspan(part.size());
    } while (!bytes.empty());
    return {};
}

Result<LockResult> broker_lock(std::string_view name, WaitTimeout timeout)
{
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout)
        deadline = std::chrono::steady_clock::now()
            + std::chrono::duration_cast<std::chrono::steady_clock::duration>(current_clock().real_timeout(*timeout));
    for (;;) {
        auto request = request_for(BrokerOp::Lock, name, ObjectKind::Mutex);
        uint32_t wait = kMaxBrokerWaitMillis;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
            wait = uint32_t(std::clamp<long long>(left, 0, kMaxBrokerWaitMillis));
        }
        request.wait_millis = wait;
        auto reply = on_thread_connection(request);
        if (reply)
            return reply->abandoned ? LockResult::Abandoned : LockResult::Acquired;
        if (reply.error().code != ErrorCode::TimedOut || (deadline && std::chrono::steady_clock::now() >= *deadline))
            return reply.error();
    }
}

Status broker_unlock(std::string_view name)
{
    KOV_TRY(on_thread_connection(request_for(BrokerOp::Unlock, name, ObjectKind::Mutex)));
    return {};
}

} // namespace kov::platform
