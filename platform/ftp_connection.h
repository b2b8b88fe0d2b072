// One FTP connection on libcurl, kept open between operations until close():
// log-in (direct or through a TIS gateway as "user@host"), AUTH TLS whenever
// the server offers it with the certificate verified, passive or active data
// connections, and the folder and file operations of an upload session. The
// current folder is the connection's own: it changes only after the server
// accepted the change, and every command names its absolute path, so reading
// it never asks the server. Passwords never appear in a URL or an error text.
#pragma once

#include "platform/curl_session.h"
#include "platform/result.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kov::platform {

enum class FtpTransferMode { Binary, Ascii };

struct FtpLogin {
    std::string host;
    int port { 21 };
    std::string user;     // "" logs in anonymously
    std::string password; // never logged
    bool passive { true };
    // A TIS gateway: connect to it and log in as "user@host".
    std::optional<std::string> gateway_host;
    int gateway_port { 21 };
    Millis connect_bound { 11000 };
    Millis inactivity_bound { 10000 };
};

class FtpConnection {
public:
    FtpConnection();
    ~FtpConnection();
    FtpConnection(const FtpConnection&) = delete;
    FtpConnection& operator=(const FtpConnection&) = delete;

    // Logs in and reads the log-in folder. `run`, while false, aborts any
    // operation under way at once.
    Status open(const FtpLogin&, const std::atomic<bool>* run = nullptr);
    void close();
    bool is_open() const { return m_session != nullptr; }

    const std::string& login_folder() const { return m_login_folder; }
    const std::string& current_folder() const { return m_current_folder; }

    // Paths are absolute, or relative to the current folder.
    Status make_folder(std::string_view path);
    Status remove_folder(std::string_view path);
    Status change_folder(std::string_view path);
    Status delete_file(std::string_view path);
    // The names in a folder (the current one for ""), hidden ones included.
    Result<std::vector<std::string>> list_names(std::string_view path = "");
    Status put(std::string_view bytes, std::string_view remote_path, FtpTransferMode);
    Result<std::string> get(std::string_view remote_path, FtpTransferMode);

    // The server's last reply line, for error texts.
    const std::string& last_reply() const { return m_last_reply; }
    // Why the last operation was cut short, if it was.
    AbortReason abort_reason() const;

    // The absolute, normalised form of `path` against the current folder;
    // nullopt for a path with a line break or a NUL.
    std::optional<std::string> absolute(std::string_view path) const;

private:
    Status command(const std::string& line);
    Status run_transfer(const std::string& absolute_path);
    std::string url_of(const std::string& absolute_path) const;
    Status failure(const Status&);
    void reset_options();

    std::unique_ptr<CurlSession> m_session;
    std::string m_base_url; // "ftp://host:port"
    std::string m_login_folder;
    std::string m_current_folder;
    std::string m_last_reply;
    std::vector<std::string> m_replies;
};

} // namespace kov::platform
