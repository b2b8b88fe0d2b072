/*
 * Opens many HTTP clients on one stream and counts the JPEG pictures each receives. The
 * constructor connects and sends the requests on the caller's thread, then starts run(), which
 * waits on the sockets with epoll and lets read_from() pass the bytes to that connection's
 * StreamCutter. The cutter strips the head, joins chunks and cuts at the boundary. Slow clients
 * read against an allowance that run() tops up as time passes. Once the thread runs, counts are
 * written and copied under m_mutex.
 */
#include "tests/support/stream_reader.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kov::testing {

namespace {

constexpr size_t kHeadLimit = 64 * 1024;
constexpr size_t kReadSize = 64 * 1024;
// The slow clients' receive buffer, so that the server feels their pace
// soon instead of filling megabytes of the loopback's buffers first.
constexpr int kSlowReceiveBuffer = 8 * 1024;
// The longest epoll_wait sleeps, and so roughly how often slow clients are topped up and how soon
// a stop is noticed.
constexpr auto kTick = std::chrono::milliseconds(10);

std::string lowered(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string_view trimmed(std::string_view text, std::string_view characters)
{
    while (!text.empty() && characters.find(text.front()) != std::string_view::npos)
        text.remove_prefix(1);
    while (!text.empty() && characters.find(text.back()) != std::string_view::npos)
        text.remove_suffix(1);
    return text;
}

// The boundary parameter of the head's Content-Type, unquoted; "" when none.
std::string boundary_of(const std::string& head)
{
    // The search uses the lower-case copy but the value is cut from the original, as boundaries
    // are case-sensitive. Lowering keeps the length, so positions hold in both.
    const std::string lower = lowered(head);
    size_t type = lower.find("\r\ncontent-type:");
    if (type == std::string::npos)
        return "";
    // The + 2 steps over the line end in front of the header, which would otherwise be found as
    // its end.
    size_t line_end = lower.find("\r\n", type + 2);
    size_t at = lower.find("boundary=", type);
    if (at == std::string::npos || at > line_end)
        return "";
    at += std::strlen("boundary=");
    // The head passed in keeps its last line end, so a value in the last header has an end too.
    size_t end = head.find_first_of(";\r", at);
    return std::string(trimmed(std::string_view(head).substr(at, end - at), " \t\""));
}

// Cuts one answer's bytes, fed in pieces of any size, at its boundary,
// its chunks first joined when it came chunked. The delimiter is looked for
// as the boundary text itself, with or without the two dashes in front of
// it: some servers announce the dashes with the boundary, some do not.
class StreamCutter {
public:
    // Gathers bytes until the blank line after the head, which may arrive split over several
    // pieces, then treats what is left of that piece as body. The byte count includes the head.
    void feed(const char* data, size_t size, StreamClientCounts& counts)
    {
        counts.bytes += size;
        if (m_head_done) {
            take_body(data, size, counts);
            return;
        }
        m_head.append(data, size);
        size_t end = m_head.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (m_head.size() > kHeadLimit) {
                counts.error = "an endless answer head";
                m_head.clear();
            }
            return;
        }
        const std::string head = m_head.substr(0, end + 2);
        const std::string rest = m_head.substr(end + 4);
        m_head.clear();
        m_head_done = true;
        // In "HTTP/1.1 200 OK" the status starts at index 9.
        if (head.rfind("HTTP/1.", 0) == 0 && head.size() > 12)
            counts.status = std::atoi(head.c_str() + 9);
        m_boundary = boundary_of(head);
        m_chunked = lowered(head).find("\r\ntransfer-encoding: chunked") != std::string::npos;
        take_body(rest.data(), rest.size(), counts);
    }

private:
    void take_body(const char* data, size_t size, StreamClientCounts& counts)
    {
        // An empty boundary would match everywhere and keep cut() looping for ever, so such an
        // answer has only its bytes counted.
        if (m_boundary.empty())
            return;
        if (m_chunked)
            join_chunks(data, size, counts);
        else
            m_bytes.append(data, size);
        cut(counts);
    }

    // Chunk by chunk: a size line (hex, maybe with extensions), the data,
    // its line end; a chunk of size 0 ends the body.
    void join_chunks(const char* data, size_t size, StreamClientCounts& counts)
    {
        // The state lives in members, as a piece may end anywhere, even within a size line. For
        // "1a\r\n" m_line holds "1a\r"; strtoul stops at the \r and gives 26.
        for (size_t at = 0; at < size;) {
            if (m_chunk_state == Chunk::Data) {
                size_t take = std::min(size - at, m_chunk_left);
                m_bytes.append(data + at, take);
                at += take;
                m_chunk_left -= take;
                if (m_chunk_left == 0)
                    m_chunk_state = Chunk::DataEnd;
                continue;
            }
            const char c = data[at++];
            // What follows the last chunk, such as trailers, is ignored.
            if (m_chunk_state == Chunk::Ended)
                return;
            if (m_chunk_state == Chunk::DataEnd) {
                if (c == '\n')
                    m_chunk_state = Chunk::Size;
                continue;
            }
            if (c != '\n') {
                m_line += c;
                if (m_line.size() > 128) {
                    counts.error = "a broken chunk size line";
                    m_chunk_state = Chunk::Ended;
                }
                continue;
            }
            m_chunk_left = std::strtoul(m_line.c_str(), nullptr, 16);
            m_line.clear();
            m_chunk_state = m_chunk_left == 0 ? Chunk::Ended : Chunk::Data;
        }
    }

    // Takes out each part that has a boundary on both sides and leaves the unfinished one in
    // m_bytes. Bytes before the first boundary are dropped.
    void cut(StreamClientCounts& counts)
    {
        for (;;) {
            // After a vain search of 1000 bytes for a boundary of 10, the next starts at 991, so a
            // long picture is not searched from its start with each piece.
            size_t at = m_bytes.find(m_boundary, m_scan_from);
            if (at == std::string::npos) {
                // A boundary may be cut off at the end: look again from there.
                m_scan_from = m_bytes.size() - std::min(m_bytes.size(), m_boundary.size() - 1);
                if (!m_in_part) {
                    m_bytes.erase(0, m_scan_from);
                    m_scan_from = 0;
                }
                return;
            }
            if (m_in_part)
                take_part(std::string_view(m_bytes).substr(0, at), counts);
            // take_part() reads a view into m_bytes, so the erase has to come after it.
            m_bytes.erase(0, at + m_boundary.size());
            m_in_part = true;
            m_scan_from = 0;
        }
    }

    void take_part(std::string_view part, StreamClientCounts& counts)
    {
        size_t headers_end = part.find("\r\n\r\n");
        if (headers_end == std::string_view::npos) {
            ++counts.broken;
            return;
        }
        // The picture ends with its end marker; line ends and the dashes of
        // the next delimiter come after it.
        std::string_view picture = part.substr(headers_end + 4);
        while (!picture.empty() && (picture.back() == '\r' || picture.back() == '\n' || picture.back() == '-'))
            picture.remove_suffix(1);
        // A JPEG starts with FF D8 and ends with FF D9; a part cut short lacks the end and counts
        // as broken.
        const bool jpeg = picture.size() >= 4 && uint8_t(picture[0]) == 0xFF && uint8_t(picture[1]) == 0xD8
            && uint8_t(picture[picture.size() - 2]) == 0xFF && uint8_t(picture.back()) == 0xD9;
        if (!jpeg) {
            ++counts.broken;
            return;
        }
        // Compares with the picture directly before: A, A, B, A makes four pictures and one
        // repeat. A broken part in between does not reset this.
        const size_t hash = std::hash<std::string_view>()(picture);
        if (m_have_last && hash == m_last_hash)
            ++counts.repeats;
        m_have_last = true;
        m_last_hash = hash;
        ++counts.pictures;
    }

    enum class Chunk { Size, Data, DataEnd, Ended };

    bool m_head_done { false };
    std::string m_head;
    std::string m_boundary;
    bool m_chunked { false };
    Chunk m_chunk_state { Chunk::Size };
    size_t m_chunk_left { 0 };
    std::string m_line;
    std::string m_bytes; // the body's bytes from the part under way on
    bool m_in_part { false };
    size_t m_scan_from { 0 };
    bool m_have_last { false };
    size_t m_last_hash { 0 };
};

} // namespace

// The epoll event holds a bare pointer to it, so each is allocated on its own and has to outlive
// the thread.
struct StreamReader::Connection {
    int fd { -1 };
    bool slow { false };
    bool armed { false };
    double allowance { 0 }; // bytes a slow client may still read
    StreamCutter cutter;
    StreamClientCounts counts;
};

// The first connections are the fast ones: with 3 clients and 2 slow ones, numbers 3 and 4 are
// slow. A failed step is noted in that client's counts and the rest go on, so counts() has an
// entry for each client asked for.
StreamReader::StreamReader(const StreamRequest& request, size_t clients, size_t slow_clients, size_t slow_bytes_per_second)
    : m_epoll(::epoll_create1(EPOLL_CLOEXEC))
    , m_slow_rate(slow_bytes_per_second)
{
    std::string text = "GET " + request.path + " HTTP/1.1\r\nHost: " + request.host + ":" + std::to_string(request.port) + "\r\n";
    if (!request.authorization.empty())
        text += "Authorization: " + request.authorization + "\r\n";
    text += "\r\n";
    // The host has to be a numeric IPv4 address, as inet_pton looks up no names.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(request.port);
    ::inet_pton(AF_INET, request.host.c_str(), &address.sin_addr);

    for (size_t number = 0; number < clients + slow_clients; ++number) {
        auto connection = std::make_unique<Connection>();
        connection->slow = number >= clients;
        auto fail = [&](const char* step) {
            connection->counts.error = std::string(step) + ": " + std::strerror(errno);
            connection->counts.ended = true;
        };
        // Stays blocking until the request is out, so connect() and send() finish here. The
        // receive buffer is set before connect(), as the TCP window is settled then.
        connection->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connection->fd < 0) {
            fail("socket");
        } else if (connection->slow
            && ::setsockopt(connection->fd, SOL_SOCKET, SO_RCVBUF, &kSlowReceiveBuffer, sizeof kSlowReceiveBuffer) != 0) {
            fail("receive buffer");
        } else if (::connect(connection->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            fail("connect");
        } else if (::send(connection->fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) {
            fail("send");
        } else {
            ::fcntl(connection->fd, F_SETFL, ::fcntl(connection->fd, F_GETFL) | O_NONBLOCK);
            epoll_event event {};
            event.data.ptr = connection.get();
            if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, connection->fd, &event) != 0)
                fail("epoll");
            else
                arm(*connection, true);
        }
        m_connections.push_back(std::move(connection));
    }
    // Comes last because run() walks m_connections without a lock, so the list must be complete.
    m_thread = std::thread([this] { run(); });
}

StreamReader::~StreamReader()
{
    // The thread may still be reading, so it is joined before any descriptor is closed.
    m_stopping = true;
    m_thread.join();
    for (auto& connection : m_connections) {
        if (connection->fd >= 0)
            ::close(connection->fd);
    }
    ::close(m_epoll);
}

std::vector<StreamClientCounts> StreamReader::counts() const
{
    std::lock_guard lock(m_mutex);
    std::vector<StreamClientCounts> result;
    for (const auto& connection : m_connections)
        result.push_back(connection->counts);
    return result;
}

// Changes the events asked for while the socket stays registered. Without the switch-off,
// level-triggered epoll would report a slow client's waiting data over and over.
void StreamReader::arm(Connection& connection, bool on)
{
    epoll_event event {};
    event.events = on ? EPOLLIN | EPOLLRDHUP : 0;
    event.data.ptr = &connection;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, connection.fd, &event) == 0)
        connection.armed = on;
}

void StreamReader::run()
{
    epoll_event events[64];
    auto last = std::chrono::steady_clock::now();
    while (!m_stopping.load()) {
        int ready = ::epoll_wait(m_epoll, events, 64, int(kTick.count()));
        for (int i = 0; i < ready; ++i)
            read_from(*static_cast<Connection*>(events[i].data.ptr));
        // The slow clients earn their bytes with the time that passed, at
        // most a tenth of a second's worth, and read again once they have some.
        auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - last).count();
        last = now;
        for (auto& connection : m_connections) {
            if (!connection->slow || connection->counts.ended)
                continue;
            // At 1000 bytes a second, 10 ms earn 10 bytes and the sum stops at 100, so a pause
            // cannot be saved up for a burst.
            connection->allowance = std::min(connection->allowance + seconds * double(m_slow_rate), double(m_slow_rate) / 10);
            if (!connection->armed && connection->allowance >= 1)
                arm(*connection, true);
        }
    }
}

void StreamReader::read_from(Connection& connection)
{
    char buffer[kReadSize];
    size_t wanted = sizeof buffer;
    if (connection.slow)
        wanted = std::min(wanted, size_t(connection.allowance));
    // Less than one byte truncates to 0, and a read of 0 bytes would look like the end of the
    // stream. The client is switched off until run() has earned it a byte.
    if (wanted == 0) {
        arm(connection, false);
        return;
    }
    ssize_t length = ::read(connection.fd, buffer, wanted);
    // Nothing was lost: epoll reports the socket again while data waits.
    if (length < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    // Guards the counts, which the cutter also writes; the read itself is done without it.
    std::lock_guard lock(m_mutex);
    // A length of 0 is the server's orderly close, so the client ends without an error text. The
    // socket leaves epoll, which would keep reporting it, and is closed in the destructor.
    if (length <= 0) {
        if (length < 0)
            connection.counts.error = std::string("read: ") + std::strerror(errno);
        connection.counts.ended = true;
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, connection.fd, nullptr);
        connection.armed = false;
        return;
    }
    connection.cutter.feed(buffer, size_t(length), connection.counts);
    if (connection.slow) {
        connection.allowance -= double(length);
        if (connection.allowance < 1)
            arm(connection, false);
    }
}

} // namespace kov::testing
