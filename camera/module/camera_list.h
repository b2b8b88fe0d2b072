// The module-wide camera list: the running cameras of this process, built
// from the enabled camera records by the first preview or detection switched
// on and emptied when both are off again, with the module's preview and
// detection values. It tells the console about preview ("KOVRAIsPreviewEvent",
// "KOVRAIsNoPreviewEvent") and the open camera setup about the list's state.
// Takes no lock: calls come from the module's one thread.
#pragma once

#include "camera/module/camera_engine_factory.h"
#include "camera/module/camera_entry.h"
#include "foundation/history_logger.h"
#include "foundation/settings_store.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kov {

inline constexpr char kCameraListWindowTitle[] = "Cameras setup - Please press F1 for help";
inline constexpr uint32_t kCamerasActiveCode = 22;
inline constexpr uint32_t kCamerasStoppedCode = 23;
inline constexpr char kIsPreviewEvent[] = "KOVRAIsPreviewEvent";
inline constexpr char kIsNoPreviewEvent[] = "KOVRAIsNoPreviewEvent";

class CameraList {
public:
    explicit CameraList(CameraEngineFactory factory);
    ~CameraList();

    CameraList(const CameraList&) = delete;
    CameraList& operator=(const CameraList&) = delete;

    // Preview or detection of every camera on (non-zero) or off (0).
    void Preview(int32_t on);
    void StartDetect(int32_t on);
    // 1 when every enabled camera is there, delivers pictures and has posted
    // no alarm, else 0.
    int32_t Check();
    void ResetDetect();

    int32_t preview() const { return m_preview; }
    int32_t detect() const { return m_detect; }
    bool empty() const { return m_entries.empty(); }
    size_t size() const { return m_entries.size(); }
    const CameraEntry& entry(size_t index) const { return *m_entries[index]; }

private:
    enum class Function { Preview, Detect };
    void switch_cameras(Function, int32_t on);
    void build(Function, int32_t on);
    void clear();
    void switch_entry(CameraEntry&, Function, int32_t on);

    CameraEngineFactory m_factory;
    SettingsStore m_store;
    HistoryLogger m_logger;
    std::vector<std::unique_ptr<CameraEntry>> m_entries;
    // Enabled cameras the last build left out because their device is absent.
    std::vector<std::string> m_missing;
    int32_t m_preview { 0 };
    int32_t m_detect { 0 };
};

// How many camera records are enabled.
int32_t CountEnabledCameras(SettingsStore&);
// The camera numbers of the records, in the order the store lists them.
std::vector<int32_t> camera_record_numbers(SettingsStore&);
// Tells an open camera setup whether cameras run (22) or not (23).
void NotifyCameraList(SettingsStore&);

} // namespace kov
