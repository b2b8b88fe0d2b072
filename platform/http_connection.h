// One client's HTTP connection to one server, on the layer's CurlSession with
// the protocols "http,https": a POST with a binary body or a GET, the
// caller's request headers, the User-Agent "KOVRA ALARM" and the caller's
// referer, no redirects, the caller's proxy choice. The reply is handed over
// in pieces as it arrives (the caller stops a reply it will not take by
// returning false); the status code comes back when the request ended. The
// connection is kept between requests until `close`, so a series of requests
// to one server travels on one TCP connection while the server keeps it.
#pragma once

#include "platform/curl_session.h"
#include "platform/result.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kov::platform {

inline constexpr char kHttpUserAgent[] = "KOVRA ALARM";

struct HttpRequest {
    std::string url;                  // absolute: scheme, host, port and object path
    std::vector<std::string> headers; // "Name: value" lines
    std::string referer;
};

// What went wrong when a request failed: nothing reached the server's
// answer (connect, send or no first byte within the bound), the answer broke
// off, or the run flag stopped it.
enum class HttpFailure {
    None,
    NoSession,    // no libcurl handle could be made
    NoConnection, // the server could not be reached
    NoAnswer,     // sent, but no byte came back within the bound
    ReadFailed,   // the answer broke off
    Stopped,      // the run flag was cleared
    Refused,      // the caller's handler refused the reply, or a bad request
};

class HttpConnection {
public:
    HttpConnection() = default;
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Take effect from the next request on (a kept connection is closed
    // when the proxy changes).
    void set_proxy(const ProxySetting&);
    void set_bounds(Millis connect, Millis inactivity);
    void set_run_flag(const std::atomic<bool>* run) { m_run = run; }

    // One request; the status code on success. A failure's text is
    // libcurl's (or the abort's); `failure()` tells the kinds apart.
    Result<long> post(const HttpRequest&, std::span<const uint8_t> body, const CurlSession::DataHandler& on_reply);
    Result<long> get(const HttpRequest&, const CurlSession::DataHandler& on_reply);

    // The status code of the answer being received, for a reply handler
    // that must know it before it takes the body; 0 before the head arrived.
    long answer_status() const;

    HttpFailure failure() const { return m_failure; }
    bool is_open() const { return m_session != nullptr; }
    // Drops the kept connection; the next request opens a new one.
    void close();

private:
    Result<long> run(const HttpRequest&, std::span<const uint8_t> body, bool post,
        const CurlSession::DataHandler& on_reply);

    std::unique_ptr<CurlSession> m_session;
    ProxySetting m_proxy;
    Millis m_connect { 10000 };
    Millis m_inactivity { 10000 };
    const std::atomic<bool>* m_run { nullptr };
    HttpFailure m_failure { HttpFailure::None };
};

} // namespace kov::platform
