/*
 * Appends time-stamped lines to the log files below the installation root and, once a line is
 * written, tells the matching viewer window which file changed. A history line that holds one of
 * two key words also goes to an extract file, and the five-line log and the history page are then
 * rebuilt from the end of that extract. Failures are reported on standard error and are not
 * returned to the caller.
 */
#include "foundation/history_logger.h"

#include "foundation/account_checks.h"
#include "foundation/error_log.h"
#include "foundation/markup_escape.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/paths.h"
#include "platform/shared_file.h"
#include "platform/window_directory.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace kov {

namespace {

// A log held open by another program delays a writer this long at most;
// then the line is given up and said so on standard error. Real time: a
// writer that a loaded machine merely makes slow loses no line.
constexpr platform::Millis kLogFileLockBound { 2000 };

constexpr size_t kLast5Window = 1024;
constexpr size_t kLast5Lines = 5;
constexpr size_t kPageWindow = 2048;

// WriteHtml() joins these parts without separators, so the page is one long line of markup.
constexpr const char* kPageHead[] = { "<html>", "<head>", "<META HTTP-EQUIV=\"Refresh\" CONTENT=\"15\">",
    "<style fprolloverstyle>A:hover {color: #a0a0a0}", "</style>", "<style>", "<!--",
    "a            { font-family: Arial; font-size: 10px }", "-->", "</style>", "<title>History</title>", "</head>",
    "<body link=\"#000000\" vlink=\"#000000\" alink=\"#000000\">", "<p>", "<font face='Arial' size='1'>" };
constexpr const char* kPageTail[] = { "<a href=\"index.html\">Alarm home</a>", "</font>", "</p>", "</body>", "</html>" };

platform::SharedFileOptions bounded()
{
    platform::SharedFileOptions options;
    options.lock_bound = platform::system_time_during(kLogFileLockBound);
    return options;
}

// Goes to standard error because the file that failed may be the error log itself. The explicit
// lengths are needed since a string_view need not end in a zero.
void report(std::string_view path, std::string_view what, const platform::Error& error)
{
    std::fprintf(stderr, "kovra: %.*s: %.*s: %s\n", int(path.size()), path.data(), int(what.size()), what.data(),
        error.message.c_str());
}

// The last `window` bytes of the file, the whole file when it is shorter.
platform::Result<std::string> read_tail(platform::SharedFile& file, size_t window)
{
    const uint64_t size = KOV_TRY(file.size());
    // A file of 5000 bytes with a window of 2048 is read from offset 2952, usually in the middle
    // of a line; one of 900 bytes is read from 0.
    const uint64_t start = size > window ? size - window : 0;
    KOV_TRY(file.seek(int64_t(start)));
    std::string bytes(size_t(size - start), '\0');
    const size_t got = KOV_TRY(file.read(bytes.data(), bytes.size()));
    // A read may deliver fewer bytes than asked for; the zero filler behind them must not pass for
    // log text.
    bytes.resize(got);
    return bytes;
}

// Writes `content` as the whole file, under the writer's lock.
void rewrite(const std::string& path, std::string_view content)
{
    auto file = platform::SharedFile::open(path, platform::FileAccess::Write, platform::FileShare::Read,
        platform::FileDisposition::OpenAlways, bounded());
    if (!file) {
        report(path, "not rewritten", file.error());
        return;
    }
    platform::Status done = file->write(content);
    // The file is opened with its old bytes in place, so a shorter text would leave the old end
    // behind it: 600 bytes written over 900 need the cut at 600.
    if (done)
        done = file->truncate(content.size());
    if (!done)
        report(path, "not rewritten", done.error());
}

} // namespace

// The time base is read once here, so a later change of the UTC flag does not alter the stamps of
// an object that already exists.
HistoryLogger::HistoryLogger()
    : m_time_base(m_store.UseUtc() != 0 ? TimeBase::Utc : TimeBase::Local)
    , m_is_nt(m_store.IsNt())
{
}

HistoryLogger::~HistoryLogger() = default;

std::string HistoryLogger::line_of(std::string_view text) const
{
    return error_log_line(platform::current_clock().now(), m_time_base, text);
}

// Creates the folder if needed and returns the full path of the file. An empty result stands for a
// root that is empty or relative, or for a folder or path that could not be made; append() and the
// rebuilding methods test for it.
std::string HistoryLogger::log_path(std::string_view folder, std::string_view file)
{
    const std::string root = m_store.RootFolder();
    if (root.empty() || root.front() != '/')
        return {};
    auto created = platform::create_folders(root, folder);
    if (!created) {
        report(root, "log folder not made", created.error());
        return {};
    }
    auto path = platform::resolve_path(*created, file);
    return path ? *path : std::string {};
}

// Returns true only when the line has been written, and callers notify a window or rebuild files
// on that condition alone. With `exclusive` the file is shared with nobody during the write;
// otherwise others may read it meanwhile.
bool HistoryLogger::append(const std::string& path, std::string_view line, bool exclusive)
{
    if (path.empty()) {
        // The line brings its own CR LF, so the format adds no line end.
        std::fprintf(stderr, "kovra: no installation root, line not logged: %.*s", int(line.size()), line.data());
        return false;
    }
    auto file = platform::SharedFile::open(path, platform::FileAccess::Write,
        exclusive ? platform::FileShare::None : platform::FileShare::Read, platform::FileDisposition::OpenAlways, bounded());
    if (!file) {
        report(path, "line not logged", file.error());
        return false;
    }
    if (auto written = file->append(line); !written) {
        report(path, "line not logged", written.error());
        return false;
    }
    return true;
}

void HistoryLogger::notify(const char* window_title, const std::string& path) const
{
    // On the NT family only the services' lines reach a viewer's window.
    if (m_is_nt && !SystemAccountCheck::IsLocalSystem())
        return;
    // A viewer that is not running is no error: the line is already in the file, and for the same
    // reason the result of the send is dropped.
    auto window = platform::WindowDirectory::find(window_title);
    if (!window)
        return;
    std::vector<uint8_t> data(path.begin(), path.end());
    data.push_back(0); // the window reads a zero-terminated path
    (void)platform::WindowDirectory::send(
        *window, kLogFileChangedCode, data, platform::system_time_during(kLogWindowTimeout));
}

void HistoryLogger::Write(std::string_view text)
{
    const std::string line = line_of(text);
    const std::string history = log_path(platform::kDataFolder, platform::kHistoryLog);
    if (append(history, line, true))
        notify(kHistoryLogWindowTitle, history);

    // The search covers the whole stamped line and is case-sensitive. It runs even if the history
    // append failed, so the extract can still receive the line.
    if (line.find(kAlarmWord) == std::string::npos && line.find(kMotionWord) == std::string::npos)
        return;
    // The page and the five-line log are made from the extract, so without a new line there they
    // would come out unchanged.
    if (!append(log_path(platform::kDataFolder, platform::kAlarmHistoryLog), line, true))
        return;
    WriteHtml();
    UpdateLast5();
}

void HistoryLogger::WriteError(std::string_view text)
{
    const std::string path = log_path(platform::kDataFolder, platform::kErrorLog);
    if (append(path, line_of(text), false))
        notify(kErrorLogWindowTitle, path);
}

void HistoryLogger::WriteCom(std::string_view text)
{
    // Loads the connection settings again for each line, so that switching the log on or off
    // elsewhere takes effect without a new object.
    m_connection.Reload();
    if (m_connection.GetCommLog() == 0)
        return;
    const std::string path = log_path(platform::kDataFolder, platform::kComLog);
    if (append(path, line_of(text), false))
        notify(kComLogWindowTitle, path);
}

void HistoryLogger::UpdateLast5()
{
    const std::string extract_path = log_path(platform::kDataFolder, platform::kAlarmHistoryLog);
    if (extract_path.empty())
        return;
    std::string tail;
    {
        auto extract = platform::SharedFile::open(extract_path, platform::FileAccess::Read, platform::FileShare::Read,
            platform::FileDisposition::OpenAlways, bounded());
        if (!extract) {
            report(extract_path, "Last5.log not rebuilt", extract.error());
            return;
        }
        auto bytes = read_tail(*extract, kLast5Window);
        if (!bytes) {
            report(extract_path, "Last5.log not rebuilt", bytes.error());
            return;
        }
        tail = std::move(*bytes);
    }
    // An empty extract leaves the five-line log as it was.
    if (tail.empty())
        return;

    // The sixth CR from the end ends the line before the five kept.
    size_t start = 0;
    size_t seen = 0;
    for (size_t at = tail.size(); at-- > 0;) {
        if (tail[at] != '\r' || ++seen < kLast5Lines + 1)
            continue;
        start = at + 1;
        if (start < tail.size() && tail[start] == '\n')
            ++start;
        break;
    }
    rewrite(log_path(platform::kDataFolder, platform::kLast5Log), std::string_view(tail).substr(start));
}

void HistoryLogger::WriteHtml()
{
    const std::string extract_path = log_path(platform::kDataFolder, platform::kAlarmHistoryLog);
    const std::string page_path = log_path(platform::kAlarmFolder, platform::kHistoryPage);
    if (extract_path.empty() || page_path.empty())
        return;
    std::string recent;
    {
        auto extract = platform::SharedFile::open(extract_path, platform::FileAccess::Read, platform::FileShare::Read,
            platform::FileDisposition::OpenAlways, bounded());
        if (!extract) {
            report(extract_path, "History.html not rebuilt", extract.error());
            return;
        }
        // Size and tail come from the same open, which shares the file with readers only, so the
        // size still fits the bytes when it decides below whether the first line was cut.
        auto size = extract->size();
        auto bytes = read_tail(*extract, kPageWindow);
        if (!size || !bytes) {
            report(extract_path, "History.html not rebuilt", size ? bytes.error() : size.error());
            return;
        }
        recent = std::move(*bytes);
        // Cut into the file: the first, partial line goes.
        if (*size > kPageWindow) {
            // Removes everything through the first CR; the LF after it stays and is dropped with
            // the next line. A window without a CR holds no line end, so nothing of it is shown.
            const size_t cr = recent.find('\r');
            recent.erase(0, cr == std::string::npos ? recent.size() : cr + 1);
        }
    }

    std::string page;
    for (const char* part : kPageHead)
        page += part;
    // Every line ends with a CR; what follows the last CR is no whole line.
    size_t begin = 0;
    for (size_t cr = recent.find('\r'); cr != std::string::npos; begin = cr + 1, cr = recent.find('\r', begin)) {
        std::string line = recent.substr(begin, cr - begin);
        // Each piece after the first begins with the LF of the line before it.
        std::erase(line, '\n');
        page += html_escaped(line);
        // The ending is tested on the plain line, not the escaped one. A line ending in "END"
        // closes a group with a rule; others get a plain break.
        page += line.size() >= 3 && line.ends_with("END") ? "<hr></hr>" : "<br>";
    }
    for (const char* part : kPageTail)
        page += part;
    rewrite(page_path, page);
}

} // namespace kov
