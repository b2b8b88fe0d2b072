#include "foundation/error_log.h"

#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/machine.h"
#include "platform/registry_guard.h"
#include "platform/paths.h"
#include "platform/shared_file.h"
#include "platform/window_directory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kov {

namespace {

constexpr std::array<const char*, 12> kMonthNames { "January", "February", "March", "April", "May", "June", "July",
    "August", "September", "October", "November", "December" };

// A log file that another writer holds open delays us this long at most, in
// real time: a writer that a loaded machine merely makes slow loses no line.
constexpr platform::Millis kLogFileLockBound { 2000 };

std::atomic<bool> g_last_known_utc { false };

// What a thread is doing with the log: writing a line (a line that this
// causes goes to standard error instead), and the notices it defers. A table
// keyed by thread, not thread_local storage: this code is part of modules,
// which keep none (platform/component_module.h). A thread's entry lives only
// while it writes or defers.
struct ThreadLogState {
    bool writing { false };
    int deferral_depth { 0 };
    std::vector<std::string> deferred_notices;
};

std::mutex g_thread_states_mutex;
std::map<std::thread::id, ThreadLogState> g_thread_states;

// Runs `change` on the calling thread's state under the table's lock, and
// forgets the state once it holds nothing.
template <typename Change>
auto change_thread_state(Change&& change)
{
    std::lock_guard guard(g_thread_states_mutex);
    auto entry = g_thread_states.try_emplace(std::this_thread::get_id()).first;
    struct Forget {
        std::map<std::thread::id, ThreadLogState>::iterator entry;
        ~Forget()
        {
            const auto& state = entry->second;
            if (!state.writing && state.deferral_depth == 0 && state.deferred_notices.empty())
                g_thread_states.erase(entry);
        }
    } forget { entry };
    return change(entry->second);
}

void write_to_standard_error(std::string_view line, std::string_view reason)
{
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::fprintf(stderr, "kovra: error log (%.*s): %s\n", int(reason.size()), reason.data(), text.c_str());
}

void send_notice(const std::string& path)
{
    auto window = platform::WindowDirectory::find(kErrorLogWindowTitle);
    if (!window)
        return;
    std::vector<uint8_t> data(path.begin(), path.end());
    data.push_back(0); // the window reads a zero-terminated path
    // A window that does not answer in time is not told; the line is written.
    (void)platform::WindowDirectory::send(
        *window, kLogFileChangedCode, data, platform::system_time_during(kLogWindowTimeout));
}

void notify_log_window(const std::string& path)
{
    const bool deferred = change_thread_state([&](ThreadLogState& state) {
        if (state.deferral_depth == 0)
            return false;
        auto& notices = state.deferred_notices;
        if (std::find(notices.begin(), notices.end(), path) == notices.end())
            notices.push_back(path);
        return true;
    });
    if (!deferred)
        send_notice(path);
}

platform::Result<std::string> error_log_path(std::string_view root)
{
    if (root.empty() || root.front() != '/')
        return platform::make_error(platform::ErrorCode::InvalidArgument, "no installation root");
    auto data = KOV_TRY(platform::create_folders(root, platform::kDataFolder));
    return platform::resolve_path(data, platform::kErrorLog);
}

} // namespace

std::string error_log_line(platform::SystemTime time, TimeBase base, std::string_view text)
{
    auto fields = system_time_fields(time, base);
    const char* month = fields.month >= 1 && fields.month <= 12 ? kMonthNames[fields.month - 1] : "";
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%02u:%02u:%02u%s %s %02u %u ...........", unsigned(fields.hour),
        unsigned(fields.minute), unsigned(fields.second), base == TimeBase::Utc ? " UTC" : "", month,
        unsigned(fields.day), unsigned(fields.year));
    std::string line(stamp);
    // One line whatever the text: a line break in it would forge a line of
    // its own, and a control byte would reach whatever terminal shows the log.
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r' || c == '\n')
            continue;
        line += (byte < 0x20 && c != '\t') || byte == 0x7F ? ' ' : c;
    }
    line.append("\r\n");
    return line;
}

void set_last_known_utc_flag(bool use_utc)
{
    g_last_known_utc.store(use_utc, std::memory_order_relaxed);
}

TimeBase error_log_time_base()
{
    return g_last_known_utc.load(std::memory_order_relaxed) ? TimeBase::Utc : TimeBase::Local;
}

void write_error_log(std::string_view root, std::string_view text)
{
    const std::string line = error_log_line(platform::current_clock().now(), error_log_time_base(), text);
    const bool already_writing = change_thread_state([](ThreadLogState& state) { return std::exchange(state.writing, true); });
    if (already_writing) {
        write_to_standard_error(line, "written while another line is written");
        return;
    }
    struct Reset {
        ~Reset() { change_thread_state([](ThreadLogState& state) { state.writing = false; }); }
    } reset;

    auto path = error_log_path(root);
    if (!path) {
        write_to_standard_error(line, path.error().message);
        return;
    }
    platform::SharedFileOptions options;
    options.lock_bound = platform::system_time_during(kLogFileLockBound);
    auto file = platform::SharedFile::open(*path, platform::FileAccess::Write, platform::FileShare::Read,
        platform::FileDisposition::OpenAlways, options);
    if (!file) {
        write_to_standard_error(line, file.error().message);
        return;
    }
    if (auto written = file->append(line); !written) {
        write_to_standard_error(line, written.error().message);
        return;
    }
    file->close();
    notify_log_window(*path);
}

void send_registry_reports_to_error_log()
{
    // The installation this machine was set up with: the registered one is
    // what the registry would say, and the registry is what is in trouble.
    platform::set_registry_report_sink(
        [](std::string_view line) { write_error_log(platform::machine().install_root, line); });
}

ErrorLogNoticeDeferral::ErrorLogNoticeDeferral()
{
    change_thread_state([](ThreadLogState& state) { ++state.deferral_depth; });
}

ErrorLogNoticeDeferral::~ErrorLogNoticeDeferral()
{
    auto notices = change_thread_state([](ThreadLogState& state) {
        if (--state.deferral_depth > 0)
            return std::vector<std::string>();
        return std::exchange(state.deferred_notices, {});
    });
    for (const auto& path : notices)
        send_notice(path);
}

} // namespace kov
