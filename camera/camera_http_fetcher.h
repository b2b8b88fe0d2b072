// Fetches one IP camera's URL over HTTP again and again on a poll thread of its
// own, and hands every JPEG picture cut out of the answers (single pictures or
// multipart streams) to its owner. It keeps one HTTP session while fetches
// succeed and builds a new one after a failure, which it retries after a
// second. Given the owner's frame ticker, it asks again no sooner than the
// tick after the one its last request went out in, so a single-picture camera
// is asked once per frame taken, never as fast as the network allows. Stopping is cooperative: the transfer under way is cancelled and the
// thread joined; no wait is unbounded. start/stop from one owner thread; the
// callbacks run on the poll thread; connected() and session_cookie() from any.
#pragma once

#include "camera/frame_ticker.h"
#include "camera/jpeg_stream_parser.h"
#include "foundation/history_logger.h"
#include "platform/clock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kov {

class CameraSettings;
class ConnectionSettings;

// What the fetcher needs of the camera's record, copied at construction.
struct CameraEndpoint {
    int32_t number { 0 };
    std::string host;     // may carry "http://"
    std::string url_path; // "/video.cgi?resolution=352x288"
    int32_t port { 80 };  // 0: the HTTP default port
    bool requires_login { false };
    std::string user;
    std::string password;
    bool operator==(const CameraEndpoint&) const = default;

    static CameraEndpoint from(const CameraSettings&);
};

// The proxy a camera session uses: none ("direct access", which also keeps
// any proxy of the environment away), or "host:port".
struct ProxyChoice {
    std::optional<std::string> proxy;
    bool operator==(const ProxyChoice&) const = default;

    static ProxyChoice from(const ConnectionSettings&);
};

// The camera's URL as the settings give it: host and path for port 80, else
// host, colon, port and path; "http://" in front when the text lacks it.
std::string camera_url(const CameraEndpoint&);

// The session cookie that a peer installation hands out.
inline constexpr char kSessionCookieName[] = "KOVRASessionID";

// How one fetch ended.
enum class FetchOutcome {
    Done,         // the answer was read to its end (or the fetcher was stopped)
    InvalidUrl,   // the URL is no HTTP URL with a server
    NoSession,    // the HTTP session could not be made
    SendFailed,   // no answer within the time-out, or the connection failed
    BadStatus,    // an answer other than 200
    Stalled,      // the answer stopped for longer than the time-out
    NoPicture,    // 200704 bytes in a row brought no picture
};
const char* to_string(FetchOutcome);

class CameraHttpFetcher {
public:
    struct Callbacks {
        // Every picture cut out of the answers, in order.
        std::function<void(JpegPicture&&)> on_picture;
        // How each fetch of the poll thread ended (not called by fetch_once).
        std::function<void(FetchOutcome)> on_fetch_end {};
        // The ticker that paces the requests (none: one after the other).
        FrameTicker* pacer { nullptr };
    };

    // Loads the connection record (proxy choice) once, as the camera engine does.
    CameraHttpFetcher(CameraEndpoint, Callbacks);
    ~CameraHttpFetcher();
    CameraHttpFetcher(const CameraHttpFetcher&) = delete;
    CameraHttpFetcher& operator=(const CameraHttpFetcher&) = delete;

    // Starts the poll thread (clearing the connected flag); no-op when it runs.
    void start();
    // Cancels the transfer under way and joins the poll thread.
    void stop();
    bool running() const { return m_thread.joinable(); }

    // One fetch on the calling thread (the poll thread's step), for tests and
    // the camera setup's probe. Not while the poll thread runs.
    FetchOutcome fetch_once();

    // Set by a 200 answer; cleared at start and when 200704 bytes brought no
    // picture.
    bool connected() const { return m_connected.load(); }
    // The whole Cookie value of the request that brought the last answer,
    // as it was sent ("" when it carried none): the peer installation keys
    // its information block with it.
    std::string session_cookie() const;

    // How many "Unknown jpeg marker" lines were written (at most one a minute).
    int unknown_marker_lines() const { return m_unknown_marker_lines.load(); }

    // Why no picture comes, in a few words for the error log: while a
    // request waits for its answer "no answer in N s", while an answer has
    // sent nothing for a while "the stream stopped", while it sends bytes
    // that hold no picture "not a JPEG picture"; otherwise why the last fetch
    // failed ("refused", "HTTP status 404", ...), or "" when it did not.
    std::string failure_cause() const;

private:
    struct Session;
    struct Transfer;

    void poll();
    void wait_before_retry();
    bool open_session();
    void close_session();
    bool on_header_line(Transfer&, std::string_view line);
    bool on_body(Transfer&, std::string_view bytes);
    void handle_pieces(Transfer&, const char* data, size_t size);
    void report_unknown_markers(int count);
    void set_failure_cause(std::string cause);
    int context() const { return m_endpoint.number + 20; }

    CameraEndpoint m_endpoint;
    Callbacks m_callbacks;
    ProxyChoice m_proxy;
    HistoryLogger m_logger;
    JpegStreamParser m_parser;
    std::unique_ptr<Session> m_session;

    std::thread m_thread;
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_run { true }; // m_stop's opposite, as the session's run flag
    std::atomic<bool> m_connected { false };
    std::atomic<int> m_unknown_marker_lines { 0 };
    std::optional<std::chrono::steady_clock::time_point> m_last_unknown_marker_line;

    mutable std::mutex m_cookie_mutex;
    std::string m_cookie;

    // The request under way, for failure_cause: when it went out, whether
    // its answer came and when its last bytes did.
    std::atomic<bool> m_in_request { false };
    std::atomic<bool> m_answered { false };
    std::atomic<platform::SteadyTime::rep> m_request_started { 0 };
    std::atomic<platform::SteadyTime::rep> m_last_bytes { 0 };
    mutable std::mutex m_cause_mutex;
    std::string m_failure_cause;
};

} // namespace kov
