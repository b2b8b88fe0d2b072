/*
 * Speaks just enough HTTP/1.1 over a loopback socket to post binary bodies and read the answers.
 * Requests go out whole through send_raw(); answers come in through fill(), which appends to one
 * buffer that read_response() cuts responses from. Bytes beyond a response stay in that buffer for
 * the next call, which is what lets one connection serve many exchanges. Callers check connected()
 * before the first post.
 */
#include "tests/support/http_post_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kov::testing {

HttpPostClient::HttpPostClient(int port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    // Set before connect(), since on Linux the send time-out bounds connecting as well.
    timeval timeout { 60, 0 };
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

HttpPostClient::~HttpPostClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool HttpPostClient::send_raw(const std::string& bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        // send() may take only part of the bytes, so the loop goes on from `at`. MSG_NOSIGNAL
        // turns a connection closed by the server into a false return; otherwise SIGPIPE would end
        // the test process.
        const ssize_t sent = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        at += size_t(sent);
    }
    return true;
}

bool HttpPostClient::post(const std::string& target, const std::vector<uint8_t>& body, const std::string& extra_headers)
{
    // Each line in `extra_headers` must bring its own CRLF, because the last CRLF here is the
    // blank line that ends the head.
    std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: KOVRA ALARM\r\n"
        + "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n";
    request.append(body.begin(), body.end());
    return send_raw(request);
}

bool HttpPostClient::fill()
{
    char chunk[65536];
    const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
    // Zero means the server closed; a negative result covers errors and the time-out alike.
    if (got <= 0)
        return false;
    m_buffer.append(chunk, size_t(got));
    return true;
}

std::optional<PostResponse> HttpPostClient::read_response()
{
    size_t end;
    while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill())
            return std::nullopt;
    }
    PostResponse response;
    const std::string head = m_buffer.substr(0, end);
    // The head and its blank line go, leaving the buffer at the first byte of the body.
    m_buffer.erase(0, end + 4);
    const size_t first_space = head.find(' ');
    if (first_space == std::string::npos)
        return std::nullopt;
    // In "HTTP/1.1 200 OK" the first space is at 8, so atoi() reads from 9 and stops after 200.
    response.status = std::atoi(head.c_str() + first_space + 1);
    size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        const size_t next = head.find("\r\n", at + 2);
        // `at` stands on the CRLF before the line, hence the + 2; the last line has no CRLF after
        // it and runs to the end of the head.
        const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name)
                c = char(std::tolower(uint8_t(c)));
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            // A header that comes twice keeps its last value.
            response.headers[name] = value;
        }
        at = next;
    }
    // Without a Content-Length the body counts as empty.
    const size_t length = size_t(std::stoull(response.headers.count("content-length") ? response.headers["content-length"] : "0"));
    while (m_buffer.size() < length) {
        if (!fill())
            return std::nullopt;
    }
    response.body.assign(m_buffer.begin(), m_buffer.begin() + length);
    m_buffer.erase(0, length);
    return response;
}

bool HttpPostClient::closed_by_server()
{
    // Unread bytes mean the server sent more than was asked for, so this is not a plain close.
    // Below, only an orderly close gives 0; a time-out or a reset gives -1 and so false.
    if (!m_buffer.empty())
        return false;
    char byte;
    return ::recv(m_fd, &byte, 1, 0) == 0;
}

std::optional<PostResponse> post_once(int port, const std::string& target, const std::vector<uint8_t>& body)
{
    HttpPostClient client(port);
    if (!client.connected() || !client.post(target, body, "Connection: close\r\n"))
        return std::nullopt;
    return client.read_response();
}

} // namespace kov::testing
