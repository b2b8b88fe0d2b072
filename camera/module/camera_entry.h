// One camera of the module's camera list: its record and, while its preview
// or detection runs, its engine. The record is read again before every call
// into the engine. Used from the module's one thread only.
#pragma once

#include "camera/module/camera_engine_factory.h"
#include "foundation/camera_settings.h"

#include <cstdint>
#include <memory>

namespace kov {

class HistoryLogger;

class CameraEntry {
public:
    // Loads the record of camera `number`. The factory must outlive the entry.
    CameraEntry(int32_t number, const CameraEngineFactory& factory);
    ~CameraEntry(); // stops the engine when one still runs

    CameraEntry(const CameraEntry&) = delete;
    CameraEntry& operator=(const CameraEntry&) = delete;

    const CameraSettings& settings() const { return m_settings; }
    bool is_ip_camera() const { return m_settings.GetIsIpCamera() != 0; }

    // Reloads the record and makes the engine when there is none; false when
    // the factory has none for this camera.
    bool prepare_engine();
    bool has_engine() const { return m_engine != nullptr; }

    // Switch the camera's preview or detection; the engine only hears of a
    // change between on and off. Off with the other one off too ends the engine.
    void Preview(int32_t on);
    void StartDetect(int32_t on);
    // 1 when the camera is there and has posted no alarm. A camera without an
    // engine could not connect: its error line goes to `logger`.
    int32_t Check(HistoryLogger& logger);
    void ResetDetect();

    int32_t preview() const { return m_preview; }
    int32_t detect() const { return m_detect; }

private:
    void end_engine_when_idle();

    CameraSettings m_settings;
    const CameraEngineFactory& m_factory;
    std::unique_ptr<CameraEngine> m_engine;
    int32_t m_preview { 0 };
    int32_t m_detect { 0 };
};

} // namespace kov
