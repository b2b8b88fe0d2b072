/*
 * Turns one event into one line of text and hands it to syslog or appends it to a file, as the
 * profile says. report_event flattens the source and text first, so both back-ends receive strings
 * without line breaks. The event type reaches syslog as a priority and is not written to the file.
 */
#include "platform/event_log.h"

#include "platform/machine.h"
#include "platform/profile.h"
#include "platform/shared_file.h"

#include <mutex>
#include <syslog.h>

namespace kov::platform {

namespace {

std::string one_line(std::string_view text)
{
    std::string line(text);
    for (char& c : line) {
        // Replaced one for one, so a CR LF pair leaves two spaces.
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return line;
}

int syslog_priority(EventType type)
{
    switch (type) {
    case EventType::Information: return LOG_INFO;
    case EventType::Warning: return LOG_WARNING;
    case EventType::Error: return LOG_ERR;
    }
    return LOG_INFO;
}

Status report_to_syslog(const std::string& source, uint32_t event_id, const std::string& text, EventType type)
{
    // openlog keeps the ident pointer; ours lives as long as the process.
    static std::mutex lock;
    static std::string ident;
    std::lock_guard guard(lock);
    // Reopens when the source changes; closing first ends syslog's use of the old ident before the
    // assignment can move its buffer.
    if (ident != source) {
        ::closelog();
        ident = source;
        ::openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
    }
    ::syslog(syslog_priority(type), "%u %s", event_id, text.c_str());
    return {};
}

Status report_to_file(const std::string& source, uint32_t event_id, const std::string& text)
{
    SharedFileOptions options;
    options.create_mode = 0644;
    auto file = SharedFile::open(event_log_file_path(), FileAccess::Write, FileShare::None, FileDisposition::OpenAlways,
        options);
    if (!file.ok())
        return file.error();
    return file->append(source + " " + std::to_string(event_id) + " " + text + "\n");
}

} // namespace

std::string event_log_file_path()
{
    return machine().state_dir + "/eventlog";
}

Status report_event(std::string_view source, uint32_t event_id, std::string_view text, EventType type)
{
    std::string name = one_line(source);
    // Spaces separate the fields of a line in the file, so one inside the source would blur where
    // the id begins. The check follows one_line, so a source broken over two lines is refused too.
    if (name.empty() || name.find(' ') != std::string::npos)
        return make_error(ErrorCode::InvalidArgument, "an event source is one word: \"" + name + "\"");
    if (profile().eventlog == EventLogBackend::File)
        return report_to_file(name, event_id, one_line(text));
    return report_to_syslog(name, event_id, one_line(text), type);
}

} // namespace kov::platform
