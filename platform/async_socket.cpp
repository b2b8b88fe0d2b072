/*
 * Wraps non-blocking IPv4 TCP calls so that failures come back as an Error, which would_block()
 * and out_of_descriptors() sort by its errno. listen_ipv4() and accept() both finish with
 * read_addresses(), and loopback_peer_uid() later uses those stored addresses and ports to ask the
 * kernel who owns the other end. Interrupted accept, receive and send calls are repeated here, so
 * callers do not have to handle EINTR.
 */
#include "platform/async_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kov::platform {

namespace {

std::string dotted(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

bool is_loopback(const std::string& address)
{
    return address.rfind("127.", 0) == 0;
}

} // namespace

bool would_block(const Error& error)
{
    return error.system_error == EAGAIN || error.system_error == EWOULDBLOCK;
}

// Shortage of kernel memory counts here too, not only a full descriptor table.
bool out_of_descriptors(const Error& error)
{
    return error.system_error == EMFILE || error.system_error == ENFILE || error.system_error == ENOBUFS
        || error.system_error == ENOMEM;
}

AsyncSocket::AsyncSocket(UniqueFd fd)
    : m_fd(std::move(fd))
{
}

// A failed query leaves its fields as they were. A listener has no peer, so its peer address stays
// empty and its peer port 0.
void AsyncSocket::read_addresses()
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    if (::getpeername(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET) {
        m_peer_address = dotted(address.sin_addr);
        m_peer_port = ntohs(address.sin_port);
    }
    // The call above may have changed the length, which is both input and output.
    length = sizeof address;
    // Asking the kernel gives the real port even when the listener was opened with port 0.
    if (::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET) {
        m_local_address = dotted(address.sin_addr);
        m_local_port = ntohs(address.sin_port);
    }
}

Result<AsyncSocket> AsyncSocket::listen_ipv4(uint16_t port, int backlog)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return Error::from_errno("socket");
    int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return Error::from_errno("setsockopt SO_REUSEADDR");
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, before another call can change errno; a port in use is then reported as
        // AlreadyExists.
        int err = errno;
        Error error = Error::from_errno("bind", err);
        if (err == EADDRINUSE)
            error.code = ErrorCode::AlreadyExists;
        return error;
    }
    if (::listen(fd.get(), backlog) != 0)
        return Error::from_errno("listen");
    AsyncSocket socket(std::move(fd));
    socket.read_addresses();
    return socket;
}

Result<AsyncSocket> AsyncSocket::accept()
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    int fd;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
    // are asked for again.
    do
        fd = ::accept4(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return Error::from_errno("accept");
    AsyncSocket socket { UniqueFd(fd) };
    socket.read_addresses();
    return socket;
}

Result<size_t> AsyncSocket::receive(std::span<char> buffer)
{
    for (;;) {
        ssize_t n = ::recv(m_fd.get(), buffer.data(), buffer.size(), 0);
        if (n >= 0)
            return size_t(n);
        // Only an interruption is retried. EAGAIN goes back to the caller, as looping on it would
        // spin until data came.
        if (errno != EINTR)
            return Error::from_errno("recv");
    }
}

Result<size_t> AsyncSocket::send(std::span<const char> bytes)
{
    for (;;) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a signal that
        // would end the process.
        ssize_t n = ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0)
            return size_t(n);
        if (errno != EINTR)
            return Error::from_errno("send");
    }
}

void AsyncSocket::shutdown_sending()
{
    if (m_fd.valid())
        ::shutdown(m_fd.get(), SHUT_WR);
}

void AsyncSocket::shutdown_both()
{
    if (m_fd.valid())
        ::shutdown(m_fd.get(), SHUT_RDWR);
}

void AsyncSocket::abort()
{
    if (!m_fd.valid())
        return;
    // Linger on with a time of zero makes the close discard unsent data and send a reset; it must
    // be set before the descriptor goes.
    linger option { 1, 0 };
    ::setsockopt(m_fd.get(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
    m_fd.reset();
}

Result<uid_t> AsyncSocket::loopback_peer_uid() const
{
    // Only when both ends are on this machine is the client's socket in this kernel's tables.
    if (!is_loopback(m_peer_address) || !is_loopback(m_local_address))
        return make_error(ErrorCode::InvalidArgument, "not a loopback connection");
    UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink.valid())
        return Error::from_errno("netlink socket");

    // Header and request must lie together, as they are sent as one netlink message whose length
    // is the size of the whole struct.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // No dump flag: this asks for the one socket named by the id below, not for a list.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The client's socket: its source is our peer, its destination is us.
    auto& id = message.request.id;
    // Seen from the client, the ends swap: if our local port is 8000 and the peer's is 50000, the
    // source is 50000 and the destination 8000. The stored ports are in host order, hence htons.
    id.idiag_sport = htons(m_peer_port);
    id.idiag_dport = htons(m_local_port);
    ::inet_pton(AF_INET, m_peer_address.c_str(), &id.idiag_src[0]);
    ::inet_pton(AF_INET, m_local_address.c_str(), &id.idiag_dst[0]);
    id.idiag_if = 0;
    // No cookie is known for the client's socket, so it is looked up by addresses and ports alone.
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return Error::from_errno("netlink send");

    // The answer comes at once; a bound keeps a silent kernel from holding us.
    timeval bound { 1, 0 };
    ::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // Aligned because the bytes are read in place as netlink headers.
    alignas(nlmsghdr) char reply[8192];
    ssize_t length = ::recv(netlink.get(), reply, sizeof reply, 0);
    if (length < 0)
        return Error::from_errno("netlink receive");
    for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, size_t(length));
         header = NLMSG_NEXT(header, length)) {
        // An unknown socket is answered with an error message, which ends the loop and leads to
        // NotFound.
        if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE)
            break;
        // The length is checked before the payload is read as an inet_diag_msg.
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // Both sides are in network order, so the ports compare directly; an answer for another
        // pair is passed over.
        if (answer->id.idiag_sport == id.idiag_sport && answer->id.idiag_dport == id.idiag_dport)
            return uid_t(answer->idiag_uid);
    }
    return make_error(ErrorCode::NotFound, "the kernel knows no such loopback socket");
}

} // namespace kov::platform
