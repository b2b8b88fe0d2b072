/*
 * Each session wraps one libcurl easy handle, whose fixed rules and callbacks the constructor
 * installs. The setters keep their values in members and pass on to the handle those that libcurl
 * itself must know. perform() clears the state of the last run and starts the transfer; during it
 * the header, write and progress callbacks find the session through the `this` pointer given to
 * libcurl, feed the client's handlers and note activity. The progress callback ends a stopped or
 * silent transfer and leaves the reason in m_abort, from which perform() then makes the error.
 * Address splitting and the check of the extra CA file stand beside the class.
 */
#include "platform/curl_session.h"

#include "platform/profile.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kov::platform {

namespace {

// Where the system keeps its trusted certificates, one hashed file each.
constexpr char kSystemCaFolder[] = "/etc/ssl/certs";

// The result of libcurl's global set-up, made once per process.
CURLcode global_init_once()
{
    // Threads that arrive together wait here for the one set-up. A failed result is kept as well,
    // so later callers see the same failure and no second attempt is made.
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text)
        return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}

Result<UrlParts> split_once(const std::string& address)
{
    // "scheme:///path" names no host.
    const size_t authority = address.find("://");
    // Asking for "://" keeps "host:21" from being read as a scheme "host"; it fails here, and
    // split_url tries it again with the default scheme.
    if (authority == std::string::npos || address.compare(authority + 3, 1, "/") == 0)
        return make_error(ErrorCode::InvalidArgument, "no scheme or host");
    CURLU* url = curl_url();
    if (!url)
        return make_error(ErrorCode::Io, "out of memory");
    const bool parsed = curl_url_set(url, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    // After a failed parse every part stays empty, so that the one clean-up below serves both
    // outcomes before the first return.
    auto scheme = parsed ? url_part(url, CURLUPART_SCHEME) : std::nullopt;
    auto host = parsed ? url_part(url, CURLUPART_HOST) : std::nullopt;
    auto port = parsed ? url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT) : std::nullopt;
    auto path = parsed ? url_part(url, CURLUPART_PATH) : std::nullopt;
    auto query = parsed ? url_part(url, CURLUPART_QUERY) : std::nullopt;
    curl_url_cleanup(url);
    if (!scheme || !host || host->empty())
        return make_error(ErrorCode::InvalidArgument, "no scheme or host");
    UrlParts parts;
    parts.scheme = *scheme;
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
        [](unsigned char c) { return char(std::tolower(c)); });
    parts.host = *host;
    std::transform(parts.host.begin(), parts.host.end(), parts.host.begin(),
        [](unsigned char c) { return char(std::tolower(c)); });
    // A missing port becomes 0 and is turned down by the same range check as a bad one.
    parts.port = port ? std::atoi(port->c_str()) : 0;
    if (parts.port <= 0 || parts.port > 65535)
        return make_error(ErrorCode::InvalidArgument, "no usable port");
    // libcurl gives the query without its "?", so it is put back here.
    parts.path = path.value_or("/");
    if (query)
        parts.path += "?" + *query;
    return parts;
}

// Turns a bound in system time into real milliseconds for libcurl. The result is at least 1,
// because libcurl takes a connect timeout of 0 as "use the default", which would undo a very short
// bound.
long real_ms(Millis bound)
{
    const auto real = std::chrono::duration_cast<Millis>(current_clock().real_timeout(bound)).count();
    return std::max<long>(long(real), 1);
}

} // namespace

bool network_stack_ready()
{
    return global_init_once() == CURLE_OK;
}

Result<UrlParts> split_url(std::string_view address, std::string_view default_scheme)
{
    global_init_once();
    auto parts = split_once(std::string(address));
    // An address that already has "://" is not retried, as a second scheme in front could not mend
    // it; its own error goes back to the caller.
    if (parts || address.find("://") != std::string_view::npos)
        return parts;
    auto retried = split_once(std::string(default_scheme) + "://" + std::string(address));
    if (!retried)
        return make_error(ErrorCode::InvalidArgument, "not an address: " + std::string(address));
    return retried;
}

std::string trusted_ca_file(std::string* refusal)
{
    const std::string& path = profile().tls_ca_file;
    if (path.empty())
        return {};
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so a link
    // is refused even if its target would pass.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    // Group write is accepted for group 0 only: mode 0664 passes as root:root but not with another
    // group. Write permission for others is refused in each case.
    const bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0
        && !(st.st_mode & S_IWOTH) && !((st.st_mode & S_IWGRP) && st.st_gid != 0);
    if (fd >= 0)
        ::close(fd);
    // `refusal` is written only here, so an empty text after the call means that no file was named
    // or that it was accepted.
    if (!ok) {
        if (refusal)
            *refusal = "tls_ca_file " + path + " ignored: it must be a file owned by root and writable by nobody else";
        return {};
    }
    return path;
}

// When no handle can be had, m_easy stays null: valid() is false, the setters leave libcurl alone
// and perform() returns an error.
CurlSession::CurlSession(std::string protocols)
    : m_protocols(std::move(protocols))
{
    global_init_once();
    m_easy = curl_easy_init();
    if (!m_easy)
        return;
    // A refused CA file does not stop the session; it is reported and the session goes on with the
    // system's certificates alone.
    std::string refusal;
    m_ca_file = trusted_ca_file(&refusal);
    if (!refusal.empty())
        std::fprintf(stderr, "%s\n", refusal.c_str());

    // libcurl keeps this address and the `this` pointers below for as long as the handle lives,
    // which is why a session can be neither copied nor moved.
    curl_easy_setopt(m_easy, CURLOPT_ERRORBUFFER, m_error_buffer);
    // Without this libcurl may use SIGALRM for name look-up timeouts, which does not go together
    // with several threads.
    curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, m_protocols.c_str());
    curl_easy_setopt(m_easy, CURLOPT_REDIR_PROTOCOLS_STR, m_protocols.c_str());
    curl_easy_setopt(m_easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(m_easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 asks that the certificate also names the host being contacted; the peer check alone
    // accepts a valid certificate of another host.
    curl_easy_setopt(m_easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_ca_file.empty()) {
        // The file adds to the system store: the store's hashed folder stays
        // the CA path, and the bundle file gives way to ours.
        curl_easy_setopt(m_easy, CURLOPT_CAINFO, m_ca_file.c_str());
        curl_easy_setopt(m_easy, CURLOPT_CAPATH, kSystemCaFolder);
    }
    // An empty string, unlike a null pointer, tells libcurl to ignore the proxy variables of the
    // environment. The empty no-proxy list likewise overrides the environment's, so a named proxy
    // serves every host.
    curl_easy_setopt(m_easy, CURLOPT_PROXY, "");
    curl_easy_setopt(m_easy, CURLOPT_NOPROXY, "");
    // Progress calls are off by default. Without them on_progress would not run, and neither the
    // run flag nor the inactivity bound would work during a transfer.
    curl_easy_setopt(m_easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(m_easy, CURLOPT_XFERINFOFUNCTION, &CurlSession::on_progress);
    curl_easy_setopt(m_easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(m_easy, CURLOPT_HEADERFUNCTION, &CurlSession::on_header);
    curl_easy_setopt(m_easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &CurlSession::on_write);
    curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
    // Puts the member defaults in force, so libcurl's much longer connect timeout does not apply
    // when a client sets no bounds.
    set_bounds(m_connect, m_inactivity);
}

CurlSession::~CurlSession()
{
    if (m_easy)
        curl_easy_cleanup(m_easy);
}

void CurlSession::set_proxy(const ProxySetting& proxy)
{
    if (!m_easy)
        return;
    switch (proxy.choice) {
    case ProxyChoice::None:
        // The empty proxy keeps every environment proxy out.
        m_proxy.clear();
        curl_easy_setopt(m_easy, CURLOPT_PROXY, "");
        break;
    case ProxyChoice::Named:
        m_proxy = proxy.address;
        curl_easy_setopt(m_easy, CURLOPT_PROXY, m_proxy.c_str());
        break;
    // Null puts both options back to libcurl's defaults, under which it reads the proxy and
    // no-proxy variables itself.
    case ProxyChoice::Environment:
        curl_easy_setopt(m_easy, CURLOPT_PROXY, nullptr);
        curl_easy_setopt(m_easy, CURLOPT_NOPROXY, nullptr);
        break;
    }
}

// Only the connect bound goes to libcurl; on_progress checks the inactivity bound. There is no
// bound on the whole transfer, so a slow one may run on while bytes keep moving.
void CurlSession::set_bounds(Millis connect, Millis inactivity)
{
    m_connect = connect;
    m_inactivity = inactivity;
    if (m_easy)
        curl_easy_setopt(m_easy, CURLOPT_CONNECTTIMEOUT_MS, real_ms(connect));
}

// Only the pointer is kept, so the flag must outlive its use here or be replaced with null first.
void CurlSession::set_run_flag(const std::atomic<bool>* run) { m_run = run; }

void CurlSession::set_credentials(std::string_view user, std::string_view password)
{
    m_user = user;
    m_password = password;
    if (!m_easy)
        return;
    curl_easy_setopt(m_easy, CURLOPT_USERNAME, m_user.c_str());
    curl_easy_setopt(m_easy, CURLOPT_PASSWORD, m_password.c_str());
}

void CurlSession::set_header_handler(DataHandler handler) { m_header = std::move(handler); }
void CurlSession::set_write_handler(DataHandler handler) { m_write = std::move(handler); }

namespace {

// libcurl's debug callback: the request heads it sent go to the session's handler.
int on_sent_lines(CURL*, curl_infotype type, char* data, size_t size, void* handler)
{
    auto& sent_head = *static_cast<CurlSession::DataHandler*>(handler);
    // The callback also gets libcurl's notes, received headers and bodies, which are dropped here.
    // The data has no closing zero byte, hence the explicit size.
    if (type == CURLINFO_HEADER_OUT && sent_head)
        (void)sent_head(std::string_view(data, size));
    return 0;
}

} // namespace

void CurlSession::set_sent_head_handler(DataHandler handler)
{
    m_sent_head = std::move(handler);
    if (!m_easy)
        return;
    // libcurl shows what it sent only to a debug callback, and only while verbose.
    curl_easy_setopt(m_easy, CURLOPT_DEBUGFUNCTION, m_sent_head ? &on_sent_lines : nullptr);
    // The member's address is given, not the argument's, which is gone once this returns.
    curl_easy_setopt(m_easy, CURLOPT_DEBUGDATA, &m_sent_head);
    // Verbose must go off together with the callback, or libcurl would print its trace to stderr.
    curl_easy_setopt(m_easy, CURLOPT_VERBOSE, m_sent_head ? 1L : 0L);
}


void CurlSession::note_activity()
{
    m_answered = true;
    m_last_activity = current_clock().steady_now();
}

size_t CurlSession::on_header(char* data, size_t size, size_t count, void* self)
{
    auto* session = static_cast<CurlSession*>(self);
    session->note_activity();
    // Returning fewer bytes than were offered makes libcurl fail the transfer. m_abort stays None,
    // so perform() reports libcurl's own error.
    if (session->m_header && !session->m_header(std::string_view(data, size * count)))
        return 0;
    return size * count;
}

size_t CurlSession::on_write(char* data, size_t size, size_t count, void* self)
{
    auto* session = static_cast<CurlSession*>(self);
    session->note_activity();
    // An empty body may come as a call with 0 bytes, where returning 0 would count as success; the
    // special code aborts in that case too.
    if (session->m_write && !session->m_write(std::string_view(data, size * count)))
        return CURL_WRITEFUNC_ERROR;
    return size * count;
}

// libcurl calls this about once a second even when nothing moves, so a silent connection is
// noticed as well. A return other than 0 aborts the transfer.
int CurlSession::on_progress(void* self, long long, long long received, long long, long long sent)
{
    auto* session = static_cast<CurlSession*>(self);
    if (session->m_run && !session->m_run->load()) {
        session->m_abort = AbortReason::Stopped;
        return 1;
    }
    // The counts are running totals, so a change means bytes moved since the last call. Sent bytes
    // count too, which keeps a long upload alive while the server says nothing.
    if (received + sent != session->m_transferred) {
        session->m_transferred = received + sent;
        session->note_activity();
    }
    // With the default 10000 ms and the last activity at 3 s, the transfer ends at the first call
    // after 13 s: Stalled if there was activity in this run, NoAnswer if not.
    if (current_clock().steady_now() - session->m_last_activity > session->m_inactivity) {
        session->m_abort = session->m_answered ? AbortReason::Stalled : AbortReason::NoAnswer;
        return 1;
    }
    return 0;
}

Status CurlSession::perform()
{
    if (!m_easy)
        return make_error(ErrorCode::Io, "no libcurl session");
    m_abort = AbortReason::None;
    m_code = 0;
    m_answered = false;
    m_transferred = 0;
    // libcurl does not fill the buffer for every error; clearing it keeps an old text from passing
    // for the new one.
    m_error_buffer[0] = '\0';
    m_error_text.clear();
    m_last_activity = current_clock().steady_now();
    // A flag cleared beforehand gives the same code, reason and text as an abort during the
    // transfer, without touching the network.
    if (m_run && !m_run->load()) {
        m_abort = AbortReason::Stopped;
        m_code = int(CURLE_ABORTED_BY_CALLBACK);
        m_error_text = "stopped";
        return make_error(ErrorCode::TimedOut, m_error_text);
    }
    const CURLcode code = curl_easy_perform(m_easy);
    m_code = int(code);
    if (code == CURLE_OK)
        return {};
    // The session's own reason comes first, since libcurl would only say that a callback aborted.
    switch (m_abort) {
    case AbortReason::Stopped: m_error_text = "stopped"; break;
    case AbortReason::NoAnswer: m_error_text = "no answer from the server"; break;
    case AbortReason::Stalled: m_error_text = "the server stopped sending"; break;
    case AbortReason::None:
        m_error_text = m_error_buffer[0] ? m_error_buffer : curl_easy_strerror(code);
        break;
    }
    // A stop also becomes TimedOut, so a caller that must tell it from a real time-out asks
    // abort_reason().
    const ErrorCode kind = m_abort != AbortReason::None || code == CURLE_OPERATION_TIMEDOUT ? ErrorCode::TimedOut
        : code == CURLE_LOGIN_DENIED                                                     ? ErrorCode::AccessDenied
                                                                                         : ErrorCode::Io;
    return make_error(kind, m_error_text);
}

} // namespace kov::platform
