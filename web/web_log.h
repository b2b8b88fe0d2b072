// The web server's daily log, "Data/httpYYYYMMDD.log": a line per answered
// request (the hit log) and per log-in, block and expiry of a session, in
// local time, under a head naming the day. Addresses, queries and user names
// come from clients, so their control bytes and "%" are written as "%XX": no
// client can start a line of its own. No secret is ever written here.
//
// PascalCase members are the web server's shared vocabulary.
#pragma once

#include "platform/clock.h"
#include "platform/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace kov::web {

class CConnectSession;
class CRequest;

// `text` with every byte below 0x20, 0x7F and "%" as "%XX" (upper-case hex);
// bytes above 0x7F pass, since names are ISO-8859-1.
std::string log_escaped(std::string_view text);

// " 200  \t10.0.0.1\t12/31/26 23:59:59\t/Cam0/ ? a=1\n"
std::string hit_line(const CRequest& request);
// "      \t10.0.0.1\t12/31/26 23:59:59 UTC \tbob Logged in\n"
std::string session_line(const CConnectSession& session, platform::SystemTime now);

// The user name a local log-in's session line shows in place of the
// local log-in pair's name, which is never written anywhere.
inline constexpr char kLocalLogInName[] = "(local log-in)";

class WebLog {
public:
    // `install_root`: the installation root, whose "Data" folder holds the files.
    explicit WebLog(std::string install_root);

    // Appends `line` to the file of `day` (its local date), writing the head
    // first into an empty file. The file is held alone for the append; one
    // that cannot be had within a short bound costs the line, and an error
    // line once a day.
    void Append(platform::SystemTime day, std::string_view line);

private:
    platform::Status append_line(platform::SystemTime day, std::string_view line);

    std::string m_install_root;
    std::optional<int> m_failure_reported_on; // yyyymmdd of the last error line
};

} // namespace kov::web
