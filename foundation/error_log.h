// The error log: time-stamped lines that any program appends to
// root + "/Data/Error.log", each followed by a notice to the "Error log"
// window. Writing a line never touches the settings cipher or a named mutex,
// so it is safe from anywhere, also while the caller holds a lock. Thread-safe;
// a call blocks at most for the log file's share-lock bound and the window's
// short send time-out.
#pragma once

#include "foundation/system_time_fields.h"
#include "platform/clock.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kov {

inline constexpr char kErrorLogWindowTitle[] = "Error log";
// The code a log window receives with the full path of the file that changed.
inline constexpr uint32_t kLogFileChangedCode = 1;
// How long a log window may take to take the notice (real time).
inline constexpr platform::Millis kLogWindowTimeout { 1000 };

// "%H:%M:%S UTC %B %d %Y ..........." (UTC) or "%H:%M:%S %B %d %Y ..........."
// (local time), English month names whatever the locale, then the text
// without its CR and LF, every other control byte but the tab a blank, and
// CR LF.
std::string error_log_line(platform::SystemTime, TimeBase, std::string_view text);

// Log lines are stamped by the last UTC flag this process has read from the
// stored global state; local time until it has read one. Whoever loads the
// global state reports the flag here.
void set_last_known_utc_flag(bool use_utc);
TimeBase error_log_time_base();

// Appends `text` as one line to root + "/Data/Error.log", creating the Data
// folder when it is missing, then tells the "Error log" window which file
// changed. Nothing is created below a root that is empty, relative or
// missing: the line then goes to standard error, as it does when the file
// cannot be opened within its bound or when the call comes from inside another
// one on the same thread.
void write_error_log(std::string_view root, std::string_view text);

// Sends the registry's own reports (damage found, a good copy restored) to
// the installation's Error.log as well; a program calls it at its start.
void send_registry_reports_to_error_log();

// While one of these lives on a thread, that thread's window notices wait and
// are sent when the outermost one ends. Whoever holds a named mutex around
// code that may log keeps one alive for the hold, so that a log window that
// waits for the same mutex cannot stall the holder.
class ErrorLogNoticeDeferral {
public:
    ErrorLogNoticeDeferral();
    ~ErrorLogNoticeDeferral();
    ErrorLogNoticeDeferral(const ErrorLogNoticeDeferral&) = delete;
    ErrorLogNoticeDeferral& operator=(const ErrorLogNoticeDeferral&) = delete;
};

} // namespace kov
