/*
 * Drives one libcurl handle as a long-lived FTP session. open() sets the lasting options, logs in
 * with a request that moves no data, and takes the server's entry folder as the current one. Later
 * operations make their path absolute first; folder changes and deletions then go out as raw lines
 * through command(), while listings, uploads and downloads get a URL from url_of() and go through
 * run_transfer(). Both routes end in reset_options(), which takes the operation's settings back
 * off the shared handle, and failure() adds the server's last reply to an error.
 */
#include "platform/ftp_connection.h"

#include <curl/curl.h>

#include <cstring>
#include <sstream>

namespace kov::platform {

namespace {

bool safe_text(std::string_view text)
{
    // The explicit length 3 keeps the NUL in the set. A CR or LF inside a text would end the FTP
    // command line early and start another.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// "/a/./b/../c//" -> "/a/c"
std::string normalise(const std::string& path)
{
    std::vector<std::string> parts;
    std::istringstream in(path);
    std::string part;
    while (std::getline(in, part, '/')) {
        if (part.empty() || part == ".")
            continue;
        // At the root there is nothing left to drop, so "/../a" gives "/a".
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const auto& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

// How far an upload has got. It holds a view, so the bytes must outlive the transfer; at stays
// within 0 and bytes.size().
struct Upload {
    std::string_view bytes;
    size_t at { 0 };
};

size_t read_upload(char* buffer, size_t size, size_t count, void* data)
{
    auto* upload = static_cast<Upload*>(data);
    // The final call copies nothing and returns 0, which tells libcurl the upload has ended: 20
    // bytes through a 16-byte buffer go as 16, 4, 0.
    const size_t length = std::min(size * count, upload->bytes.size() - upload->at);
    std::memcpy(buffer, upload->bytes.data() + upload->at, length);
    upload->at += length;
    return length;
}

} // namespace

FtpConnection::FtpConnection() = default;
FtpConnection::~FtpConnection() { close(); }

AbortReason FtpConnection::abort_reason() const
{
    return m_session ? m_session->abort_reason() : AbortReason::None;
}

Status FtpConnection::open(const FtpLogin& login, const std::atomic<bool>* run)
{
    close();
    if (!safe_text(login.host) || !safe_text(login.user) || !safe_text(login.password) || login.host.empty())
        return make_error(ErrorCode::InvalidArgument, "a log-in text holds a line break");
    auto session = std::make_unique<CurlSession>("ftp");
    if (!session->valid())
        return make_error(ErrorCode::Io, "no libcurl session");
    CURL* easy = session->handle();

    std::string user = login.user.empty() ? "anonymous" : login.user;
    std::string password = login.user.empty() ? "kovra@" : login.password;
    std::string host = login.host;
    int port = login.port;
    // Through a gateway the connection goes to the gateway's host and port, and the real server
    // travels in the user name: user "cam" for host "nas" on port 2121 logs in as "cam@nas:2121".
    // Port 21 is left out.
    if (login.gateway_host) {
        user += "@" + login.host;
        if (login.port != 21)
            user += ":" + std::to_string(login.port);
        host = *login.gateway_host;
        port = login.gateway_port;
    }
    // A colon in the host means an IPv6 literal, which needs brackets so that its colons are not
    // taken for the one before the port.
    const bool literal_v6 = host.find(':') != std::string::npos;
    m_base_url = "ftp://" + (literal_v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);

    session->set_credentials(user, password);
    session->set_bounds(login.connect_bound, login.inactivity_bound);
    session->set_run_flag(run);
    // libcurl passes the server's control replies as header lines. Lines that start with a digit
    // replace m_last_reply, so continuation lines without a code do not displace it.
    session->set_header_handler([this](std::string_view line) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (text.size() >= 3 && std::isdigit(uint8_t(text[0])))
            m_last_reply = text;
        return true;
    });
    curl_easy_setopt(easy, CURLOPT_USE_SSL, long(CURLUSESSL_TRY));
    curl_easy_setopt(easy, CURLOPT_FTPSSLAUTH, long(CURLFTPAUTH_TLS));
    // The full path goes into the transfer command itself, without a CWD before it, so transfers
    // do not depend on the server's working folder.
    curl_easy_setopt(easy, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(easy, CURLOPT_FTP_CREATE_MISSING_DIRS, long(CURLFTP_CREATE_DIR_NONE));
    // "-" asks for active mode on the default local address; null leaves libcurl in passive mode.
    curl_easy_setopt(easy, CURLOPT_FTPPORT, login.passive ? nullptr : "-");
    // Stored before the log-in because reset_options() and failure() work through m_session. The
    // handle in easy stays valid, since just the owning pointer moves.
    m_session = std::move(session);

    curl_easy_setopt(easy, CURLOPT_URL, (m_base_url + "/").c_str());
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    Status opened = m_session->perform();
    reset_options();
    if (!opened) {
        // The text is built before close(), as failure() asks the session for its abort reason.
        Status failed = failure(opened);
        close();
        return failed;
    }
    char* entry = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_FTP_ENTRY_PATH, &entry) == CURLE_OK && entry)
        m_login_folder = normalise(entry);
    else
        m_login_folder = "/";
    m_current_folder = m_login_folder;
    return {};
}

void FtpConnection::close()
{
    // m_last_reply is kept, so the server's answer can still be read after a failed open().
    m_session.reset();
    m_login_folder.clear();
    m_current_folder.clear();
}

std::optional<std::string> FtpConnection::absolute(std::string_view path) const
{
    if (!safe_text(path))
        return std::nullopt;
    if (!path.empty() && path.front() == '/')
        return normalise(std::string(path));
    // With "/cam" as the current folder, "../a" gives "/a" and an empty path gives "/cam" itself.
    return normalise(m_current_folder + "/" + std::string(path));
}

std::string FtpConnection::url_of(const std::string& absolute_path) const
{
    // "%2F" starts the path at the server's root rather than the log-in folder.
    std::string url = m_base_url + "/%2F";
    // Parts are escaped one by one so that the slashes between them survive: "/a b/c" ends up as
    // "/%2Fa%20b/c" after the base. The escaping needs the session's handle, so callers check
    // m_session first.
    std::istringstream in(absolute_path);
    std::string part;
    bool first = true;
    while (std::getline(in, part, '/')) {
        if (part.empty())
            continue;
        char* escaped = curl_easy_escape(m_session->handle(), part.c_str(), int(part.size()));
        if (!first)
            url += "/";
        url += escaped ? escaped : "";
        curl_free(escaped);
        first = false;
    }
    if (!absolute_path.empty() && absolute_path.back() == '/' && !first)
        url += "/";
    return url;
}

// Options stay on a libcurl handle from one transfer to the next; without this an upload flag or a
// names-only listing would leak into the following operation. It also drops the write handler and
// read data, which refer to locals of the calling method.
void FtpConnection::reset_options()
{
    CURL* easy = m_session->handle();
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(easy, CURLOPT_QUOTE, nullptr);
    curl_easy_setopt(easy, CURLOPT_DIRLISTONLY, 0L);
    curl_easy_setopt(easy, CURLOPT_TRANSFERTEXT, 0L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_READDATA, nullptr);
    m_session->set_write_handler(nullptr);
}

Status FtpConnection::failure(const Status& status)
{
    // The server's own words say more than libcurl's summary, when there are any.
    std::string text = status.error().message;
    // After an abort the last reply belongs to an earlier step and would not explain the failure,
    // so it is left out.
    if (!m_last_reply.empty() && m_session && m_session->abort_reason() == AbortReason::None)
        text += " (" + m_last_reply + ")";
    return make_error(status.error().code, text);
}

Status FtpConnection::command(const std::string& line)
{
    if (!m_session)
        return make_error(ErrorCode::NotFound, "not connected");
    // The line is sent as it stands, unescaped, so callers build it from a path that absolute()
    // has checked for line breaks.
    curl_slist* quote = curl_slist_append(nullptr, line.c_str());
    CURL* easy = m_session->handle();
    curl_easy_setopt(easy, CURLOPT_QUOTE, quote);
    // Without a body the request to the root URL transfers nothing, leaving the quoted command as
    // its purpose.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, (m_base_url + "/").c_str());
    Status done = m_session->perform();
    // libcurl keeps a pointer to the list, so the option is cleared before the list is freed.
    reset_options();
    curl_slist_free_all(quote);
    return done ? done : failure(done);
}

Status FtpConnection::make_folder(std::string_view path)
{
    auto target = absolute(path);
    if (!target)
        return make_error(ErrorCode::InvalidArgument, "a path with a line break");
    return command("MKD " + *target);
}

Status FtpConnection::remove_folder(std::string_view path)
{
    auto target = absolute(path);
    if (!target)
        return make_error(ErrorCode::InvalidArgument, "a path with a line break");
    return command("RMD " + *target);
}

Status FtpConnection::change_folder(std::string_view path)
{
    auto target = absolute(path);
    if (!target)
        return make_error(ErrorCode::InvalidArgument, "a path with a line break");
    KOV_TRY(command("CWD " + *target));
    // Reached once the server has accepted the CWD; a refusal returns above and leaves the old
    // folder in place.
    m_current_folder = *target;
    return {};
}

Status FtpConnection::delete_file(std::string_view path)
{
    auto target = absolute(path);
    if (!target)
        return make_error(ErrorCode::InvalidArgument, "a path with a line break");
    return command("DELE " + *target);
}

// Takes a finished URL, with the operation's options already set on the handle, and resets them
// whether or not the transfer worked.
Status FtpConnection::run_transfer(const std::string& url)
{
    curl_easy_setopt(m_session->handle(), CURLOPT_URL, url.c_str());
    Status done = m_session->perform();
    reset_options();
    return done ? done : failure(done);
}

Result<std::vector<std::string>> FtpConnection::list_names(std::string_view path)
{
    if (!m_session)
        return make_error(ErrorCode::NotFound, "not connected");
    auto target = absolute(path);
    if (!target)
        return make_error(ErrorCode::InvalidArgument, "a path with a line break");
    std::string listing;
    // The handler writes to a local, which is sound because run_transfer() removes it before
    // returning.
    m_session->set_write_handler([&listing](std::string_view bytes) {
        listing += bytes;
        return true;
    });
    curl_easy_setopt(m_session->handle(), CURLOPT_DIRLISTONLY, 1L);
    std::string url = url_of(*target);
    // The closing slash makes libcurl treat the path as a folder to list instead of a file to
    // fetch.
    if (url.back() != '/')
        url += "/";
    KOV_TRY(run_transfer(url));
    std::vector<std::string> names;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Some servers answer NLST with paths.
        const size_t slash = line.rfind('/');
        // "/cam/a.jpg" becomes "a.jpg"; a line ending in a slash becomes empty and is dropped
        // below.
        if (slash != std::string::npos)
            line.erase(0, slash + 1);
        if (!line.empty() && line != "." && line != "..")
            names.push_back(line);
    }
    return names;
}

Status FtpConnection::put(std::string_view bytes, std::string_view remote_path, FtpTransferMode mode)
{
    if (!m_session)
        return make_error(ErrorCode::NotFound, "not connected");
    auto target = absolute(remote_path);
    // The root is refused here because it names no file.
    if (!target || *target == "/")
        return make_error(ErrorCode::InvalidArgument, "not a file path");
    // libcurl holds this address during the transfer, which finishes within this call.
    Upload upload { bytes, 0 };
    CURL* easy = m_session->handle();
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &read_upload);
    curl_easy_setopt(easy, CURLOPT_READDATA, &upload);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(bytes.size()));
    curl_easy_setopt(easy, CURLOPT_TRANSFERTEXT, mode == FtpTransferMode::Ascii ? 1L : 0L);
    return run_transfer(url_of(*target));
}

Result<std::string> FtpConnection::get(std::string_view remote_path, FtpTransferMode mode)
{
    if (!m_session)
        return make_error(ErrorCode::NotFound, "not connected");
    auto target = absolute(remote_path);
    if (!target || *target == "/")
        return make_error(ErrorCode::InvalidArgument, "not a file path");
    std::string bytes;
    m_session->set_write_handler([&bytes](std::string_view part) {
        bytes += part;
        return true;
    });
    // Ascii mode lets line ends be converted on the way, so the bytes may differ from the stored
    // file.
    curl_easy_setopt(m_session->handle(), CURLOPT_TRANSFERTEXT, mode == FtpTransferMode::Ascii ? 1L : 0L);
    KOV_TRY(run_transfer(url_of(*target)));
    return bytes;
}

} // namespace kov::platform
