#pragma once

#include "foundation/camera_settings.h"

namespace kov {

// One camera's engine as the camera list drives it: preview and detection
// switched on and off, a reset of the detection state, and the check
// before arming. Calls come from one thread (the module's); the engine
// runs threads of its own.
class CameraEngine {
public:
    virtual ~CameraEngine() = default;
    virtual void SetPreview(bool on) = 0;
    virtual void SetDetect(bool on) = 0;
    virtual void ResetDetect() = 0;
    // 1 when the camera is there and has posted no alarm, else 0.
    virtual int Check() = 0;
    // The camera list reloads the record before every call.
    virtual void UseSettings(const CameraSettings& settings) = 0;
};

} // namespace kov
