// A non-blocking TCP socket for servers on an EventLoop: an IPv4 listener on
// every local address (never dual-stack), accepted connections, receive and
// send that report would-block instead of waiting, and addresses as dotted
// IPv4 text ("127.0.0.1"). Descriptors are close-on-exec; a send never raises
// SIGPIPE. Move-only; one thread at a time.
#pragma once

#include "platform/result.h"
#include "platform/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>

namespace kov::platform {

// Whether a receive, send or accept failed only because it would have had to wait.
bool would_block(const Error&);
// Whether an accept failed for lack of descriptors (of the process or the system).
bool out_of_descriptors(const Error&);

class AsyncSocket {
public:
    AsyncSocket() = default;

    // A listener on 0.0.0.0:`port` (0 picks a free port) with SO_REUSEADDR,
    // so a restarted server binds at once.
    static Result<AsyncSocket> listen_ipv4(uint16_t port, int backlog);

    // The next waiting connection, non-blocking; would_block() when none.
    Result<AsyncSocket> accept();

    // Up to buffer.size() bytes; 0 when the peer has shut its sending side.
    Result<size_t> receive(std::span<char> buffer);
    // As many bytes as the kernel takes now (at least one, or would_block()).
    Result<size_t> send(std::span<const char> bytes);

    void shutdown_sending();
    void shutdown_both();
    void close() { m_fd.reset(); }
    // Closes with a reset instead of an orderly end (SO_LINGER 0).
    void abort();

    bool is_open() const { return m_fd.valid(); }
    int fd() const { return m_fd.get(); }

    std::string peer_address() const { return m_peer_address; }
    uint16_t peer_port() const { return m_peer_port; }
    std::string local_address() const { return m_local_address; }
    uint16_t local_port() const { return m_local_port; }

    // For a connection between two loopback addresses: the uid the kernel
    // records for the client's socket (asked through sock_diag over netlink by
    // both ends' addresses and ports). NotFound when the kernel knows no such
    // socket, InvalidArgument when either end is not a loopback address.
    Result<uid_t> loopback_peer_uid() const;

private:
    explicit AsyncSocket(UniqueFd fd);
    void read_addresses();

    UniqueFd m_fd;
    std::string m_peer_address;
    uint16_t m_peer_port { 0 };
    std::string m_local_address;
    uint16_t m_local_port { 0 };
};

} // namespace kov::platform
