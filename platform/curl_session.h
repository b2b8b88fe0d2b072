// The one libcurl setup of the layer. Every network client of the system (the
// FTP connection, the central server's HTTP connection, the camera fetcher,
// the mail client's SMTP connection) runs its transfers on a CurlSession, so
// the rules are the same everywhere: only the protocols the client names; TLS
// peer and host always verified, against the system's trust store plus the
// profile's `tls_ca_file`; no redirects; no signals; the caller's proxy
// choice; a connect bound and an inactivity bound on the clock seam; a run
// flag that aborts at once; credentials never inside a URL; libcurl's own
// error text as the error text.
#pragma once

#include "platform/clock.h"
#include "platform/result.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

typedef void CURL;

namespace kov::platform {

// An address split into its parts; the port is the scheme's default when the
// address names none.
struct UrlParts {
    std::string scheme; // lower case
    std::string host;
    int port { 0 };
    std::string path; // "/" when the address has none; the query kept after "?"
};

// Whether the process's network library could be set up (done once per
// process, on first use); without it no client can send.
bool network_stack_ready();

// Splits `address`; one that has no scheme is tried again as
// default_scheme + "://" + address. A scheme-less result, an empty host or
// a bad port fails with InvalidArgument.
Result<UrlParts> split_url(std::string_view address, std::string_view default_scheme);

enum class ProxyChoice {
    None,        // direct, whatever the environment says
    Named,       // the given "host:port"
    Environment, // the process environment's (the system's preconfigured access)
};

struct ProxySetting {
    ProxyChoice choice { ProxyChoice::None };
    std::string address; // for Named
};

// Why a transfer was cut short by the session itself.
enum class AbortReason {
    None,
    Stopped,  // the run flag was cleared
    NoAnswer, // nothing came before the inactivity bound
    Stalled,  // something came, then nothing within the bound
};

// The CA file the profile names, when it may be trusted: a regular file owned
// by root and writable by nobody else. "" when there is none; a file that is
// named but refused is reported in `refusal`.
std::string trusted_ca_file(std::string* refusal = nullptr);

class CurlSession {
public:
    using DataHandler = std::function<bool(std::string_view)>; // false aborts

    // `protocols` as CURLOPT_PROTOCOLS_STR takes them ("ftp", "http,https").
    explicit CurlSession(std::string protocols);
    ~CurlSession();
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    bool valid() const { return m_easy != nullptr; }
    // For the client's own options (URL, method, upload, cookies ...). The
    // session's callbacks and rules must not be replaced.
    CURL* handle() { return m_easy; }

    void set_proxy(const ProxySetting&);
    // Both bounds are system time; the clock seam scales them.
    void set_bounds(Millis connect, Millis inactivity);
    // While the flag is false, a transfer aborts at once (Stopped). Null: none.
    void set_run_flag(const std::atomic<bool>* run);
    void set_credentials(std::string_view user, std::string_view password);
    // Where header lines (and, for FTP, the server's replies) and body bytes go.
    void set_header_handler(DataHandler);
    void set_write_handler(DataHandler);
    // Each request head the session sends, whole, as it went out (a client
    // that must know what it sent: the cookie its answer was keyed with).
    // Empty: none. Its return value is not used.
    void set_sent_head_handler(DataHandler);

    // Runs one transfer or command on the kept connection.
    Status perform();
    AbortReason abort_reason() const { return m_abort; }
    // libcurl's text for the last failure (or the reason of an abort).
    const std::string& error_text() const { return m_error_text; }
    // libcurl's code for the last run (CURLE_...), for a client that tells
    // failures apart (a refused connection, an unknown host ...).
    int curl_code() const { return m_code; }

private:
    static size_t on_header(char*, size_t, size_t, void*);
    static size_t on_write(char*, size_t, size_t, void*);
    static int on_progress(void*, long long, long long, long long, long long);
    void note_activity();

    CURL* m_easy { nullptr };
    std::string m_protocols;
    std::string m_proxy;
    std::string m_ca_file;
    std::string m_user, m_password;
    Millis m_connect { 11000 };
    Millis m_inactivity { 10000 };
    const std::atomic<bool>* m_run { nullptr };
    DataHandler m_header, m_write, m_sent_head;
    char m_error_buffer[256] {};
    std::string m_error_text;
    AbortReason m_abort { AbortReason::None };
    int m_code { 0 };
    SteadyTime m_last_activity {};
    bool m_answered { false };
    long long m_transferred { 0 };
};

} // namespace kov::platform
