// The system's text logs under the installation root: the history
// (Data/History.log) with its alarm extract (Data/Ahistory.log) and the two
// files rebuilt from it (Data/Last5.log, Alarm/History.html), the error log
// (Data/Error.log) and, while switched on, the communication log
// (Data/Com.log). Several processes append to the same files: every line is
// one open-append-close under the file's share lock, so readers never see half
// a line. An open log window of the viewer is told which file changed.
// One object per thread; every call blocks at most for the file locks' bound
// and the window's short send time-out.
#pragma once

#include "foundation/connection_settings.h"
#include "foundation/settings_store.h"
#include "foundation/system_time_fields.h"

#include <string>
#include <string_view>

namespace kov {

inline constexpr char kHistoryLogWindowTitle[] = "History log";
inline constexpr char kComLogWindowTitle[] = "Communication log";

// Lines with either word go to the alarm extract as well.
inline constexpr char kAlarmWord[] = "Alarm";
inline constexpr char kMotionWord[] = "Motion";

class HistoryLogger {
public:
    // Reads the time-stamp mode once (the global state's UTC flag).
    HistoryLogger();
    virtual ~HistoryLogger();
    HistoryLogger(const HistoryLogger&) = delete;
    HistoryLogger& operator=(const HistoryLogger&) = delete;

    // A history line, the text on one line as every log line is (CR and LF
    // dropped, other control bytes made blanks); an alarm or motion line also
    // goes to the alarm extract, and History.html and Last5.log are rebuilt
    // from it.
    void Write(std::string_view text);
    // An error line; CR and LF of the text are dropped.
    void WriteError(std::string_view text);
    // A communication line (CR and LF dropped), only while the connection
    // record's communication-log flag, read afresh, is set.
    void WriteCom(std::string_view text);

    // Last5.log: the last five lines of the alarm extract's last 1024 bytes.
    void UpdateLast5();
    // Alarm/History.html: the whole lines of the alarm extract's last 2048
    // bytes, each escaped for HTML.
    void WriteHtml();

private:
    std::string line_of(std::string_view text) const;
    // The file below the root, its folder created; "" when there is no root.
    std::string log_path(std::string_view folder, std::string_view file);
    bool append(const std::string& path, std::string_view line, bool exclusive);
    void notify(const char* window_title, const std::string& path) const;

    SettingsStore m_store;
    ConnectionSettings m_connection;
    TimeBase m_time_base;
    bool m_is_nt;
};

} // namespace kov
