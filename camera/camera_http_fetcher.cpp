#include "camera/camera_http_fetcher.h"

#include "foundation/camera_settings.h"
#include "foundation/connection_settings.h"
#include "platform/clock.h"
#include "platform/curl_session.h"
#include "platform/thread_priority.h"

#include <curl/curl.h>

#include <cstdio>
#include <mutex>
#include <algorithm>
#include <cctype>
#include <sstream>

namespace kov {

namespace {

using platform::Millis;

constexpr char kUserAgent[] = "KOVRA ALARM";
// Connecting, the answer's head and every read of its body must come within it.
constexpr Millis kAnswerTimeout { 10000 };
constexpr Millis kRetryDelay { 1000 };
constexpr Millis kRetryStep { 100 };
constexpr Millis kUnknownMarkerInterval { 60000 };
// Bytes in a row without a picture after which the camera counts as not
// delivering pictures.
constexpr size_t kNoPictureLimit = 200704;
// libcurl's read size: a whole picture per read and per hand-over where the
// socket holds one (libcurl's default of 16 KB takes several of each).
constexpr long kReadSize = 128 * 1024;

constexpr char kInvalidUrlText[] = "Invalid HTTP URL";
constexpr char kNoSessionText[] = "Cannot open an Internet Session.  Please check your internet configuration.";
constexpr char kNotReadText[] = "File could not be read !";
constexpr char kUnknownMarkerText[] = "Unknown jpeg marker";

// The causes the error log names when no picture comes.
constexpr char kRefusedCause[] = "refused";
constexpr char kNotJpegCause[] = "not a JPEG picture";
constexpr char kStreamStoppedCause[] = "the stream stopped";
// An answer that has sent nothing for this long counts as stopped.
constexpr Millis kStoppedAfter { 1000 };

std::string no_answer_cause(platform::SteadyTime::duration waited)
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited + Millis(500)).count();
    return "no answer in " + std::to_string(std::max<long long>(seconds, 1)) + " s";
}

std::string format(const char* pattern, auto... arguments)
{
    int size = std::snprintf(nullptr, 0, pattern, arguments...);
    std::string text(size_t(std::max(size, 0)), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, arguments...);
    return text;
}

// A cracked HTTP URL, owned.
struct CrackedUrl {
    CURLU* handle { nullptr };
    std::string server;
    std::string object;

    CrackedUrl() = default;
    CrackedUrl(CrackedUrl&& other) noexcept
        : handle(std::exchange(other.handle, nullptr))
        , server(std::move(other.server))
        , object(std::move(other.object))
    {
    }
    ~CrackedUrl()
    {
        if (handle)
            curl_url_cleanup(handle);
    }
};

std::optional<std::string> url_part(CURLU* handle, CURLUPart part)
{
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, 0) != CURLUE_OK || !text)
        return std::nullopt;
    std::string copy(text);
    curl_free(text);
    return copy;
}

// Service, server, object and port, as the camera's URL gives them. The port 0
// stands for the HTTP default port.
std::optional<CrackedUrl> crack_url(const std::string& url)
{
    // "http:///path" names no server (the parser below would take the path).
    size_t authority = url.find("://");
    if (authority == std::string::npos || url.compare(authority + 3, 1, "/") == 0)
        return std::nullopt;
    CrackedUrl cracked;
    cracked.handle = curl_url();
    if (!cracked.handle || curl_url_set(cracked.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto scheme = url_part(cracked.handle, CURLUPART_SCHEME);
    auto host = url_part(cracked.handle, CURLUPART_HOST);
    if (!scheme || *scheme != "http" || !host || host->empty())
        return std::nullopt;
    if (url_part(cracked.handle, CURLUPART_PORT) == std::optional<std::string>("0"))
        curl_url_set(cracked.handle, CURLUPART_PORT, nullptr, 0);
    cracked.server = *host;
    cracked.object = url_part(cracked.handle, CURLUPART_PATH).value_or("/");
    if (auto query = url_part(cracked.handle, CURLUPART_QUERY))
        cracked.object += "?" + *query;
    return cracked;
}

// The value of the Cookie line of a request head as it was sent, whole
// (empty without one): the peer installation keys its information block with
// exactly that text.
std::string cookie_of_head(std::string_view head)
{
    while (!head.empty()) {
        size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        constexpr std::string_view name = "cookie:";
        if (line.size() >= name.size() && std::equal(name.begin(), name.end(), line.begin(),
                [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
            std::string_view value = line.substr(name.size());
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            return std::string(value);
        }
        if (end == std::string_view::npos)
            break;
        head.remove_prefix(end + 1);
    }
    return {};
}

} // namespace

CameraEndpoint CameraEndpoint::from(const CameraSettings& settings)
{
    CameraEndpoint endpoint;
    endpoint.number = settings.GetNumber();
    endpoint.host = settings.GetHostName();
    endpoint.url_path = settings.GetUrlPath();
    endpoint.port = settings.GetPort();
    endpoint.requires_login = settings.GetRequiresLogin() != 0;
    endpoint.user = settings.GetUserName();
    endpoint.password = settings.GetPassword();
    return endpoint;
}

ProxyChoice ProxyChoice::from(const ConnectionSettings& connection)
{
    // The proxy belongs to a local-network connection only.
    if (connection.GetUseModem() || !connection.GetHttpProxyOn())
        return {};
    return { std::string(connection.GetHttpProxyHost()) + ":" + connection.GetHttpProxyPort() };
}

std::string camera_url(const CameraEndpoint& endpoint)
{
    std::string url = endpoint.port == 80 ? endpoint.host + endpoint.url_path
                                          : endpoint.host + ":" + std::to_string(endpoint.port) + endpoint.url_path;
    if (url.find("http://") == std::string::npos)
        url = "http://" + url;
    return url;
}

const char* to_string(FetchOutcome outcome)
{
    switch (outcome) {
    case FetchOutcome::Done: return "done";
    case FetchOutcome::InvalidUrl: return "invalid URL";
    case FetchOutcome::NoSession: return "no session";
    case FetchOutcome::SendFailed: return "send failed";
    case FetchOutcome::BadStatus: return "bad status";
    case FetchOutcome::Stalled: return "stalled";
    case FetchOutcome::NoPicture: return "no picture";
    }
    return "?";
}

struct CameraHttpFetcher::Session {
    platform::CurlSession curl { "http" };
    curl_slist* headers { nullptr };

    ~Session() { curl_slist_free_all(headers); }
};

// The state of one request, shared with the session's handlers.
struct CameraHttpFetcher::Transfer {
    platform::SteadyTime started;
    bool answered { false }; // a 200 head came
    long status { 0 };
    size_t without_picture { 0 };
    size_t pictures { 0 };
    // Set by the fetcher itself when the bytes show the camera is no use.
    std::optional<FetchOutcome> abort_reason;
    // The Cookie value of the request head that went out last.
    std::string sent_cookie;
};

bool CameraHttpFetcher::on_header_line(Transfer& transfer, std::string_view line)
{
    if (line != "\r\n" && line != "\n")
        return true;
    // The head is complete: only a 200 answer is read on.
    CURL* easy = m_session->curl.handle();
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer.status);
    if (transfer.status >= 100 && transfer.status < 200)
        return true;
    if (transfer.status != 200)
        return false;
    transfer.answered = true;
    m_last_bytes.store(platform::current_clock().steady_now().time_since_epoch().count());
    m_answered.store(true);
    m_connected.store(true);
    std::lock_guard lock(m_cookie_mutex);
    m_cookie = transfer.sent_cookie;
    return true;
}

bool CameraHttpFetcher::on_body(Transfer& transfer, std::string_view bytes)
{
    if (!transfer.answered || m_stop.load())
        return false;
    m_last_bytes.store(platform::current_clock().steady_now().time_since_epoch().count());
    try {
        handle_pieces(transfer, bytes.data(), bytes.size());
    } catch (...) {
        // Nothing may unwind through libcurl; the fetch ends as a failed read.
        transfer.abort_reason = FetchOutcome::Stalled;
    }
    return !transfer.abort_reason;
}

CameraHttpFetcher::CameraHttpFetcher(CameraEndpoint endpoint, Callbacks callbacks)
    : m_endpoint(std::move(endpoint))
    , m_callbacks(std::move(callbacks))
{
    ConnectionSettings connection;
    connection.Load();
    m_proxy = ProxyChoice::from(connection);
}

CameraHttpFetcher::~CameraHttpFetcher()
{
    stop();
    close_session();
}

void CameraHttpFetcher::start()
{
    if (m_thread.joinable())
        return;
    m_stop.store(false);
    m_run.store(true);
    m_connected.store(false);
    m_thread = std::thread([this] { poll(); });
}

void CameraHttpFetcher::stop()
{
    if (!m_thread.joinable())
        return;
    m_stop.store(true);
    m_run.store(false);
    m_thread.join();
}

std::string CameraHttpFetcher::session_cookie() const
{
    std::lock_guard lock(m_cookie_mutex);
    return m_cookie;
}

void CameraHttpFetcher::poll()
{
    platform::set_current_thread_priority(platform::ThreadPriority::AboveNormal);
    while (!m_stop.load()) {
        const platform::SteadyTime asked = platform::current_clock().steady_now();
        FetchOutcome outcome = fetch_once();
        if (m_callbacks.on_fetch_end)
            m_callbacks.on_fetch_end(outcome);
        if (outcome != FetchOutcome::Done)
            wait_before_retry();
        else if (m_callbacks.pacer)
            m_callbacks.pacer->wait_for_tick_after(asked, m_stop);
    }
    close_session();
}

void CameraHttpFetcher::wait_before_retry()
{
    // In steps, so that a stop does not wait for the whole delay.
    for (Millis slept { 0 }; slept < kRetryDelay && !m_stop.load(); slept += kRetryStep)
        platform::sleep_for(kRetryStep);
}

bool CameraHttpFetcher::open_session()
{
    auto session = std::make_unique<Session>();
    session->headers = curl_slist_append(nullptr, "Accept: */*");
    if (!session->curl.valid() || !session->headers) {
        m_logger.WriteCom(kNoSessionText);
        return false;
    }
    if (m_proxy.proxy)
        m_logger.WriteCom(format("Session:%d, HTTP Proxy=%s, flags=INTERNET_FLAG_DONT_CACHE", context(), m_proxy.proxy->c_str()));
    else
        m_logger.WriteCom(format("Session:%d, HTTP No proxy, flags=INTERNET_FLAG_DONT_CACHE", context()));

    platform::CurlSession& curl = session->curl;
    // "Direct access" also keeps any proxy of the environment away.
    curl.set_proxy(m_proxy.proxy ? platform::ProxySetting { platform::ProxyChoice::Named, *m_proxy.proxy }
                                 : platform::ProxySetting { platform::ProxyChoice::None, {} });
    curl.set_bounds(kAnswerTimeout, kAnswerTimeout);
    curl.set_run_flag(&m_run);
    CURL* easy = curl.handle();
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, session->headers);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReadSize);
    if (m_endpoint.requires_login) {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
        curl.set_credentials(m_endpoint.user, m_endpoint.password);
    }
    m_session = std::move(session);
    return true;
}

void CameraHttpFetcher::close_session() { m_session.reset(); }

FetchOutcome CameraHttpFetcher::fetch_once()
{
    {
        std::lock_guard lock(m_cookie_mutex);
        m_cookie.clear();
    }
    std::string url = camera_url(m_endpoint);
    // A stream starts afresh; after a single picture an incomplete rest is kept.
    if (url.find(".jpg") == std::string::npos)
        m_parser.clear();
    std::optional<CrackedUrl> cracked = crack_url(url);
    if (!cracked) {
        m_logger.WriteCom(kInvalidUrlText);
        set_failure_cause("not an HTTP address");
        close_session();
        return FetchOutcome::InvalidUrl;
    }
    if (!m_session && !open_session()) {
        set_failure_cause("no HTTP session");
        return FetchOutcome::NoSession;
    }

    m_logger.WriteCom(format("Session:%d, HTTP Server=%s, HTTP_GET=%s, "
                             "Flags=INTERNET_FLAG_RELOAD|INTERNET_FLAG_DONT_CACHE|INTERNET_FLAG_NO_AUTO_REDIRECT",
                             context(), cracked->server.c_str(), cracked->object.c_str()));

    Transfer transfer;
    transfer.started = platform::current_clock().steady_now();
    platform::CurlSession& curl = m_session->curl;
    curl.set_header_handler([this, &transfer](std::string_view line) { return on_header_line(transfer, line); });
    curl.set_write_handler([this, &transfer](std::string_view bytes) { return on_body(transfer, bytes); });
    curl.set_sent_head_handler([&transfer](std::string_view head) {
        transfer.sent_cookie = cookie_of_head(head);
        return true;
    });
    curl_easy_setopt(curl.handle(), CURLOPT_CURLU, cracked->handle);
    m_answered.store(false);
    m_request_started.store(transfer.started.time_since_epoch().count());
    m_in_request.store(true);
    (void)curl.perform(); // the outcome is told from the transfer and the abort reason
    curl_easy_setopt(curl.handle(), CURLOPT_CURLU, nullptr);
    curl.set_header_handler({});
    curl.set_write_handler({});
    curl.set_sent_head_handler({});
    const platform::AbortReason aborted = curl.abort_reason();
    const int performed = curl.curl_code();

    FetchOutcome outcome = FetchOutcome::Done;
    if (m_stop.load()) {
        outcome = FetchOutcome::Done;
    } else if (transfer.abort_reason) {
        outcome = *transfer.abort_reason;
    } else if (aborted == platform::AbortReason::Stalled && transfer.answered) {
        outcome = FetchOutcome::Stalled;
    } else if (aborted != platform::AbortReason::None) {
        // Nothing came in time, or a head that was cut off halfway: no answer.
        outcome = FetchOutcome::SendFailed;
    } else if (!transfer.answered) {
        // Any end of a 200 answer is its end; before one, the request failed.
        outcome = transfer.status != 0 ? FetchOutcome::BadStatus : FetchOutcome::SendFailed;
    }
    if (outcome == FetchOutcome::SendFailed)
        m_logger.WriteCom(format("Session:%d, HTTP SendRequest false", context()));
    else if (outcome == FetchOutcome::BadStatus)
        m_logger.WriteCom(kNotReadText);
    if (outcome == FetchOutcome::NoPicture)
        m_connected.store(false);

    // The cause may quote the session's own error text: the session closes after.
    switch (outcome) {
    case FetchOutcome::SendFailed:
        set_failure_cause(performed == CURLE_COULDNT_CONNECT ? std::string(kRefusedCause)
                : performed == CURLE_COULDNT_RESOLVE_HOST   ? std::string("unknown host")
                : aborted != platform::AbortReason::None || performed == CURLE_OPERATION_TIMEDOUT
                ? no_answer_cause(platform::current_clock().steady_now() - transfer.started)
                : curl.error_text());
        break;
    case FetchOutcome::BadStatus: set_failure_cause("HTTP status " + std::to_string(transfer.status)); break;
    case FetchOutcome::Stalled: set_failure_cause(kStreamStoppedCause); break;
    case FetchOutcome::NoPicture: set_failure_cause(kNotJpegCause); break;
    default:
        // An answer that ended without a picture held none.
        set_failure_cause(transfer.pictures == 0 && !m_stop.load() ? kNotJpegCause : "");
        break;
    }
    if (outcome != FetchOutcome::Done)
        close_session();
    m_in_request.store(false);
    return outcome;
}

void CameraHttpFetcher::set_failure_cause(std::string cause)
{
    std::lock_guard lock(m_cause_mutex);
    m_failure_cause = std::move(cause);
}

std::string CameraHttpFetcher::failure_cause() const
{
    if (m_in_request.load()) {
        const auto now = platform::current_clock().steady_now();
        if (!m_answered.load()) {
            const auto waited = now - platform::SteadyTime(platform::SteadyTime::duration(m_request_started.load()));
            // A new try that has not yet had its time for an answer: what ended
            // the last try still says best why no picture came.
            if (waited < kAnswerTimeout) {
                std::lock_guard lock(m_cause_mutex);
                if (!m_failure_cause.empty())
                    return m_failure_cause;
            }
            return no_answer_cause(waited);
        }
        if (now - platform::SteadyTime(platform::SteadyTime::duration(m_last_bytes.load())) >= kStoppedAfter)
            return kStreamStoppedCause;
        return kNotJpegCause;
    }
    std::lock_guard lock(m_cause_mutex);
    return m_failure_cause;
}

void CameraHttpFetcher::handle_pieces(Transfer& transfer, const char* data, size_t size)
{
    JpegParseOutcome parsed = m_parser.feed({ reinterpret_cast<const uint8_t*>(data), size });
    report_unknown_markers(parsed.unknown_markers);
    if (parsed.pictures.empty()) {
        transfer.without_picture += size;
        if (transfer.without_picture >= kNoPictureLimit)
            transfer.abort_reason = FetchOutcome::NoPicture;
        return;
    }
    transfer.without_picture = 0;
    transfer.pictures += parsed.pictures.size();
    for (JpegPicture& picture : parsed.pictures) {
        if (m_callbacks.on_picture)
            m_callbacks.on_picture(std::move(picture));
    }
}

void CameraHttpFetcher::report_unknown_markers(int count)
{
    if (count == 0)
        return;
    auto now = platform::current_clock().steady_now();
    if (m_last_unknown_marker_line && now - *m_last_unknown_marker_line < kUnknownMarkerInterval)
        return;
    m_last_unknown_marker_line = now;
    m_unknown_marker_lines.fetch_add(1);
    m_logger.WriteError(kUnknownMarkerText);
}

} // namespace kov
