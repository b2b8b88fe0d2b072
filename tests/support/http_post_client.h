// A keep-alive HTTP/1.1 client on a socket for binary POSTs: raw request
// bytes out, one whole response (by its Content-Length) in, again and again
// on one connection. Every read and write is bounded (60 s, room for a loaded
// machine): a silent server fails the test instead of hanging it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kov::testing {

struct PostResponse {
    int status { 0 };
    std::map<std::string, std::string> headers; // lower-case names
    std::vector<uint8_t> body;
};

class HttpPostClient {
public:
    // Connects to 127.0.0.1:port; connected() says whether it did.
    explicit HttpPostClient(int port);
    ~HttpPostClient();
    HttpPostClient(const HttpPostClient&) = delete;
    HttpPostClient& operator=(const HttpPostClient&) = delete;

    bool connected() const { return m_fd >= 0; }

    bool send_raw(const std::string& bytes);
    // A POST with a Content-Length; `target` as it stands in the request line.
    bool post(const std::string& target, const std::vector<uint8_t>& body, const std::string& extra_headers = "");
    // The next response; nullopt when the connection ended or stayed silent
    // before a whole response arrived.
    std::optional<PostResponse> read_response();
    // True when the server closed the connection (a read returns nothing).
    bool closed_by_server();

private:
    bool fill();

    int m_fd { -1 };
    std::string m_buffer;
};

// One POST on a connection of its own.
std::optional<PostResponse> post_once(int port, const std::string& target, const std::vector<uint8_t>& body);

} // namespace kov::testing
