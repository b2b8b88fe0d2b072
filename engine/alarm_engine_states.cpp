// The alarm engine's six state handlers, the disk test and the alarm messages
// in PostBox.
#include "engine/alarm_engine.h"

#include "engine/alarm_engine_parts.h"
#include "foundation/connection_settings.h"
#include "foundation/ftp_settings.h"
#include "foundation/http_server_settings.h"
#include "platform/file_names.h"
#include "platform/free_space.h"
#include "platform/paths.h"
#include "platform/trace_points.h"

#include <algorithm>
#include <cctype>
#include <unistd.h>

namespace kov {

namespace {

// The minimum an alarm needs for its pictures.
constexpr uint64_t kDiskMinimum = 5 * 1024 * 1024;
// How long the engine holds every alarm at the least.
constexpr platform::Millis kAlarmMinimum { 120000 };

constexpr char kDiskFullLine[] = "Disk full, please remove pictures";
constexpr char kCheckDiskFullLine[] = "State CHECK, could not check, disk full, please remove pictures";
constexpr char kTempMessagePattern[] = "*.tmp";
constexpr char kEmergencyText[] = "Tray Emergency Button";
constexpr char kEmergencyLine[] = "Alarm Tray Emergency Button";

size_t index_of(AlarmState state)
{
    return static_cast<size_t>(state);
}

// "Cam" followed by a camera number, as the camera module names its folders.
bool is_camera_folder(std::string_view name)
{
    std::string_view prefix = platform::kCameraFolderPrefix;
    if (name.size() <= prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

void delete_matching(std::string_view folder, std::string_view pattern)
{
    auto entries = platform::list_folder(folder, pattern, platform::ListKind::FilesOnly);
    if (!entries.ok())
        return;
    for (const auto& entry : *entries) {
        auto path = platform::join_path(folder, entry.name);
        if (path.ok())
            ::unlink(path->c_str());
    }
}

} // namespace

void AlarmEngine::ClearEntryFlags()
{
    m_entered.fill(false);
}

bool AlarmEngine::enter(AlarmState state)
{
    if (m_entered[index_of(state)])
        return false;
    ClearEntryFlags();
    m_entered[index_of(state)] = true;
    return true;
}

void AlarmEngine::run_state_handler(ThreadParts& parts, AlarmState state)
{
    switch (state) {
    case AlarmState::Off:
        on_off(parts);
        return;
    case AlarmState::Check:
        on_check(parts);
        return;
    case AlarmState::False:
        on_false(parts);
        return;
    case AlarmState::On:
        on_on(parts);
        return;
    case AlarmState::Alarm:
        on_alarm(parts);
        return;
    case AlarmState::Idle:
        on_idle(parts);
        return;
    }
}

void AlarmEngine::stop_web_server_unless_always(ThreadParts&)
{
    // Run modes other than "always" do not serve a disarmed system.
    HttpServerSettings web;
    web.Load();
    if (web.GetRunMode() != 0)
        StopWebServer();
}

void AlarmEngine::on_off(ThreadParts& parts)
{
    if (!enter(AlarmState::Off))
        return;
    m_store.SetSoundRequest(kSoundNone);
    parts.history.Write("State OFF");
    stop_web_server_unless_always(parts);
    parts.modules.set_camera_detection(false);
    bool preview = parts.supervisor.web_preview_applied() || parts.supervisor.console_preview_applied();
    parts.modules.drop_idle_camera(preview);
    parts.modules.stop_sound();
    parts.modules.stop_alarm_call();
    m_store.SetAlarmBusyCount(0);
    NotifyConsole();
    NotifyTray(AlarmState::Off);
    DiscardPendingMessages();
    StartUserPrograms();
}

void AlarmEngine::on_check(ThreadParts& parts)
{
    if (m_entered[index_of(AlarmState::Check)])
        return; // nothing more to do once entered
    ClearEntryFlags();
    m_store.SetSoundRequest(kSoundNone);
    if (!DiskSpaceCheck()) {
        parts.history.Write(kCheckDiskFullLine);
        m_store.SetAlarmState(AlarmState::False);
        return;
    }
    m_entered[index_of(AlarmState::Check)] = true;
    NotifyConsole();
    NotifyTray(AlarmState::Check);
    parts.history.Write("State CHECK");
    StartWebServer();
    parts.modules.stop_sound();
    StartUserPrograms();

    // A user may switch the state while the detectors are tested.
    auto still_checking = [this] { return m_store.GetAlarmState() == AlarmState::Check; };
    parts.modules.take_loops();
    int32_t loops_ok = still_checking() ? parts.modules.check_loops() : 1;
    // The check may take minutes with many cameras; while it goes on the
    // engine consumes the watchdog's beats, so that only a real hang is caught.
    auto consume_beat = [this] { m_events->reset(EngineEvent::WatchDog); };
    int32_t cameras_ok = still_checking() ? parts.modules.check_cameras(consume_beat) : 1;
    m_store.SetAlarmBusyCount(0);
    if (!still_checking())
        return;
    m_store.SetAlarmState(loops_ok && cameras_ok ? AlarmState::On : AlarmState::False);
}

void AlarmEngine::on_false(ThreadParts& parts)
{
    if (!enter(AlarmState::False))
        return;
    parts.history.Write("State FALSE");
    StartWebServer();
    m_store.SetSoundSeconds(30);
    parts.modules.start_sound(&ISOUND::StartBad);
    m_store.SetAlarmBusyCount(0);
    parts.modules.set_camera_detection(false);
    parts.modules.stop_alarm_call();
    NotifyConsole();
    NotifyTray(AlarmState::False);
    StartUserPrograms();
}

void AlarmEngine::on_on(ThreadParts& parts)
{
    if (enter(AlarmState::On)) {
        parts.history.Write("State ON");
        parts.modules.stop_alarm_call();
        StartWebServer();
        parts.modules.stop_sound();
        m_store.SetAlarmBusyCount(0);
        m_leave_sound_played = false;
        m_enter_sound_played = false;
        parts.modules.set_camera_detection(true);
        parts.modules.camera().Reset(); // the cameras drop their pictures from before the alarm
        parts.modules.reset_loops_good();
        NotifyConsole();
        NotifyTray(AlarmState::On);
        StartUserPrograms();
    }

    if (!DiskSpaceCheck()) {
        parts.history.Write(kDiskFullLine);
        m_store.SetAlarmState(AlarmState::False);
        return;
    }
    int32_t sound = m_store.GetSoundRequest();
    if (sound == kSoundLeaveDelayStarted && !m_leave_sound_played) {
        m_leave_sound_played = true;
        parts.modules.start_sound(&ISOUND::StartLeave);
    } else if (sound == kSoundEnterDelayStarted && !m_enter_sound_played) {
        m_enter_sound_played = true;
        parts.modules.start_sound(&ISOUND::StartEnter);
    }
    auto waiting = MessagesWaiting();
    if (!waiting.empty()) {
        m_alarmed_messages.insert(waiting.begin(), waiting.end());
        m_store.SetAlarmState(AlarmState::Alarm);
        platform::trace_point("state alarm");
    }
}

void AlarmEngine::on_alarm(ThreadParts& parts)
{
    auto& clock = platform::current_clock();
    if (enter(AlarmState::Alarm)) {
        m_alarm_hold_end = clock.steady_now() + kAlarmMinimum;
        parts.history.Write("State ALARM");
        m_store.IncrementAlarmBusyCount();
        m_engine_hold_taken = true;
        StartWebServer();
        parts.modules.start_sound(&ISOUND::StartAlarm);
        if (!parts.modules.camera_detection())
            parts.modules.set_camera_detection(true);
        parts.modules.take_loops();
        parts.modules.start_alarm_call();
        NotifyConsole();
        NotifyTray(AlarmState::Alarm);
        StartUserPrograms();
    }

    remember_messages();
    if (!DiskSpaceCheck()) {
        parts.history.Write(kDiskFullLine);
        m_store.SetAlarmState(AlarmState::False);
        return;
    }
    if (clock.steady_now() > m_alarm_hold_end && m_engine_hold_taken) {
        m_store.DecrementAlarmBusyCount();
        m_engine_hold_taken = false;
    }
    if (m_store.GetAlarmBusyCount() == 0) {
        m_store.SetSoundRequest(kSoundNone);
        m_store.SetAlarmState(AlarmState::On);
    }
}

void AlarmEngine::on_idle(ThreadParts& parts)
{
    if (!enter(AlarmState::Idle))
        return;
    parts.history.Write("State IDLE");
    stop_web_server_unless_always(parts);
    if (auto* camera = parts.modules.camera_if_any()) {
        // No console runs in Idle.
        parts.supervisor.forget_console_preview();
        camera->Preview(parts.supervisor.web_preview_applied());
        parts.modules.set_camera_detection(false);
    }
    parts.modules.stop_sound();
    parts.modules.stop_alarm_call();
    m_store.SetAlarmBusyCount(0);
    NotifyConsole();
    NotifyTray(AlarmState::Idle);
    StartUserPrograms();
}

void AlarmEngine::OnEmergency(ThreadParts& parts)
{
    std::string before = parts.poster.PostBoxPath();
    parts.poster.Post(kEmergencyText); // nothing is posted in Alarm
    const std::string& posted = parts.poster.PostBoxPath();
    if (!posted.empty() && posted != before)
        m_alarmed_messages.insert(posted.substr(posted.rfind('/') + 1));
    m_store.SetAlarmState(AlarmState::Alarm);
    parts.history.Write(kEmergencyLine);
}

bool AlarmEngine::DiskSpaceCheck()
{
    auto room = platform::free_bytes(m_disk_root);
    return !room.ok() || *room >= kDiskMinimum;
}

std::vector<std::string> AlarmEngine::MessagesWaiting()
{
    std::vector<std::string> waiting;
    auto entries = platform::find_entries(m_disk_root, std::string(platform::kPostBoxFolder) + "/" + platform::kMessagePattern,
        platform::ListKind::FilesOnly);
    if (!entries.ok())
        return waiting;
    // Forget the messages the connection module has taken away.
    std::set<std::string> present;
    for (const auto& entry : *entries) {
        present.insert(entry.name);
        if (!m_alarmed_messages.contains(entry.name))
            waiting.push_back(entry.name);
    }
    std::erase_if(m_alarmed_messages, [&](const std::string& name) { return !present.contains(name); });
    return waiting;
}

void AlarmEngine::remember_messages()
{
    auto waiting = MessagesWaiting();
    m_alarmed_messages.insert(waiting.begin(), waiting.end());
}

void AlarmEngine::DiscardPendingMessages()
{
    ConnectionSettings connection;
    connection.Load();
    if (!connection.GetNoConnection())
        return;
    auto alarm = platform::resolve_path(m_disk_root, platform::kAlarmFolder);
    if (alarm.ok()) {
        auto cameras = platform::list_folder(*alarm, std::string(platform::kCameraFolderPrefix) + "*", platform::ListKind::FoldersOnly);
        if (cameras.ok()) {
            for (const auto& camera : *cameras) {
                if (!is_camera_folder(camera.name))
                    continue;
                auto temp = platform::resolve_path(*alarm, camera.name + "/" + platform::kPicturesFolder + "/" + platform::kTempFolder);
                if (temp.ok())
                    delete_matching(*temp, platform::kMessagePattern);
            }
        }
    }
    auto post_box = platform::resolve_path(m_disk_root, platform::kPostBoxFolder);
    if (post_box.ok()) {
        delete_matching(*post_box, platform::kMessagePattern);
        delete_matching(*post_box, kTempMessagePattern);
    }
    FtpSettings ftp;
    ftp.MakeDirectoryNames();
}

} // namespace kov
