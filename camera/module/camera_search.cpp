/*
 * Turns the capture devices of this computer into saved camera records. The constructor loads the
 * existing numbered records, enabled or not, into m_cameras, which serves both to find free
 * numbers and names and to spot known devices. FindCameras adds a record for a device without
 * first asking whether it is known; RemoveDuplicates then takes the later of two alike out again.
 */
#include "camera/module/camera_search.h"

#include "camera/module/camera_list.h"
#include "camera/module/video_input.h"
#include "platform/computer_name.h"
#include "platform/file_names.h"
#include "platform/name_case.h"
#include "platform/prompt.h"
#include "platform/video_devices.h"

#include <algorithm>

namespace kov {

namespace {

void show_message(const char* text)
{
    platform::show_prompt({ platform::kCameraModule, text, platform::PromptIcon::None, platform::PromptButtons::Ok });
}

} // namespace

CameraSearch::CameraSearch()
{
    SettingsStore store;
    for (int32_t number : camera_record_numbers(store)) {
        auto camera = std::make_unique<CameraSettings>();
        camera->SetNumber(number);
        camera->Load();
        m_cameras.push_back(std::move(camera));
    }
}

void CameraSearch::FindCameras()
{
    auto devices = platform::list_video_capture_devices();
    if (!devices.ok()) {
        show_message(kNoDeviceEnumeratorText);
        return;
    }
    if (devices->empty()) {
        show_message(kNoCaptureHardwareText);
        return;
    }
    std::string computer = platform::computer_name();
    for (const auto& device : *devices) {
        int32_t number = free_camera_number();
        if (number < 0) {
            m_logger.WriteError("No free camera number for " + narrow_device_name(device.card));
            break;
        }
        auto camera = std::make_unique<CameraSettings>();
        camera->RestoreSearchDefaults();
        camera->SetDeviceName(narrow_device_name(device.card));
        camera->SetName(free_camera_name());
        camera->SetNumber(number);
        // Every device here is driven by a capture driver of its own kind.
        camera->SetEnabled(1);
        camera->SetDeviceDisplayName(device.node);
        camera->SetIsIpCamera(0);
        camera->SetComputer(computer);
        camera->Save();
        m_cameras.push_back(std::move(camera));
        // Run after each device, so that a known one gives its number back at once: with numbers 0
        // and 1 taken, it is saved as 2, removed here, and the next device gets 2.
        RemoveDuplicates();
    }
}

std::string CameraSearch::free_camera_name() const
{
    // Ends at the latest one past the number of cameras; with "Camera 1" and "Camera 3" taken, the
    // gap gives "Camera 2".
    for (int n = 1;; ++n) {
        std::string name = "Camera " + std::to_string(n);
        bool taken = std::any_of(m_cameras.begin(), m_cameras.end(),
            [&](const auto& camera) { return camera->GetName() == name; });
        if (!taken)
            return name;
    }
}

int32_t CameraSearch::free_camera_number() const
{
    for (int32_t number = 0; number < kMaxCameras; ++number) {
        bool taken = std::any_of(m_cameras.begin(), m_cameras.end(),
            [&](const auto& camera) { return camera->GetNumber() == number; });
        if (!taken)
            return number;
    }
    return -1;
}

bool CameraSearch::same_device(const CameraSettings& a, const CameraSettings& b)
{
    // IP records never match, so duplicate removal leaves them alone; one device on two capture
    // pins counts as two cameras.
    return !a.GetIsIpCamera() && !b.GetIsIpCamera() && a.GetDeviceDisplayName() == b.GetDeviceDisplayName()
        && platform::equal_without_case(a.GetComputer(), b.GetComputer()) && a.GetCapturePin() == b.GetCapturePin();
}

void CameraSearch::RemoveDuplicates()
{
    bool removed = true;
    // The lower index stays, so an older record wins over the one just added. Since erase shifts
    // the later indices, both loops stop after a removal and the scan starts afresh, until a pass
    // removes nothing.
    while (removed) {
        removed = false;
        for (size_t p = 0; p < m_cameras.size() && !removed; ++p) {
            for (size_t q = p + 1; q < m_cameras.size(); ++q) {
                if (same_device(*m_cameras[p], *m_cameras[q])) {
                    m_cameras[q]->Delete();
                    m_cameras.erase(m_cameras.begin() + static_cast<std::ptrdiff_t>(q));
                    removed = true;
                    break;
                }
            }
        }
    }
}

} // namespace kov
