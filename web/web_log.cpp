/*
 * Builds the lines of the web server's daily log and appends them to the file of their day.
 * hit_line and session_line only make text; WebLog::Append takes a finished line and never reports
 * a failure to its caller. The file is opened and closed for each line, so nothing stays locked
 * between calls. The same local date picks the file, its head and the day on which a failure has
 * been reported.
 */
#include "web/web_log.h"

#include "foundation/history_logger.h"
#include "platform/file_names.h"
#include "platform/paths.h"
#include "platform/shared_file.h"
#include "web/connect_session.h"
#include "web/request.h"

#include <cstdio>
#include <ctime>

namespace kov::web {

namespace {

// The loop must never wait long for a file another program holds.
constexpr platform::Millis kLockBound { 50 };

std::tm local_time_of(platform::SystemTime time)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm fields {};
    ::localtime_r(&seconds, &fields);
    return fields;
}

std::string formatted(platform::SystemTime time, const char* format)
{
    std::tm fields = local_time_of(time);
    char text[128];
    // strftime returns the length without the terminator, or 0 when the result does not fit, which
    // gives an empty string here.
    size_t length = std::strftime(text, sizeof text, format, &fields);
    return std::string(text, length);
}

} // namespace

// Escaping "%" itself keeps the result unambiguous: a tab becomes "%09", while a literal "%09"
// from a client becomes "%2509".
std::string log_escaped(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and pass for a control byte;
        // the cast keeps it above 0x7F.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || byte == '%') {
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0xF];
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string hit_line(const CRequest& request)
{
    char status[16];
    // The status column is six characters and a tab, the width session_line fills with spaces.
    std::snprintf(status, sizeof status, " %03d  \t", request.status_code);
    std::string line = status + request.peer_address + "\t" + formatted(request.request_time, "%m/%d/%y %H:%M:%S")
        + "\t" + log_escaped(request.address) + " ";
    if (!request.query.empty())
        line += "? " + log_escaped(request.query);
    line += "\n";
    return line;
}

std::string session_line(const CConnectSession& session, platform::SystemTime now)
{
    std::string line = "      \t" + session.peer_address + "\t" + formatted(now, "%m/%d/%y %H:%M:%S") + " UTC \t";
    // A block takes precedence: the log-in flag is not looked at for a blocked session.
    if (session.blocked) {
        char text[128];
        std::snprintf(text, sizeof text, "Blocked IP no: %s for the next %d minutes", session.peer_address.c_str(),
            session.expiry_minutes);
        line += text;
    } else {
        line += log_escaped(session.user_name) + (session.logged_in ? " Logged in" : " Sesssion Expired");
    }
    line += "\n";
    return line;
}

WebLog::WebLog(std::string install_root)
    : m_install_root(std::move(install_root))
{
}

platform::Status WebLog::append_line(platform::SystemTime day, std::string_view line)
{
    auto folder = KOV_TRY(platform::create_folders(m_install_root, platform::kDataFolder));
    auto path = KOV_TRY(platform::resolve_path(folder, formatted(day, platform::kWebDailyLogFormat)));
    platform::SharedFileOptions options;
    options.lock_bound = kLockBound;
    // Opened without sharing, so no other writer can come between the size check and the appends.
    // Each KOV_TRY returns its error at once, and the line is then not written.
    auto file = KOV_TRY(platform::SharedFile::open(path, platform::FileAccess::Write, platform::FileShare::None,
        platform::FileDisposition::OpenAlways, options));
    if (KOV_TRY(file.size()) == 0)
        KOV_TRY(file.append("Hit Log for " + formatted(day, "%A, %B %d, %Y") + "\n\n"));
    return file.append(line);
}

void WebLog::Append(platform::SystemTime day, std::string_view line)
{
    auto written = append_line(day, line);
    if (written.ok())
        return;
    std::tm fields = local_time_of(day);
    // Packs the date into one number: year 126, month 11 and day 31 in `fields` give 20261231.
    int date = (fields.tm_year + 1900) * 10000 + (fields.tm_mon + 1) * 100 + fields.tm_mday;
    // Before the first failure the optional is empty and equals no date, so that failure is always
    // reported.
    if (m_failure_reported_on == date)
        return;
    m_failure_reported_on = date;
    HistoryLogger().WriteError("The web server's daily log could not be written; its lines of today may be lost: "
        + written.error().message);
}

} // namespace kov::web
