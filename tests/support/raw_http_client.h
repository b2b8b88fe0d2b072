// A small raw-socket HTTP client for tests of the web server: it connects
// from a chosen loopback address, sends a request in chosen pieces (with
// pauses between them if asked), half-closes or resets, and reads with a
// bound. Also curl run as a real client, and the parts of a response.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kov::testing {

class RawHttpClient {
public:
    // Connects from `local_address` (any 127.x.y.z) to 127.0.0.1:`port`.
    // `receive_buffer` > 0 makes the socket's receive buffer that small, for
    // a client that reads slowly or not at all.
    RawHttpClient(const std::string& local_address, uint16_t port, int receive_buffer = 0);
    ~RawHttpClient();
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    bool connected() const { return m_fd >= 0 && m_connected; }
    bool send(std::string_view bytes);
    // Sends each piece, pausing `pause` of real time after each but the last.
    bool send_pieces(const std::vector<std::string>& pieces, std::chrono::milliseconds pause = {});
    void shutdown_sending();
    // Closes with a reset (SO_LINGER 0).
    void reset();

    // Everything until the server ends the connection, or what came within `bound`.
    std::string read_all(std::chrono::milliseconds bound = std::chrono::seconds(30));
    // At most `count` bytes, whatever arrives within `bound`.
    std::string read_some(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(30));
    // Whether the server ended the connection (an end or a reset) within `bound`;
    // bytes that arrive meanwhile are kept for the next read.
    bool ended_by_server(std::chrono::milliseconds bound = std::chrono::seconds(30));

private:
    int m_fd { -1 };
    bool m_connected { false };
    std::string m_kept; // received while waiting for the end, not yet read
};

// One request, sent whole, answered whole.
std::string raw_exchange(const std::string& local_address, uint16_t port, std::string_view request);

struct HttpResponse {
    int status { 0 };           // 0 when no status line came
    std::string status_line;
    std::multimap<std::string, std::string> headers; // lower-cased names
    std::string body;

    std::string header(const std::string& lower_name) const;
    size_t header_count(const std::string& lower_name) const;
};

// The parts of the bytes a server sent (head lines end in CR LF or LF).
HttpResponse parse_http_response(std::string_view bytes);

// Runs curl (silent, with the head in the output, bounded to 60 s) with
// `arguments`, returns what it wrote.
std::string run_curl(const std::vector<std::string>& arguments);
// curl from `local_address` for the address below http://127.0.0.1:port.
HttpResponse curl_get(const std::string& local_address, uint16_t port, const std::string& address,
    const std::vector<std::string>& more_arguments = {});

// Headless Chromium through tests/support/browser_driver.py: opens each
// address in one fresh browser and returns the driver's JSON lines (one per
// page: address, title, text, cookies; or one {"error": ...}).
std::vector<std::string> run_browser(const std::vector<std::string>& addresses);

// Base64 of `text`, as a client writes Basic credentials.
std::string base64_text(std::string_view text);

// A TCP port that nothing listens on right now (for a server of one test).
uint16_t free_ipv4_port();
// Whether a listener on every IPv4 address could take `port` now.
bool ipv4_port_is_free(uint16_t port);

} // namespace kov::testing
