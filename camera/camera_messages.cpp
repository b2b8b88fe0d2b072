#include "camera/camera_messages.h"

#include "foundation/message_poster.h"
#include "foundation/unique_file.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/paths.h"
#include "platform/shared_file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kov {

namespace {

bool exists(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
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
        auto file = platform::SharedFile::open(path, platform::FileAccess::Read, platform::FileShare::Read,
            platform::FileDisposition::OpenExisting);
        auto message = file ? file->read_all() : platform::Result<std::string>(file.error());
        if (!message) {
            m_store.LogError("Cannot read the camera's alarm message " + path + ": " + message.error().message);
            continue;
        }
        file->close();
        auto history = publish_named_message(m_folders.messages_folder(), entry.name, *message);
        if (!history) {
            // Kept for the next posting rather than lost.
            m_store.LogError("Cannot post the camera's alarm message: " + history.error().message);
            continue;
        }
        ::unlink(path.c_str());
        if (mode == CameraMode::Recording)
            continue;
        const std::string name = history->substr(history->rfind('/') + 1);
        auto posted = publish_named_message(m_folders.post_box(), name, *message);
        if (!posted) {
            m_store.LogError("Cannot post the camera's alarm message: " + posted.error().message);
            continue;
        }
        m_store.SignalStateChange();
    }
}

} // namespace kov
