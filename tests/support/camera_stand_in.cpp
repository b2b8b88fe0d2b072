/*
 * Plays an IP camera over HTTP on the loopback address, answering with one JPEG, a multipart
 * stream or an error status. accept_loop() gives each connection a worker thread in serve(), which
 * collects a request head, records it and has answer() build the reply; write_answer() cuts the
 * reply into pieces and send_all() sends them. Options, recorded heads, the picture counter and
 * the socket and worker lists are shared under m_mutex. Socket waits are short polls, so that
 * m_stopping can end them. CameraStandInProcess runs the same server in a forked child.
 */
#include "tests/support/camera_stand_in.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace kov::testing {

namespace {

constexpr char kBoundary[] = "kovraboundary";
// Bounds how long a waiting thread can overlook m_stopping, and with it how long the destructor
// waits for that thread.
constexpr int kPollStepMs = 20;
// Checked before each read of up to 4096 bytes, so a head without an end can grow to 20480 bytes
// before serve() gives up.
constexpr size_t kHeadLimit = 16384;

std::string lowered(std::string text)
{
    // The unsigned char matters: std::tolower is undefined for negative values, which a plain char
    // above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The bytes as chunks of at most kStreamChunk bytes each.
std::string in_chunks(const std::string& bytes)
{
    // The closing chunk of size 0 is not added here, because a stream is made of several calls;
    // answer() adds it after the last one.
    std::string chunks;
    for (size_t at = 0; at < bytes.size(); at += CameraStandInOptions::kStreamChunk) {
        const size_t size = std::min(CameraStandInOptions::kStreamChunk, bytes.size() - at);
        char line[32];
        // Chunk sizes are hexadecimal: 26 bytes get the line "1a".
        std::snprintf(line, sizeof line, "%zx\r\n", size);
        chunks += line + bytes.substr(at, size) + "\r\n";
    }
    return chunks;
}

std::string status_text(int status)
{
    switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Any other code still gets a well-formed status line, such as "HTTP/1.1 503 Status".
    default: return "Status";
    }
}

// The value of a header line of the request head, or "" without one.
std::string header_value(const std::string& head, const std::string& name)
{
    std::string lower = lowered(head);
    // The leading line break ties the name to the start of a line, so neither the request line nor
    // the tail of a longer header name matches.
    std::string key = "\r\n" + lowered(name) + ":";
    size_t at = lower.find(key);
    if (at == std::string::npos)
        return {};
    // Lowering keeps the length, so a position found in the lowered copy holds in the head, whose
    // value keeps its case. Base64 log-ins need that.
    size_t start = at + key.size();
    size_t end = head.find("\r\n", start);
    std::string value = head.substr(start, end - start);
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

} // namespace

// Once this returns, clients can connect: the socket already listens, and the kernel queues
// connections until the acceptor takes them.
CameraStandIn::CameraStandIn(CameraStandInOptions options)
    : m_options(std::move(options))
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0)
        throw std::runtime_error("camera stand-in: no socket");
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 64) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("camera stand-in: cannot listen");
    m_port = ntohs(address.sin_port);
    // Started last, since the thread uses the listener at once.
    m_acceptor = std::thread([this] { accept_loop(); });
}

// The order matters. Joining the acceptor first means no socket or worker is added later; shutting
// the sockets down then wakes workers and ends their connections; the sockets are closed only when
// no worker can still use them.
CameraStandIn::~CameraStandIn()
{
    m_stopping.store(true);
    m_acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_mutex);
        for (int socket : m_sockets)
            ::shutdown(socket, SHUT_RDWR);
        // Moved out so that the joins happen without the lock: a worker may need m_mutex before it
        // can end.
        workers = std::move(m_workers);
    }
    for (std::thread& worker : workers)
        worker.join();
    for (int socket : m_sockets)
        ::close(socket);
    ::close(m_listener);
}

// Takes effect with the next request, also on an open connection; an endless stream under way
// takes over only the pictures, the pause and the picture callback.
void CameraStandIn::set_options(CameraStandInOptions options)
{
    std::lock_guard lock(m_mutex);
    m_options = std::move(options);
}

CameraStandInOptions CameraStandIn::options() const
{
    std::lock_guard lock(m_mutex);
    return m_options;
}

// Counts across all connections since construction, refused log-ins included.
int CameraStandIn::requests() const
{
    std::lock_guard lock(m_mutex);
    return int(m_heads.size());
}

std::vector<std::string> CameraStandIn::request_heads() const
{
    std::lock_guard lock(m_mutex);
    return m_heads;
}

// The count is the total so far, not the number of new requests. False after 30 seconds without
// reaching it. A head is recorded before its answer is sent, so the answer may still be under way
// on return.
bool CameraStandIn::wait_for_requests(int count) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return int(m_heads.size()) >= count; });
}

std::string CameraStandIn::base64(const std::string& text)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for texts shorter than two bytes.
    for (; i + 2 < text.size(); i += 3) {
        uint32_t v = uint8_t(text[i]) << 16 | uint8_t(text[i + 1]) << 8 | uint8_t(text[i + 2]);
        out += { digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63] };
    }
    // One byte left over gives two digits and two pads, two bytes give three digits and one pad:
    // "f" becomes "Zg==", "fo" becomes "Zm8=".
    if (i + 1 == text.size()) {
        uint32_t v = uint8_t(text[i]) << 16;
        out += { digits[v >> 18], digits[(v >> 12) & 63], '=', '=' };
    } else if (i + 2 == text.size()) {
        uint32_t v = uint8_t(text[i]) << 16 | uint8_t(text[i + 1]) << 8;
        out += { digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '=' };
    }
    return out;
}

void CameraStandIn::accept_loop()
{
    while (!m_stopping.load()) {
        pollfd wanted { m_listener, POLLIN, 0 };
        if (::poll(&wanted, 1, kPollStepMs) <= 0)
            continue;
        int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;
        // Without Nagle's algorithm small pieces go out as they are written instead of being held
        // back and joined.
        int one = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        m_connections.fetch_add(1);
        // The socket and its worker are entered under one lock; the new worker waits for it when
        // it records its first head.
        std::lock_guard lock(m_mutex);
        m_sockets.push_back(socket);
        m_workers.emplace_back([this, socket] { serve(socket); });
    }
}

void CameraStandIn::serve(int socket)
{
    // Lives across requests: bytes that arrive after one head are kept as the start of the next.
    std::string received;
    bool keep_alive = true;
    while (keep_alive && !m_stopping.load()) {
        size_t end;
        while ((end = received.find("\r\n\r\n")) == std::string::npos) {
            if (received.size() > kHeadLimit || m_stopping.load())
                return;
            pollfd wanted { socket, POLLIN, 0 };
            if (::poll(&wanted, 1, kPollStepMs) <= 0)
                continue;
            char buffer[4096];
            ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
            // The client has closed or the connection failed; the flag carries this out of the
            // inner loop.
            if (got <= 0) {
                keep_alive = false;
                break;
            }
            received.append(buffer, size_t(got));
        }
        if (!keep_alive)
            break;
        // Keeps the last header's line break and drops the empty line, so header_value() finds an
        // end for every header.
        std::string head = received.substr(0, end + 2);
        received.erase(0, end + 4);
        {
            std::lock_guard lock(m_mutex);
            m_heads.push_back(head);
        }
        m_changed.notify_all();
        // options() hands over a copy, so set_options() cannot change an answer while it is being
        // built.
        if (!answer(socket, head, options(), keep_alive))
            break;
    }
    // The socket stays open until the destructor, so that its number is not
    // reused while the destructor may still shut it down.
    ::shutdown(socket, SHUT_RDWR);
}

// False ends the connection. With true, keep_alive decides whether serve() waits for another
// request; it is left as it was for 401 and other error answers, whose length is given.
bool CameraStandIn::answer(int socket, const std::string& head, const CameraStandInOptions& options, bool& keep_alive)
{
    // Bytes sent over all writes of this answer, which stall_after is measured against.
    size_t answered = 0;
    auto name = [&](const std::string& header) { return options.lower_case_headers ? lowered(header) : header; };
    std::string cookie = options.set_cookie.empty() ? "" : name("Set-Cookie") + ": " + options.set_cookie + "\r\n";

    // Comes before the status, so a wrong log-in gets 401 even where another status is set.
    if (options.login && header_value(head, "Authorization") != "Basic " + base64(*options.login)) {
        std::string text = "HTTP/1.1 401 Unauthorized\r\n" + name("WWW-Authenticate") + ": Basic realm=\"camera\"\r\n" + cookie
            + name("Content-Length") + ": 0\r\n\r\n";
        return write_answer(socket, text, options, answered);
    }
    if (options.status != 200) {
        std::string body = "no picture here";
        std::string text = "HTTP/1.1 " + std::to_string(options.status) + " " + status_text(options.status) + "\r\n" + cookie
            + name("Content-Type") + ": text/plain\r\n" + name("Content-Length") + ": " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return write_answer(socket, text, options, answered);
    }
    std::vector<std::vector<uint8_t>> pictures;
    {
        // The counter is shared by all connections. Taking a finite stream's pictures under one
        // lock gives each client an unbroken run: with three pictures and the counter at 7, the
        // next are 1, 2, 0.
        std::lock_guard lock(m_mutex);
        if (options.pictures.empty())
            return false;
        // An endless stream takes one picture here, sent along with the headers; the loop below
        // fetches the rest.
        size_t count = options.answer == CameraStandInOptions::Answer::Stream && options.stream_pictures == 0 ? 1 : options.stream_pictures;
        if (options.answer == CameraStandInOptions::Answer::SinglePicture)
            count = 1;
        for (size_t i = 0; i < count; ++i)
            pictures.push_back(options.pictures[m_next_picture++ % options.pictures.size()]);
    }
    auto as_text = [](const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };

    if (options.answer == CameraStandInOptions::Answer::SinglePicture) {
        std::string text = "HTTP/1.1 200 OK\r\n" + cookie + name("Content-Type") + ": image/jpeg\r\n";
        if (options.content_length)
            text += name("Content-Length") + ": " + std::to_string(pictures[0].size()) + "\r\n";
        else
            text += name("Connection") + ": close\r\n";
        text += "\r\n" + as_text(pictures[0]);
        // Without a length only the end of the connection tells the client that the picture is
        // complete.
        keep_alive = options.content_length;
        return write_answer(socket, text, options, answered);
    }

    keep_alive = false;
    std::string boundary = options.quote_boundary ? std::string("\"") + kBoundary + "\"" : kBoundary;
    std::string text = "HTTP/1.1 200 OK\r\n" + cookie + name("Content-Type") + ": multipart/x-mixed-replace; boundary=" + boundary
        + "\r\n" + (options.chunked ? name("Transfer-Encoding") + ": chunked\r\n" : "") + name("Connection") + ": close\r\n\r\n";
    auto body = [&](const std::string& bytes) { return options.chunked ? in_chunks(bytes) : bytes; };
    auto part = [&](const std::vector<uint8_t>& picture) {
        // The boundary is bare here even when the header quotes it: the quotes belong to the
        // header's syntax, not to the boundary.
        std::string bytes = std::string("--") + kBoundary + "\r\n" + name("Content-Type") + ": image/jpeg\r\n";
        if (options.content_length)
            bytes += name("Content-Length") + ": " + std::to_string(picture.size()) + "\r\n";
        // The length covers the picture alone, without the line break that follows it; chunking is
        // laid over the whole part, headers included.
        return body(bytes + "\r\n" + as_text(picture) + "\r\n");
    };
    if (options.stream_pictures > 0) {
        for (const auto& picture : pictures)
            text += part(picture);
        text += body(std::string("--") + kBoundary + "--\r\n");
        // The empty chunk ends the chunked body, after the closing boundary.
        if (options.chunked)
            text += "0\r\n\r\n";
        return write_answer(socket, text, options, answered);
    }
    // Endless: picture after picture until the client goes.
    text += part(pictures[0]);
    if (!write_answer(socket, text, options, answered))
        return false;
    // The pictures and the pause come from the options of the moment, so
    // that set_options() changes the scene of a stream under way.
    int interval_ms = options.stream_interval_ms;
    // Boundary style, chunking and piece sizes stay those of the request, since the client has
    // already been told how to read the stream.
    while (!m_stopping.load()) {
        if (interval_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
        std::vector<uint8_t> picture;
        std::function<void(size_t)> sending;
        size_t index = 0;
        {
            std::lock_guard lock(m_mutex);
            // Falls back to the request's pictures when the current options have none, so the
            // modulo never divides by zero.
            const auto& now = m_options.pictures.empty() ? options.pictures : m_options.pictures;
            index = m_next_picture++ % now.size();
            // Copied, because set_options() may replace the list as soon as the lock is released.
            picture = now[index];
            interval_ms = m_options.stream_interval_ms;
            sending = m_options.on_stream_picture;
        }
        // Called without the lock, so the callback may itself call set_options() or requests().
        // The stream's first picture does not pass through here.
        if (sending)
            sending(index);
        if (!write_answer(socket, part(picture), options, answered))
            return false;
    }
    return false;
}

bool CameraStandIn::write_answer(int socket, const std::string& bytes, const CameraStandInOptions& options, size_t& answered)
{
    size_t limit = bytes.size();
    bool stall = false;
    // Sends only up to the stall point: with stall_after 1000, 900 bytes answered and 300 to
    // write, the limit is 100. Reaching the point exactly stalls as well.
    if (options.stall_after && answered + bytes.size() >= *options.stall_after) {
        limit = *options.stall_after - std::min(answered, *options.stall_after);
        stall = true;
    }
    size_t written = 0;
    size_t piece = 0;
    while (written < limit) {
        // The sizes are used in turn, starting anew with each call: 1, 5 and 777 cut 1000 bytes
        // into 1, 5, 777, 1, 5 and 211. A size of 0 counts as 1, or the loop would not advance.
        size_t size = options.piece_sizes.empty() ? limit - written : std::max<size_t>(options.piece_sizes[piece++ % options.piece_sizes.size()], 1);
        size = std::min(size, limit - written);
        if (!send_all(socket, bytes.data() + written, size))
            return false;
        written += size;
        if (options.piece_pause_ms > 0 && written < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(options.piece_pause_ms));
    }
    answered += written;
    if (stall) {
        hold_until_closed(socket);
        return false;
    }
    return true;
}

bool CameraStandIn::send_all(int socket, const char* data, size_t size)
{
    while (size > 0) {
        if (m_stopping.load())
            return false;
        pollfd wanted { socket, POLLOUT, 0 };
        if (::poll(&wanted, 1, kPollStepMs) <= 0)
            continue;
        // MSG_NOSIGNAL turns a closed connection into an error; without it SIGPIPE could end the
        // whole test program.
        ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

void CameraStandIn::hold_until_closed(int socket)
{
    while (!m_stopping.load()) {
        pollfd wanted { socket, POLLIN, 0 };
        if (::poll(&wanted, 1, kPollStepMs) > 0) {
            char buffer[256];
            // What the client still sends is read and dropped; left unread, it would hide the end
            // of the connection behind it.
            if (::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT) <= 0)
                return;
        }
    }
}

// Two pipes join the processes: one brings the port to the parent, the other holds the child until
// its writing end closes. O_CLOEXEC keeps programs executed later from inheriting that end and so
// keeping the child alive.
CameraStandInProcess::CameraStandInProcess(const CameraStandInOptions& options)
{
    int port_pipe[2], hold_pipe[2];
    if (::pipe2(port_pipe, O_CLOEXEC) != 0)
        return;
    if (::pipe2(hold_pipe, O_CLOEXEC) != 0) {
        ::close(port_pipe[0]);
        ::close(port_pipe[1]);
        return;
    }
    m_pid = ::fork();
    // The child closes its own copy of the hold pipe's writing end, or its read would never see
    // the end. It leaves through _exit(), so the exit handlers copied from the test program do not
    // run twice.
    if (m_pid == 0) {
        ::close(port_pipe[0]);
        ::close(hold_pipe[1]);
        {
            CameraStandIn camera(options);
            uint16_t port = camera.port();
            (void)!::write(port_pipe[1], &port, sizeof port);
            // Serves until the parent closes its end (or ends itself).
            char byte;
            while (::read(hold_pipe[0], &byte, 1) > 0) { }
        }
        ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(hold_pipe[0]);
    m_hold = hold_pipe[1];
    // The parent has closed its writing end, so a child that dies before reporting gives a short
    // read instead of a hang; port 0 marks the failure.
    if (m_pid < 0 || ::read(port_pipe[0], &m_port, sizeof m_port) != sizeof m_port)
        m_port = 0;
    ::close(port_pipe[0]);
}

CameraStandInProcess::~CameraStandInProcess()
{
    // Closing comes before waiting: the child ends only when this pipe does, so the other order
    // would wait forever.
    if (m_hold >= 0)
        ::close(m_hold);
    if (m_pid > 0)
        ::waitpid(m_pid, nullptr, 0);
}

// The port is bound but never listened on, so connecting to it is refused, and while the object
// lives the kernel does not hand the port to another socket.
RefusingPort::RefusingPort()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    m_port = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace kov::testing
