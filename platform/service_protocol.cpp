/*
 * Turns service requests and statuses into fixed-size packets and back, and carries them over a
 * Unix SOCK_SEQPACKET socket. A client gets a descriptor from connect_to_supervisor, builds a
 * Request with make_request and passes both to exchange; status_of then turns the Reply into a
 * status or an error. The answering side reads the name with name_of and fills its answer with
 * make_reply. The conversions hold no state, and lengths and codes are bounded again on reading
 * because they come from the peer.
 */
#include "platform/service_protocol.h"

#include "platform/machine.h"
#include "platform/runtime_folder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

namespace kov::platform::service_protocol {

namespace {

// Shared by connect_to_supervisor and exchange, so that a missing folder, a socket nobody listens
// on and a connection closed before the reply all reach the caller as the same NotFound.
Error not_running()
{
    return make_error(ErrorCode::NotFound, "the service manager is not running");
}

} // namespace

std::string services_folder()
{
    return machine().runtime_dir + "/services";
}

Request make_request(RequestKind kind, std::string_view name, uint32_t control)
{
    Request request;
    request.kind = uint32_t(kind);
    request.control = control;
    request.name_length = uint32_t(std::min(name.size(), kNameCapacity));
    // A default string_view has a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (request.name_length > 0)
        std::memcpy(request.name, name.data(), request.name_length);
    return request;
}

std::string name_of(const Request& request)
{
    // A name of 128 bytes fills the array and leaves no terminator, so the length decides. The min
    // keeps a claimed length of 4000 from reading past the array.
    return std::string(request.name, std::min<size_t>(request.name_length, kNameCapacity));
}

Reply make_reply(const ServiceStatus& status, std::string_view text)
{
    Reply reply;
    reply.state = uint32_t(status.state);
    reply.pid = status.pid;
    reply.exit_code = status.exit_code;
    reply.check_point = status.check_point;
    // The wire field is unsigned and 32 bits wide: a hint of -5 ms goes out as 0, and one too
    // large as UINT32_MAX.
    reply.wait_hint_ms = uint32_t(std::clamp<int64_t>(status.wait_hint.count(), 0, UINT32_MAX));
    reply.text_length = uint32_t(std::min(text.size(), kTextCapacity));
    if (reply.text_length > 0)
        std::memcpy(reply.text, text.data(), reply.text_length);
    return reply;
}

Reply make_reply(const Error& error)
{
    Reply reply = make_reply(ServiceStatus {}, error.message);
    // Shifted by one because 0 on the wire means success: a code of value 0 travels as 1, and
    // status_of takes the one off again.
    reply.error = 1 + uint32_t(error.code);
    return reply;
}

std::string text_of(const Reply& reply)
{
    return std::string(reply.text, std::min<size_t>(reply.text_length, kTextCapacity));
}

Result<ServiceStatus> status_of(const Reply& reply)
{
    if (reply.error != 0) {
        uint32_t code = reply.error - 1;
        // Numbers above Io become Io, so the cast below yields no value beyond it; the peer's text
        // is kept.
        if (code > uint32_t(ErrorCode::Io))
            code = uint32_t(ErrorCode::Io);
        return make_error(ErrorCode(code), text_of(reply));
    }
    ServiceStatus status;
    // The numbers are matched one by one instead of cast, so an unknown state reads as Stopped.
    switch (reply.state) {
    case uint32_t(ServiceState::StartPending): status.state = ServiceState::StartPending; break;
    case uint32_t(ServiceState::StopPending): status.state = ServiceState::StopPending; break;
    case uint32_t(ServiceState::Running): status.state = ServiceState::Running; break;
    default: status.state = ServiceState::Stopped; break;
    }
    // Calls such as kill take a negative pid for a process group, so anything below 1 becomes 0.
    status.pid = reply.pid > 0 ? reply.pid : 0;
    status.exit_code = reply.exit_code;
    status.check_point = reply.check_point;
    status.wait_hint = Millis(reply.wait_hint_ms);
    return status;
}

Result<UniqueFd> connect_to_supervisor()
{
    auto folder = open_runtime_folder(services_folder(), FolderSharing::RootOnly, FolderCreation::Never);
    if (!folder.ok())
        return folder.error().code == ErrorCode::NotFound ? not_running() : folder.error();

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string path = path_in_folder(folder->get(), kSocketName);
    // Equality is refused too, because the copy below includes the terminating null.
    if (path.size() >= sizeof address.sun_path)
        return make_error(ErrorCode::InvalidArgument, "socket path too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!socket.valid())
        return Error::from_errno("socket");
    int connected;
    do
        connected = ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        // ENOENT means there is no socket file; ECONNREFUSED means the file is there but nobody
        // listens on it.
        if (errno == ENOENT || errno == ECONNREFUSED)
            return not_running();
        return Error::from_errno("connect to the service manager");
    }
    ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return Error::from_errno("SO_PEERCRED");
    // Only root's supervisor is the service manager; anyone else could listen here only by mistake.
    if (peer.uid != 0)
        return make_error(ErrorCode::AccessDenied, "the service manager's socket is not root's");
    return socket;
}

Status send_packet(int fd, const void* data, size_t length)
{
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE, handled below, where a SIGPIPE could end
        // the process.
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == ssize_t(length))
            return {};
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return make_error(ErrorCode::Busy, "the peer takes no more now");
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
            return make_error(ErrorCode::NotFound, "the peer has gone");
        return Error::from_errno("send");
    }
}

Status receive_packet(int fd, void* data, size_t length)
{
    for (;;) {
        // One byte more than expected tells a longer packet from a fitting one.
        std::vector<char> buffer(length + 1);
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return make_error(ErrorCode::Busy, "nothing to receive");
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return make_error(ErrorCode::NotFound, "the peer has gone");
        if (n < 0)
            return Error::from_errno("recv");
        // For a Reply of 544 bytes the buffer holds 545: a packet of 600 is cut to 545 and refused
        // here. The caller's memory is still untouched at this point.
        if (size_t(n) != length)
            return make_error(ErrorCode::InvalidArgument, "a packet of the wrong size");
        std::memcpy(data, buffer.data(), length);
        // Request, Reply and ControlMessage all begin with the magic. The caller's memory must
        // therefore hold at least four bytes, aligned for a uint32_t.
        if (*static_cast<const uint32_t*>(data) != kMagic)
            return make_error(ErrorCode::InvalidArgument, "a packet of another protocol");
        return {};
    }
}

Result<Reply> exchange(int fd, const Request& request, Millis timeout)
{
    // A fresh connection's queue is empty: the request goes out at once.
    KOV_TRY(send_packet(fd, &request, sizeof request));
    // Real time, not the profile's time_scale: this bounds how long a loaded
    // machine may take to answer, not a time-out of the system's own.
    auto end = std::chrono::steady_clock::now() + timeout;
    // Receiving comes before the clock is read, so a reply that is already there counts even when
    // the time is up. A Reply carries nothing that ties it to its request: after TimedOut, a late
    // one would be taken for the answer to the next request on this descriptor.
    for (;;) {
        Reply reply;
        auto received = receive_packet(fd, &reply, sizeof reply);
        if (received.ok())
            return reply;
        if (received.error().code != ErrorCode::Busy)
            return received.error().code == ErrorCode::NotFound ? not_running() : received.error();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return make_error(ErrorCode::TimedOut, "the service manager did not answer in time");
        // The cast above rounds down, so 2.7 ms left counts as 2 and poll waits 3 instead of
        // waking early. Its result is not needed: after data, a time-out or a signal, the next
        // turn tries to receive and looks at the clock again.
        pollfd item { fd, POLLIN, 0 };
        ::poll(&item, 1, int(std::min<long long>(left.count() + 1, INT_MAX)));
    }
}

} // namespace kov::platform::service_protocol
