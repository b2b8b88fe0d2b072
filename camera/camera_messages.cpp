#include "camera/camera_messages.h"

#include "foundation/message_poster.h"
#include "foundation/unique_file.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/paths.h"
#include "platform/shared_file.h"
#include "platform/trace_points.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kov {

namespace {

bool exists(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// True when `path` is a file holding exactly `bytes`: a copy made before.
bool holds_exactly(const std::string& path, std::string_view bytes)
{
    auto file = platform::SharedFile::open(path, platform::FileAccess::Read, platform::FileShare::Read,
        platform::FileDisposition::OpenExisting);
    if (!file)
        return false;
    auto content = file->read_all();
    return content && *content == bytes;
}

std::string file_name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The history orders messages and pictures by their file times, and the
// span of an alarm's pictures begins at its message: the history copy keeps
// the time the original was written, when the cycle began, before its first
// picture was stored.
void keep_written_time(const std::string& copy, const struct timespec& written)
{
    const struct timespec times[2] = { { 0, UTIME_OMIT }, written };
    (void)::utimensat(AT_FDCWD, copy.c_str(), times, 0);
}

// Publishes under `preferred` when it is free, else under new message names.
platform::Result<std::string> publish_named_message(const std::string& folder, const std::string& preferred,
    std::string_view message)
{
    bool first = true;
    auto next_name = [&]() -> std::string {
        if (first) {
            first = false;
            return preferred;
        }
        for (;;) {
            std::string name = random_base36_name(kMessageNameLength);
            if (!exists(folder + "/" + name + kPreparedMessageExtension))
                return name + kMessageFileExtension;
        }
    };
    return publish_unique_file(folder, { reinterpret_cast<const uint8_t*>(message.data()), message.size() },
        next_name);
}

} // namespace

CameraMessages::CameraMessages(const PictureFolders& folders, SettingsStore& store)
    : m_folders(folders)
    , m_store(store)
{
}

platform::Result<std::string> CameraMessages::WriteMessage(std::string_view text, CameraMode mode, TimeBase base)
{
    const char* prefix = mode == CameraMode::Recording ? kMotionMessagePrefix : kAlarmMessagePrefix;
    const std::string message
        = alarm_message_bytes(prefix, platform::current_clock().now(), base, text, alarm_site_line());
    auto written = publish_message_file(m_folders.prealarm_folder(), message);
    if (!written)
        m_store.LogError("Cannot write the camera's alarm message: " + written.error().message);
    return written;
}

void CameraMessages::PostMessages(AlarmState state, CameraMode mode)
{
    auto waiting = platform::list_folder(m_folders.prealarm_folder(), platform::kMessagePattern,
        platform::ListKind::FilesOnly);
    if (!waiting)
        return;
    for (const auto& entry : *waiting) {
        const std::string path = m_folders.prealarm_folder() + "/" + entry.name;
        if (state != AlarmState::On) {
            // A camera raises an alarm only while the system is On.
            ::unlink(path.c_str());
            continue;
        }
        post_one(path, entry.name, mode);
    }
}

void CameraMessages::post_one(const std::string& path, const std::string& name, CameraMode mode)
{
    struct stat original {};
    const bool dated = ::stat(path.c_str(), &original) == 0;
    auto file = platform::SharedFile::open(path, platform::FileAccess::Read, platform::FileShare::Read,
        platform::FileDisposition::OpenExisting);
    auto message = file ? file->read_all() : platform::Result<std::string>(file.error());
    if (!message) {
        m_store.LogError("Cannot read the camera's alarm message " + path + ": " + message.error().message);
        return;
    }
    file->close();
    step_done(PostStep::MessageRead);

    // The post box first: once the alarm is there, nothing after it can lose
    // it. A history copy under the message's name shows that the post box had
    // it too (the connection module may have taken it away since).
    const std::string history_path = m_folders.messages_folder() + "/" + name;
    const bool in_history = holds_exactly(history_path, *message);
    std::string history_name = name;
    if (mode != CameraMode::Recording && !in_history && !holds_exactly(m_folders.post_box() + "/" + name, *message)) {
        auto copy = publish_named_message(m_folders.post_box(), name, *message);
        if (!copy) {
            // Kept for the next posting rather than lost.
            m_store.LogError("Cannot post the camera's alarm message: " + copy.error().message);
            return;
        }
        history_name = file_name_of(*copy);
        // Marked before the engine is woken, which may take the message at once.
        platform::trace_point("alarm message posted");
        m_store.SignalStateChange();
    }
    step_done(PostStep::PostBoxCopy);
    if (!in_history) {
        auto history = publish_named_message(m_folders.messages_folder(), history_name, *message);
        if (!history) {
            m_store.LogError("Cannot keep the camera's alarm message in the history: " + history.error().message);
            return;
        }
        if (dated)
            keep_written_time(*history, original.st_mtim);
    } else if (dated) {
        keep_written_time(history_path, original.st_mtim);
    }
    step_done(PostStep::HistoryCopy);
    ::unlink(path.c_str());
    step_done(PostStep::OriginalRemoved);
}

void CameraMessages::step_done(PostStep step)
{
    if (m_step_observer)
        m_step_observer(step);
}

} // namespace kov
