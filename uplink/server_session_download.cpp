// ServerSession::Download: one file from the update server, or from wherever
// the update description points, written as it arrives and shown by the
// progress program.
#include "uplink/download_progress.h"
#include "uplink/server_session.h"
#include "uplink/uplink_config.h"

#include "platform/shared_file.h"

#include <sys/stat.h>

namespace kov {

namespace {

// A larger body chunk is cut into steps of this size, so 2500 bytes become writes of 1024, 1024
// and 452, with the progress reported after each.
constexpr size_t kDownloadPiece = 1024;

// A download's headers; the last two keep every cache out of it.
constexpr const char* kDownloadHeaders[] = {
    "Accept: */*, image/gif, image/jpeg",
    "Accept-Language: en-us",
    "Content-Type: application/x-www-form-urlencoded",
    "Cache-Control: no-cache",
    "Pragma: no-cache",
};

std::string numbered(int number, std::string_view text)
{
    return "Session:" + std::to_string(number) + ", " + std::string(text);
}

} // namespace

// The body callback only records why it gave up; the checks after the GET turn that into the log
// line, the message and the result.
int ServerSession::Download(const std::string& address, bool show_messages, bool to_file,
    const std::string& local_path, uint64_t expected_size)
{
    // This differs from session_number(), which is index + 1: the module-wide session, index 5,
    // logs its downloads as "Session:7".
    const int number = m_index + 2;
    m_connection.close();
    auto parts = platform::split_url(address, "http");
    // A refused address returns before any file is opened, so what is at local_path stays as it
    // was.
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty())
        return fail(kMsgInvalidUrl, show_messages);

    platform::ProxySetting proxy { platform::ProxyChoice::None, {} };
    // A modem connection overrides the proxy switch. The record is used as already loaded; it is
    // not read again here.
    if (!m_connection_record.GetUseModem() && m_connection_record.GetHttpProxyOn()) {
        proxy = { platform::ProxyChoice::Named,
            std::string(m_connection_record.GetHttpProxyHost()) + ":" + m_connection_record.GetHttpProxyPort() };
        log_com(numbered(number, "HTTP Proxy=" + proxy.address + ", flags=INTERNET_FLAG_DONT_CACHE"));
    } else {
        log_com(numbered(number, "HTTP No proxy, flags=INTERNET_FLAG_DONT_CACHE"));
    }
    m_connection.set_proxy(proxy);
    log_com(numbered(number, "HTTP Server=" + parts->host + ", Port=" + std::to_string(parts->port)));
    log_com(numbered(number,
        "HTTP Server=" + parts->host + ", HTTP_GET=" + parts->path
            + ", Flags=INTERNET_FLAG_RELOAD|INTERNET_FLAG_DONT_CACHE|INTERNET_FLAG_NO_AUTO_REDIRECT"));

    platform::HttpRequest request { parts->scheme + "://" + parts->host + ":" + std::to_string(parts->port) + parts->path,
        {}, kServerReferer };
    for (const char* line : kDownloadHeaders)
        request.headers.emplace_back(line);

    DownloadProgress progress([this, number](const std::string& line) { log_com(numbered(number, line)); }, &m_run);
    std::optional<platform::SharedFile> file;
    uint64_t received = 0;
    bool refused_status = false;
    bool passed_size = false;
    std::string write_failure;

    // Returning false ends the transfer. The reason is kept in the captured variables, since the
    // GET's own result does not carry it.
    auto on_body = [&](std::string_view piece) {
        // Checked before the file is opened, so the body of an error page never replaces an
        // existing file.
        if (m_connection.answer_status() != 200) {
            refused_status = true;
            return false;
        }
        // Opened on the first piece of a 200 answer, not earlier: a request that fails before that
        // leaves the old file intact.
        if (to_file && !file) {
            platform::SharedFileOptions options;
            options.create_mode = 0600;
            auto opened = platform::SharedFile::open(local_path, platform::FileAccess::Write,
                platform::FileShare::None, platform::FileDisposition::CreateAlways, options);
            if (!opened) {
                write_failure = opened.error().message;
                return false;
            }
            file.emplace(std::move(*opened));
            // A file that was there keeps its old mode through the truncation.
            if (::fchmod(file->fd(), 0600) != 0) {
                write_failure = "the mode of " + local_path + " could not be set";
                return false;
            }
            progress.Start(m_store.BinFolder(), local_path, expected_size);
        }
        while (!piece.empty()) {
            std::string_view part = piece.substr(0, kDownloadPiece);
            // With 1500 expected and a piece of 2000, the first 1024 bytes are written, then the
            // remaining 976 are cut to 476. A body of exactly 1500 passes. received never exceeds
            // expected_size here, so the subtraction cannot wrap.
            if (to_file && received + part.size() > expected_size) {
                part = part.substr(0, size_t(expected_size - received));
                passed_size = true;
            }
            if (to_file && !part.empty()) {
                if (auto written = file->write(part); !written.ok()) {
                    write_failure = written.error().message;
                    return false;
                }
            }
            // Without to_file the bytes are only counted, and expected_size plays no part.
            received += part.size();
            if (passed_size)
                return false;
            if (to_file)
                progress.Report(received);
            piece.remove_prefix(part.size());
        }
        return true;
    };
    auto status = m_connection.get(request, on_body);

    int result = 0;
    // The callback's reasons come before the connection's failure, because stopping the body may
    // make the GET fail as well. The second test catches a refusal that came without a body.
    if (refused_status || (status && *status != 200)) {
        fail(kMsgFileNotRead, show_messages);
    } else if (passed_size) {
        log_com(numbered(number, "HTTP the file passed its expected size of " + std::to_string(expected_size)
            + " bytes and was stopped there"));
        fail(kMsgFileNotRead, show_messages);
    } else if (!write_failure.empty()) {
        log_com(numbered(number, "HTTP " + write_failure));
        fail(kMsgFileNotRead, show_messages);
    } else if (!status) {
        // A stopped request ends quietly with 0, without a log line or message from here.
        switch (m_connection.failure()) {
        case platform::HttpFailure::Stopped:
            break;
        case platform::HttpFailure::NoSession:
            fail(kMsgNoInternetSession, show_messages);
            break;
        case platform::HttpFailure::NoAnswer:
            log_com(numbered(number, "HTTP SendRequest false"));
            break;
        default:
            if (status.error().message.empty())
                fail(kMsgConnectionException, show_messages);
            else
                fail_with_text(status.error().message, show_messages);
            break;
        }
    } else if (received == 0) {
        // A 200 answer without a single byte counts as a failure; the callback may never have run.
        fail(kMsgFileNotRead, show_messages);
    } else {
        result = 1;
    }

    // Either call can come without a Start, as when to_file is off or no body arrived.
    if (result)
        progress.Finish();
    else
        progress.Abandon();
    // The file was opened without sharing, so it is released before the caller gets the result.
    file.reset();
    m_connection.close();
    return result;
}

} // namespace kov
