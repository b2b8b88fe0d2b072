/*
 * Talks to an HTTP server on the loopback address at three levels: a raw socket whose every send,
 * pause, half-close and reset the test decides, curl as a child process, and a browser driver
 * script. Raw bytes and curl's output can both go through parse_http_response(), which curl_get()
 * does itself. The raw client's reads work against a deadline and take first from m_kept, where
 * ended_by_server() leaves what it received while waiting. The port functions at the end probe by
 * binding a socket and closing it again, so their answer holds only for that moment.
 */
#include "tests/support/raw_http_client.h"

#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fstream>
#include <random>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kov::testing {

namespace {

// Never negative, because poll() takes a negative timeout as "wait without limit". Once the
// deadline has passed, 0 still lets poll() report data that is already there.
int remaining_ms(std::chrono::steady_clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    return left < 0 ? 0 : int(left);
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

RawHttpClient::RawHttpClient(const std::string& local_address, uint16_t port, int receive_buffer)
{
    // Each early return below leaves m_connected false, so connected() tells the caller of a
    // failure at any step.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    // Set before connect(), since TCP settles its window scaling during the handshake.
    if (receive_buffer > 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // The port stays 0, so the kernel picks the source port and only the address is fixed.
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, local_address.c_str(), &local.sin_addr);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return;
    sockaddr_in server {};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
}

RawHttpClient::~RawHttpClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RawHttpClient::send(std::string_view bytes)
{
    // send() may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a connection closed by the server into a false result instead of a SIGPIPE that would
    // end the test process.
    while (!bytes.empty()) {
        ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

bool RawHttpClient::send_pieces(const std::vector<std::string>& pieces, std::chrono::milliseconds pause)
{
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (!send(pieces[i]))
            return false;
        if (i + 1 < pieces.size() && pause.count() > 0)
            std::this_thread::sleep_for(pause);
    }
    return true;
}

void RawHttpClient::shutdown_sending()
{
    ::shutdown(m_fd, SHUT_WR);
}

void RawHttpClient::reset()
{
    // Lingering switched on with a time of 0 makes close() drop unsent data and send a reset
    // instead of the normal end.
    linger option { 1, 0 };
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    ::close(m_fd);
    // Keeps the destructor from closing the descriptor a second time, when its number may already
    // belong to another file.
    m_fd = -1;
}

std::string RawHttpClient::read_some(size_t count, std::chrono::milliseconds bound)
{
    // Bytes kept by ended_by_server() came earlier, so they are handed out before anything new is
    // received.
    std::string bytes = m_kept.substr(0, count);
    m_kept.erase(0, bytes.size());
    auto end = std::chrono::steady_clock::now() + bound;
    char chunk[65536];
    while (bytes.size() < count) {
        pollfd p { m_fd, POLLIN, 0 };
        if (::poll(&p, 1, remaining_ms(end)) <= 0)
            break;
        // Asks for no more than is still missing, so bytes beyond `count` stay in the socket for
        // the next read.
        ssize_t n = ::recv(m_fd, chunk, std::min(sizeof chunk, count - bytes.size()), 0);
        if (n <= 0)
            break;
        bytes.append(chunk, size_t(n));
    }
    return bytes;
}

std::string RawHttpClient::read_all(std::chrono::milliseconds bound)
{
    // npos is the largest size_t, so the count is never reached and only the end, an error or the
    // bound stops the reading.
    return read_some(std::string::npos, bound);
}

bool RawHttpClient::ended_by_server(std::chrono::milliseconds bound)
{
    auto end = std::chrono::steady_clock::now() + bound;
    char chunk[65536];
    for (;;) {
        pollfd p { m_fd, POLLIN, 0 };
        if (::poll(&p, 1, remaining_ms(end)) <= 0)
            return false;
        ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        // 0 is the orderly end and a negative result an error such as a reset; both count as
        // ended.
        if (n <= 0)
            return true;
        // An answer may come just before the end: a later read still gets it.
        m_kept.append(chunk, size_t(n));
    }
}

std::string raw_exchange(const std::string& local_address, uint16_t port, std::string_view request)
{
    RawHttpClient client(local_address, port);
    if (!client.connected() || !client.send(request))
        return {};
    return client.read_all();
}

std::string HttpResponse::header(const std::string& lower_name) const
{
    // Names are stored in lower case, so `lower_name` must be too. A missing header and one with
    // an empty value both give ""; header_count() tells them apart.
    auto found = headers.find(lower_name);
    return found == headers.end() ? std::string() : found->second;
}

size_t HttpResponse::header_count(const std::string& lower_name) const
{
    return headers.count(lower_name);
}

HttpResponse parse_http_response(std::string_view bytes)
{
    HttpResponse response;
    // The head ends at the first empty line. The bare LF form is tried only when no CR LF pair of
    // line ends is found; with neither, all the bytes are head and the body stays empty.
    size_t head_end = bytes.find("\r\n\r\n");
    size_t separator = 4;
    if (head_end == std::string_view::npos) {
        head_end = bytes.find("\n\n");
        separator = 2;
    }
    std::string_view head = head_end == std::string_view::npos ? bytes : bytes.substr(0, head_end);
    if (head_end != std::string_view::npos)
        response.body = std::string(bytes.substr(head_end + separator));
    bool first = true;
    while (!head.empty()) {
        size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (first) {
            first = false;
            response.status_line = std::string(line);
            // In "HTTP/1.1 200 OK" the code starts at offset 9 and takes three characters, so 12
            // is the shortest line that holds one.
            if (line.size() >= 12 && line.substr(0, 5) == "HTTP/")
                response.status = std::atoi(std::string(line.substr(9, 3)).c_str());
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        // A multimap keeps repeated headers, such as several Set-Cookie lines, as separate
        // entries.
        response.headers.emplace(lower(line.substr(0, colon)), std::string(value));
    }
    return response;
}

std::string run_curl(const std::vector<std::string>& arguments)
{
    std::vector<std::string> all { "--silent", "--show-error", "--include", "--max-time", "60" };
    all.insert(all.end(), arguments.begin(), arguments.end());
    ChildProcess curl = ChildProcess::start("/usr/bin/curl", all);
    std::string output = curl.output();
    curl.wait();
    return output;
}

HttpResponse curl_get(const std::string& local_address, uint16_t port, const std::string& address,
    const std::vector<std::string>& more_arguments)
{
    // Without --path-as-is curl would resolve "/../" and "/./" itself and the server would never
    // see them.
    std::vector<std::string> arguments { "--interface", local_address, "--path-as-is" };
    arguments.insert(arguments.end(), more_arguments.begin(), more_arguments.end());
    arguments.push_back("http://127.0.0.1:" + std::to_string(port) + address);
    return parse_http_response(run_curl(arguments));
}

std::vector<std::string> run_browser(const std::vector<std::string>& addresses)
{
    std::vector<std::string> arguments { KOVRA_BROWSER_DRIVER };
    arguments.insert(arguments.end(), addresses.begin(), addresses.end());
    ChildProcess driver = ChildProcess::start("/usr/bin/python3", arguments);
    std::vector<std::string> lines;
    // The first empty line ends the list.
    for (std::string line = driver.read_line(); !line.empty(); line = driver.read_line())
        lines.push_back(line);
    driver.wait();
    return lines;
}

std::string base64_text(std::string_view text)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Three bytes make 24 bits, written as four 6-bit characters, with '=' for those that have no
    // input byte. "Ma" gives n = 0x4D6100, the indexes 19, 22 and 4, and so "TWE=".
    for (size_t i = 0; i < text.size(); i += 3) {
        uint32_t n = uint32_t(uint8_t(text[i])) << 16;
        if (i + 1 < text.size())
            n |= uint32_t(uint8_t(text[i + 1])) << 8;
        if (i + 2 < text.size())
            n |= uint8_t(text[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < text.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < text.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

namespace {

// The lowest port of the kernel's local range, which it hands to outgoing
// connections and to listeners bound to port 0.
int local_range_start()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    range >> low;
    // 0 for an unreadable range makes free_ipv4_port() fall back to a port the kernel picks.
    return range ? low : 0;
}

// Whether no socket at all (listening, connected or closing) holds `port`.
bool ipv4_port_is_unused(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    // SO_REUSEADDR is left off on purpose: without it, bind() also fails for a port whose old
    // connections are still closing.
    bool unused = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return unused;
}

uint16_t port_from_local_range()
{
    // Binding to port 0 makes the kernel choose, and getsockname() tells which port it chose. 0 is
    // returned when any call fails.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    bool found = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0)
        ::close(fd);
    return found ? ntohs(address.sin_port) : 0;
}

} // namespace

uint16_t free_ipv4_port()
{
    // A port of the local range may be taken by any test's next outgoing
    // connection before the server that was given it starts (the suite opens
    // thousands), so the choice is made below that range, where only a server
    // that asks for the port by number can take it.
    constexpr int kLowest = 20000;
    const int range_start = local_range_start();
    // Needs at least 1000 ports below the range to choose from; a range starting at 32768 leaves
    // 12768.
    if (range_start - kLowest >= 1000) {
        // The process id is mixed into the seed so that test processes running side by side tend
        // to try different ports.
        std::mt19937 random(std::random_device {}() ^ uint32_t(::getpid()));
        std::uniform_int_distribution<int> pick(kLowest, range_start - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            auto port = uint16_t(pick(random));
            if (ipv4_port_is_unused(port))
                return port;
        }
    }
    return port_from_local_range();
}

bool ipv4_port_is_free(uint16_t port)
{
    // Unlike ipv4_port_is_unused(), this sets SO_REUSEADDR, so connections of an earlier server
    // that are still closing do not make the port count as taken.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    if (fd >= 0)
        ::close(fd);
    return free;
}

} // namespace kov::testing
