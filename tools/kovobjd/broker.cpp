/*
 * Lets processes reach named events, mutexes and mappings through a local socket, for objects that
 * are granted to users. ObjectBroker listens, accepts peers and reaps ended connections on the
 * thread that calls run(), while each BrokerConnection serves its peer on a thread of its own, one
 * request and one reply at a time. A request passes from serve() to handle(), which finds the
 * object in the connection's own table and answers with a status and, for an open, a descriptor.
 * The connections share only the broker's stopping flag, so their tables need no lock. listen()
 * has to succeed before run().
 */
#include "tools/kovobjd/broker.h"

#include "platform/machine.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/object_broker.h"
#include "platform/runtime_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kov::objd {

using namespace platform;

namespace {

constexpr size_t kMaxConnections = 1024;
// Bounds each wait in run() and serve(). A connection has no wake event of its own, so an idle one
// sees the stopping flag only when this wait ends, after up to 200 ms.
constexpr int kPollMillis = 200;
// A refusal is sent from the accepting thread, so a peer that does not read could otherwise hold
// up everyone else's connections.
constexpr int kReplySendSeconds = 2;

BrokerReply failure(const Error& error)
{
    // The reply starts zeroed, so fields a failure does not set go out as 0. A message longer than
    // the fixed field is cut and still ends in a null.
    BrokerReply reply {};
    reply.ok = 0;
    reply.code = uint32_t(error.code);
    std::snprintf(reply.message, sizeof reply.message, "%s", error.message.c_str());
    return reply;
}

BrokerReply success()
{
    BrokerReply reply {};
    reply.ok = 1;
    return reply;
}

// Sends a reply, with a descriptor when `fd` is one; false when the peer
// does not take it in time.
bool send_reply(int socket, const BrokerReply& reply, int fd = -1)
{
    iovec part { const_cast<BrokerReply*>(&reply), sizeof reply };
    // The control buffer is aligned and sized for one descriptor. With `fd` at -1 it is not
    // attached and a plain reply goes out. The kernel gives the peer its own duplicate, so the
    // caller may close `fd` once this returns.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] {};
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    ssize_t sent;
    // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE could end the
    // whole broker.
    do
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == ssize_t(sizeof reply);
}

} // namespace

// One peer's connection, served on a thread of its own.
class BrokerConnection {
public:
    BrokerConnection(UniqueFd socket, ucred peer, const std::atomic<bool>& stopping)
        : m_socket(std::move(socket))
        , m_peer(peer)
        , m_stopping(stopping)
    {
        // Started in the body, not in the initialiser list, so every member serve() uses is built
        // before the thread runs.
        m_thread = std::thread([this] { serve(); });
    }

    // The thread ends before the objects close: a mutex its thread still
    // held is marked abandoned while its view is still mapped.
    ~BrokerConnection()
    {
        if (m_thread.joinable())
            m_thread.join();
        m_objects.clear();
    }

    bool done() const { return m_done.load(); }
    uid_t uid() const { return m_peer.uid; }

private:
    // One object as this connection uses it. `opens` counts successful Open requests not yet
    // closed and `locks` the mutex locks still held; the entry may go only when both are 0. Two
    // opens and one close leave `opens` at 1, so the handle stays.
    struct Held {
        ObjectHandle handle;
        size_t opens { 0 };
        int locks { 0 };
    };

    void serve()
    {
        std::vector<std::byte> buffer(kMaxBrokerRequestSize);
        while (!m_stopping.load()) {
            pollfd watch { m_socket.get(), POLLIN, 0 };
            int ready = ::poll(&watch, 1, kPollMillis);
            if (ready < 0 && errno != EINTR)
                break;
            // Covers both a timeout and an interrupted poll; going round again rereads the
            // stopping flag.
            if (ready <= 0)
                continue;
            iovec part { buffer.data(), buffer.size() };
            msghdr message {};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            ssize_t got = ::recvmsg(m_socket.get(), &message, MSG_CMSG_CLOEXEC);
            if (got < 0 && errno == EINTR)
                continue;
            // 0 means the peer closed its end. Leaving the loop ends the thread, which is also
            // what releases mutexes the peer still held.
            if (got <= 0)
                break;
            // No control buffer was offered, so a peer that sends descriptors along sets
            // MSG_CTRUNC and is dropped, just like one whose packet is too long or shorter than
            // the fixed request.
            if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || size_t(got) < sizeof(BrokerRequest)) {
                (void)send_reply(m_socket.get(), failure(make_error(ErrorCode::InvalidArgument, "a request of a wrong size")));
                break;
            }
            BrokerRequest request;
            std::memcpy(&request, buffer.data(), sizeof request);
            std::span<const std::byte> data(buffer.data() + sizeof request, size_t(got) - sizeof request);
            // Owns the descriptor handle() opens for the peer until the reply is sent, then closes
            // the broker's copy at the end of the turn.
            UniqueFd pass;
            auto reply = handle(request, data, pass);
            if (!send_reply(m_socket.get(), reply, pass.get()))
                break;
        }
        // Must stay the last step: from here on reap() may destroy this connection, and its join
        // then returns at once.
        m_done = true;
    }

    static std::string key_of(const BrokerRequest& request)
    {
        // Kind and session are part of the key, so an event and a mutex of the same name, or one
        // name in two sessions, are separate entries. Kind 1, session 0 and name "a" give "1:0:a".
        return std::to_string(request.kind) + ":" + std::to_string(request.session) + ":"
            + std::string(request.name, request.name_length);
    }

    // The object the request names, opened for this connection when it is not
    // yet: it must exist and be granted to users.
    Result<Held*> object_for(const BrokerRequest& request)
    {
        auto key = key_of(request);
        if (auto it = m_objects.find(key); it != m_objects.end())
            return &it->second;
        if (m_objects.size() >= kMaxBrokerObjectsPerConnection)
            return make_error(ErrorCode::Busy, "too many objects open on one connection");
        std::string_view name(request.name, request.name_length);
        ObjectRequest open { name, ObjectKind(request.kind), OpenMode::OpenExisting, Grant::InteractiveUsers, 0, nullptr, request.session };
        auto handle = KOV_TRY(ObjectHandle::open(open));
        // The grant is checked before the handle enters the table, so a refused object leaves no
        // entry behind.
        if (!handle.granted_to_users())
            return make_error(ErrorCode::AccessDenied, "no access to object \"" + std::string(name) + "\"");
        auto& held = m_objects[key];
        held.handle = std::move(handle);
        return &held;
    }

    void forget_if_unused(const std::string& key)
    {
        auto it = m_objects.find(key);
        if (it != m_objects.end() && it->second.opens == 0 && it->second.locks == 0)
            m_objects.erase(it);
    }

    BrokerReply handle(const BrokerRequest& request, std::span<const std::byte> data, UniqueFd& pass)
    {
        // This has to come before key_of() and the name views, which read name_length bytes of the
        // name without checking. The kind test relies on Event being the lowest and Mapping the
        // highest value.
        if (request.name_length == 0 || request.name_length > kMaxObjectNameLength || request.kind < uint32_t(ObjectKind::Event)
            || request.kind > uint32_t(ObjectKind::Mapping))
            return failure(make_error(ErrorCode::InvalidArgument, "a request for no object"));
        auto wrong_kind = [] { return failure(make_error(ErrorCode::InvalidArgument, "a request for another kind of object")); };
        if (request.op != uint32_t(BrokerOp::Write) && !data.empty())
            return failure(make_error(ErrorCode::InvalidArgument, "a request with data it does not take"));

        switch (BrokerOp(request.op)) {
        case BrokerOp::Open: {
            auto held = object_for(request);
            if (!held)
                return failure(held.error());
            auto fd = (*held)->handle.reopen_descriptor();
            if (!fd) {
                // Drops the entry object_for() may just have made; one with earlier opens or locks
                // stays.
                forget_if_unused(key_of(request));
                return failure(fd.error());
            }
            pass = UniqueFd(*fd);
            ++(*held)->opens;
            auto reply = success();
            reply.data_size = (*held)->handle.data_size();
            reply.data_offset = (*held)->handle.data_offset();
            return reply;
        }
        case BrokerOp::Close: {
            auto key = key_of(request);
            // The test keeps the unsigned count from wrapping below 0. Closing something that is
            // not open still succeeds, and a mutex that is locked keeps its entry so that Unlock
            // can find it.
            if (auto it = m_objects.find(key); it != m_objects.end() && it->second.opens > 0)
                --it->second.opens;
            forget_if_unused(key);
            return success();
        }
        case BrokerOp::Set:
        case BrokerOp::Reset: {
            if (request.kind != uint32_t(ObjectKind::Event))
                return wrong_kind();
            auto held = object_for(request);
            if (!held)
                return failure(held.error());
            if (BrokerOp(request.op) == BrokerOp::Set)
                set_event_object((*held)->handle);
            else
                reset_event_object((*held)->handle);
            return success();
        }
        case BrokerOp::Lock: {
            if (request.kind != uint32_t(ObjectKind::Mutex))
                return wrong_kind();
            auto held = object_for(request);
            if (!held)
                return failure(held.error());
            // The wait runs on this connection's thread, so its later requests queue up and a stop
            // has to wait for it too; the cap bounds both.
            auto wait = std::chrono::milliseconds(std::min(request.wait_millis, kMaxBrokerWaitMillis));
            auto name = std::string_view(request.name, request.name_length);
            auto locked = lock_mutex_state((*held)->handle.state(), std::chrono::steady_clock::now() + wait, name);
            if (!locked) {
                forget_if_unused(key_of(request));
                return failure(locked.error());
            }
            ++(*held)->locks;
            auto reply = success();
            // An abandoned mutex counts as locked: the peer holds it and must unlock it, and the
            // flag only tells it how the lock was obtained.
            reply.abandoned = *locked == LockResult::Abandoned;
            return reply;
        }
        case BrokerOp::Unlock: {
            if (request.kind != uint32_t(ObjectKind::Mutex))
                return wrong_kind();
            auto key = key_of(request);
            auto it = m_objects.find(key);
            // Looks only in the table and opens nothing, since a lock can be released only on the
            // connection whose thread took it.
            if (it == m_objects.end() || it->second.locks == 0)
                return failure(make_error(ErrorCode::InvalidArgument, "the mutex is not held by this thread"));
            auto unlocked = unlock_mutex_state(it->second.handle.state(), std::string_view(request.name, request.name_length));
            if (!unlocked)
                return failure(unlocked.error());
            --it->second.locks;
            forget_if_unused(key);
            return success();
        }
        case BrokerOp::Write: {
            if (request.kind != uint32_t(ObjectKind::Mapping))
                return wrong_kind();
            if (request.length != data.size() || request.length > kMaxBrokerWrite)
                return failure(make_error(ErrorCode::InvalidArgument, "a write of a wrong size"));
            auto held = object_for(request);
            if (!held)
                return failure(held.error());
            auto& handle = (*held)->handle;
            // Testing the offset first keeps the subtraction from wrapping. With 100 bytes of
            // data, offset 90 leaves room for 10, so 20 bytes are refused, and offset 101 fails
            // before anything is subtracted.
            if (request.offset > handle.data_size() || data.size() > handle.data_size() - request.offset)
                return failure(make_error(ErrorCode::InvalidArgument, "a write beyond the end of the mapping"));
            ssize_t written;
            do
                written = ::pwrite(handle.descriptor(), data.data(), data.size(), off_t(handle.data_offset() + request.offset));
            while (written < 0 && errno == EINTR);
            if (written != ssize_t(data.size()))
                return failure(Error::from_errno("write the mapping"));
            return success();
        }
        }
        return failure(make_error(ErrorCode::InvalidArgument, "an unknown request"));
    }

    UniqueFd m_socket;
    ucred m_peer;
    const std::atomic<bool>& m_stopping;
    std::map<std::string, Held> m_objects;
    std::atomic<bool> m_done { false };
    std::thread m_thread;
};

ObjectBroker::ObjectBroker() = default;

ObjectBroker::~ObjectBroker()
{
    m_stopping = true;
    reap(true);
}

Status ObjectBroker::listen()
{
    const auto& runtime = machine().runtime_dir;
    if (runtime.empty() || runtime[0] != '/')
        return make_error(ErrorCode::InvalidArgument, "no runtime folder");
    if (::mkdir(runtime.c_str(), 0755) != 0 && errno != EEXIST)
        return Error::from_errno("create runtime folder " + runtime);
    m_folder = KOV_TRY(open_runtime_folder(runtime + "/" + kBrokerFolder, FolderSharing::RootOnly, FolderCreation::IfMissing));

    // One broker per machine: the second finds the lock held.
    m_lock = UniqueFd(::openat(m_folder.get(), ".lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!m_lock.valid())
        return Error::from_errno("open the broker's lock");
    // Taken before the old socket entry is removed, so a second broker stops here and cannot
    // delete the running one's socket. The lock lasts as long as m_lock stays open.
    if (::flock(m_lock.get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? make_error(ErrorCode::Busy, "another object broker runs") : Error::from_errno("lock the broker's lock");

    (void)remove_folder_entry(m_folder.get(), kBrokerSocketName);
    m_socket = UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!m_socket.valid())
        return Error::from_errno("make the broker's socket");
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string path = path_in_folder(m_folder.get(), kBrokerSocketName);
    // The terminating null needs a place too: with Linux's 108-byte field, 107 characters are the
    // longest path accepted.
    if (path.size() >= sizeof address.sun_path)
        return make_error(ErrorCode::InvalidArgument, "the broker's socket path is too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Error::from_errno("bind the broker's socket");
    // Every user connects; the peer credentials say who.
    if (::fchmodat(m_folder.get(), kBrokerSocketName, 0666, 0) != 0)
        return Error::from_errno("open the broker's socket to users");
    if (::listen(m_socket.get(), 128) != 0)
        return Error::from_errno("listen on the broker's socket");
    m_wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_wake.valid())
        return Error::from_errno("make the broker's stop event");
    return {};
}

void ObjectBroker::run()
{
    while (!m_stopping.load()) {
        pollfd watches[2] = { { m_socket.get(), POLLIN, 0 }, { m_wake.get(), POLLIN, 0 } };
        int ready = ::poll(watches, 2, kPollMillis);
        if (ready > 0 && (watches[0].revents & POLLIN))
            accept_one();
        reap(false);
    }
    reap(true);
}

void ObjectBroker::stop()
{
    // The flag is set before the wake, so run() finds it when poll returns. Nothing reads the
    // event, so it stays readable and a stop that comes just before poll is not missed.
    m_stopping = true;
    uint64_t one = 1;
    if (m_wake.valid())
        [[maybe_unused]] auto n = ::write(m_wake.get(), &one, sizeof one);
}

void ObjectBroker::accept_one()
{
    UniqueFd socket(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket.valid())
        return;
    ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return;
    timeval wait { kReplySendSeconds, 0 };
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    // A flood of connections from one account takes no more than its share.
    if (m_per_uid[peer.uid] >= kMaxBrokerConnectionsPerUid || m_connections.size() >= kMaxConnections) {
        (void)send_reply(socket.get(),
            failure(make_error(ErrorCode::Busy, "too many connections to the object broker from uid " + std::to_string(peer.uid))));
        return;
    }
    ++m_per_uid[peer.uid];
    m_connections.push_back(std::make_unique<BrokerConnection>(std::move(socket), peer, m_stopping));
}

void ObjectBroker::reap(bool all)
{
    // Joining waits for the thread, so with `all` the stopping flag must already be set, as both
    // callers ensure. The uid is read first because erase destroys the connection. An account
    // going from 2 connections to 1 keeps its count; at 0 its entry is removed.
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if (all || (*it)->done()) {
            uid_t uid = (*it)->uid();
            it = m_connections.erase(it); // joins its thread
            if (--m_per_uid[uid] == 0)
                m_per_uid.erase(uid);
        } else {
            ++it;
        }
    }
}

} // namespace kov::objd
