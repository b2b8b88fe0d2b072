/*
 * Keeps the running cameras and switches preview and detection across them. A switch-on that finds
 * the list empty builds it from the stored records; later switches go to the entries already
 * there, and the list is emptied once both values are 0. NotifyCameraList reads the active flag
 * from the store, so it has to run after the switching that sets it. Check judges both the entries
 * and the names in m_missing.
 */
#include "camera/module/camera_list.h"

#include "camera/module/video_input.h"
#include "foundation/object_names.h"
#include "platform/clock.h"
#include "platform/named_event.h"
#include "platform/window_directory.h"

#include <charconv>

namespace kov {

namespace {

// The camera check waits this long before each camera's own check.
constexpr platform::Millis kCheckPause { 500 };
// A camera setup that does not take the notification in this time (real
// time) is left.
constexpr platform::Millis kNotifyTimeout { 5000 };

void signal_event(const char* base)
{
    (void)platform::signal_event_if_exists(kernel_object_name(base, KernelObjectKind::Event));
}

} // namespace

std::vector<int32_t> camera_record_numbers(SettingsStore& store)
{
    std::vector<int32_t> numbers;
    std::string name;
    platform::SystemTime last_write;
    for (size_t index = 0; store.EnumSettingsSubkey(kCamerasList, index, name, last_write); ++index) {
        int32_t number = -1;
        // The whole name must be a number in range: "7" gives 7, "7a" is refused because parsing
        // stops at the letter, and "-1" and "32" fall outside 0..31.
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
        // Only numbered records are cameras; anything else in the list is left alone.
        if (ec != std::errc() || end != name.data() + name.size() || number < 0 || number >= kMaxCameras)
            continue;
        numbers.push_back(number);
    }
    return numbers;
}

int32_t CountEnabledCameras(SettingsStore& store)
{
    int32_t count = 0;
    for (int32_t number : camera_record_numbers(store)) {
        CameraSettings settings;
        settings.SetNumber(number);
        settings.Load();
        if (settings.GetEnabled())
            ++count;
    }
    return count;
}

void NotifyCameraList(SettingsStore& store)
{
    auto window = platform::WindowDirectory::find(kCameraListWindowTitle);
    if (!window.ok())
        return;
    uint32_t code = store.GetCamerasActive() ? kCamerasActiveCode : kCamerasStoppedCode;
    (void)platform::WindowDirectory::send(*window, code, {}, platform::system_time_during(kNotifyTimeout));
}

CameraList::CameraList(CameraEngineFactory factory)
    : m_factory(std::move(factory))
{
}

CameraList::~CameraList()
{
    m_entries.clear();
}

void CameraList::Preview(int32_t on)
{
    switch_cameras(Function::Preview, on);
    signal_event(on ? kIsPreviewEvent : kIsNoPreviewEvent);
    NotifyCameraList(m_store);
}

void CameraList::StartDetect(int32_t on)
{
    switch_cameras(Function::Detect, on);
    NotifyCameraList(m_store);
}

void CameraList::switch_cameras(Function function, int32_t on)
{
    int32_t& value = function == Function::Preview ? m_preview : m_detect;
    // A copy is enough here, while value is a reference because it is written. After Preview(1)
    // and StartDetect(1), Preview(0) sees other as 1 and keeps the list; StartDetect(0) then sees
    // 0 and clears it.
    int32_t other = function == Function::Preview ? m_detect : m_preview;
    // This is also the state after a build that found no camera present, so a further switch-on
    // reads the records and looks for the devices again.
    if (m_entries.empty()) {
        if (on)
            build(function, on);
        else
            value = 0;
        return;
    }
    for (auto& entry : m_entries)
        switch_entry(*entry, function, on);
    value = on;
    if (on == 0 && other == 0)
        clear();
}

void CameraList::switch_entry(CameraEntry& entry, Function function, int32_t on)
{
    if (function == Function::Preview)
        entry.Preview(on);
    else
        entry.StartDetect(on);
}

void CameraList::build(Function function, int32_t on)
{
    // Emptied first, or a rebuild would list an absent camera twice.
    m_missing.clear();
    for (int32_t number : camera_record_numbers(m_store)) {
        auto entry = std::make_unique<CameraEntry>(number, m_factory);
        if (!entry->settings().GetEnabled())
            continue;
        // A local camera is there when its device is connected and an engine
        // can drive it.
        bool present = entry->is_ip_camera()
            || (DevicePresent(entry->settings().GetDeviceName()) && entry->prepare_engine());
        if (!present) {
            std::string line = "Failure: " + entry->settings().GetName() + " is disconnected";
            m_logger.Write(line);
            m_logger.WriteError(line);
            m_missing.push_back(entry->settings().GetName());
            continue;
        }
        switch_entry(*entry, function, on);
        m_entries.push_back(std::move(entry));
        (function == Function::Preview ? m_preview : m_detect) = on;
        // Reached only with an entry in the list, so a build that finds no camera leaves the
        // values and the flag as they were.
        m_store.SetCamerasActive(1);
    }
}

void CameraList::clear()
{
    m_entries.clear();
    m_missing.clear();
    m_preview = 0;
    m_detect = 0;
    m_store.SetCamerasActive(0);
}

int32_t CameraList::Check()
{
    // With nothing running, 1 means only that no record is enabled.
    if (m_entries.empty())
        return CountEnabledCameras(m_store) == 0 ? 1 : 0;
    // An enabled camera left out of the list is a blind camera: no arming.
    int32_t result = m_missing.empty() ? 1 : 0;
    // The first failure ends the loop with 0: a name in m_missing does so before any pause, a
    // failing entry at the start of the next round. Three cameras that pass take at least 3 x 500
    // ms = 1.5 s.
    for (auto& entry : m_entries) {
        if (!entry->is_ip_camera() && !DevicePresent(entry->settings().GetDeviceName()))
            result = 0;
        if (result != 1)
            break;
        platform::sleep_for(kCheckPause);
        result = entry->Check(m_logger);
    }
    return result;
}

void CameraList::ResetDetect()
{
    for (auto& entry : m_entries)
        entry->ResetDetect();
}

} // namespace kov
