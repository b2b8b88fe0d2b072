// The camera search: every connected capture device that has no record yet
// gets one ("Camera <n>", enabled, this computer's), and a device found again
// keeps its older record. Its message boxes go through the prompt seam.
// Works on the records directly; one thread at a time.
#pragma once

#include "foundation/camera_settings.h"
#include "foundation/history_logger.h"

#include <memory>
#include <string>
#include <vector>

namespace kov {

inline constexpr char kNoDeviceEnumeratorText[] = "Error Creating Device Enumerator";
inline constexpr char kNoCaptureHardwareText[] = "Sorry, you have no video capture hardware";

class CameraSearch {
public:
    // Loads every camera record, in the order the store lists them.
    CameraSearch();

    // `CameraListDialog::FindCameras` without a dialog.
    void FindCameras();
    // Drops the record of every later local camera that is the same device on
    // the same computer as an earlier one.
    void RemoveDuplicates();

    const std::vector<std::unique_ptr<CameraSettings>>& cameras() const { return m_cameras; }

private:
    std::string free_camera_name() const;
    // The lowest camera number no listed camera has; -1 when all are taken.
    int32_t free_camera_number() const;
    static bool same_device(const CameraSettings& a, const CameraSettings& b);

    std::vector<std::unique_ptr<CameraSettings>> m_cameras;
    HistoryLogger m_logger;
};

} // namespace kov
