/*
 * Runs HTTP requests over a curl session that is made on first use and kept for later ones. post
 * and get both go through run, which rejects line breaks, makes the session if there is none, sets
 * the request's options, performs the transfer and then takes borrowed pointers and handlers out
 * of the handle again. m_failure is reset at the start of each run, so it describes the latest
 * one. The bounds are handed to the session on every run, but the proxy only when a session is
 * made, which is why a changed proxy drops the session.
 */
#include "platform/http_connection.h"

#include <curl/curl.h>

namespace kov::platform {

namespace {

// Owns the list for one request. libcurl keeps only the pointer it is given, so this object has to
// outlive the transfer.
struct HeaderList {
    curl_slist* list { nullptr };
    ~HeaderList() { curl_slist_free_all(list); }
    bool add(const std::string& line)
    {
        // On failure curl_slist_append returns null and leaves the old list as it was, so list is
        // replaced only on success and the destructor still frees it.
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown)
            return false;
        list = grown;
        return true;
    }
};

// A CR or LF would end a header line early and turn the rest into another header; a NUL would cut
// the text short at c_str().
bool has_line_break(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos || text.find('\0') != std::string_view::npos;
}

} // namespace

HttpConnection::~HttpConnection() = default;

void HttpConnection::set_proxy(const ProxySetting& proxy)
{
    if (proxy.choice != m_proxy.choice || proxy.address != m_proxy.address)
        close();
    m_proxy = proxy;
}

void HttpConnection::set_bounds(Millis connect, Millis inactivity)
{
    m_connect = connect;
    m_inactivity = inactivity;
}

void HttpConnection::close() { m_session.reset(); }

long HttpConnection::answer_status() const
{
    long status = 0;
    if (m_session)
        curl_easy_getinfo(m_session->handle(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

Result<long> HttpConnection::post(const HttpRequest& request, std::span<const uint8_t> body,
    const CurlSession::DataHandler& on_reply)
{
    return run(request, body, true, on_reply);
}

Result<long> HttpConnection::get(const HttpRequest& request, const CurlSession::DataHandler& on_reply)
{
    return run(request, {}, false, on_reply);
}

Result<long> HttpConnection::run(const HttpRequest& request, std::span<const uint8_t> body, bool post,
    const CurlSession::DataHandler& on_reply)
{
    m_failure = HttpFailure::None;
    if (has_line_break(request.url) || has_line_break(request.referer)) {
        m_failure = HttpFailure::Refused;
        return make_error(ErrorCode::InvalidArgument, "a line break in the address or the referer");
    }
    for (const auto& line : request.headers)
        if (has_line_break(line)) {
            m_failure = HttpFailure::Refused;
            return make_error(ErrorCode::InvalidArgument, "a line break in a request header");
        }
    if (!m_session) {
        m_session = std::make_unique<CurlSession>("http,https");
        if (!m_session->valid()) {
            // Dropping the unusable session keeps is_open() false and lets the next request try
            // again.
            m_session.reset();
            m_failure = HttpFailure::NoSession;
            return make_error(ErrorCode::Io, "no libcurl session");
        }
        m_session->set_proxy(m_proxy);
    }
    CurlSession& session = *m_session;
    CURL* easy = session.handle();
    session.set_bounds(m_connect, m_inactivity);
    session.set_run_flag(m_run);

    HeaderList headers;
    for (const auto& line : request.headers)
        headers.add(line);
    // A body goes out at once: no "Expect: 100-continue" round trip.
    headers.add("Expect:");

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kHttpUserAgent);
    // Null removes the referer that an earlier request left in the kept handle.
    curl_easy_setopt(easy, CURLOPT_REFERER, request.referer.empty() ? nullptr : request.referer.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    if (post) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // libcurl does not copy the body, so the caller's bytes must stay valid until perform
        // returns. The size is given separately because a binary body may contain zero bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body.data()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    } else {
        // CURLOPT_POSTFIELDS implies POST and is set at the end of each transfer, so a GET has to
        // be selected afresh.
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    // Sent bytes count as activity for the session; whether the server
    // answered at all is told by its first header byte.
    bool answered = false;
    session.set_header_handler([&answered](std::string_view) {
        answered = true;
        return true;
    });
    session.set_write_handler(on_reply);

    Status done = session.perform();
    // The list dies with this call: nothing of it may stay in the handle.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    // The header handler refers to the local `answered`, so it must not stay in the session after
    // this call.
    session.set_header_handler({});
    session.set_write_handler({});
    if (!done.ok()) {
        switch (session.abort_reason()) {
        case AbortReason::Stopped: m_failure = HttpFailure::Stopped; break;
        case AbortReason::NoAnswer:
        case AbortReason::Stalled: m_failure = answered ? HttpFailure::ReadFailed : HttpFailure::NoAnswer; break;
        case AbortReason::None:
            // The header handler always returns true, so a write error points to on_reply. A
            // timeout counts as NoAnswer only before the first header byte; codes not named here
            // end as ReadFailed.
            m_failure = session.curl_code() == CURLE_WRITE_ERROR ? HttpFailure::Refused
                : session.curl_code() == CURLE_COULDNT_CONNECT || session.curl_code() == CURLE_COULDNT_RESOLVE_HOST
                    || session.curl_code() == CURLE_COULDNT_RESOLVE_PROXY
                ? HttpFailure::NoConnection
                : session.curl_code() == CURLE_OPERATION_TIMEDOUT && !answered ? HttpFailure::NoAnswer
                : HttpFailure::ReadFailed;
            break;
        }
        return done.error();
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

} // namespace kov::platform
