// Test stand-ins for the camera list: engines that record what the list asks
// of them, a factory that makes them, camera records written in one call, and
// an in-process list of capture devices.
#pragma once

#include "camera/camera_engine.h"
#include "camera/module/camera_engine_factory.h"
#include "foundation/camera_settings.h"
#include "platform/video_devices.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kov::testing {

// What one camera's engines were asked, kept after the engine is gone.
struct EngineLog {
    int made { 0 };
    int destroyed { 0 };
    std::vector<std::string> calls; // "preview 1", "detect 0", "reset", "check"
    int check_answer { 1 };
    std::string last_settings_name;
};

class FakeEngine final : public CameraEngine {
public:
    explicit FakeEngine(EngineLog& log)
        : m_log(log)
    {
        ++m_log.made;
    }
    ~FakeEngine() override { ++m_log.destroyed; }
    void SetPreview(bool on) override { m_log.calls.push_back(std::string("preview ") + (on ? "1" : "0")); }
    void SetDetect(bool on) override { m_log.calls.push_back(std::string("detect ") + (on ? "1" : "0")); }
    void ResetDetect() override { m_log.calls.push_back("reset"); }
    int Check() override
    {
        m_log.calls.push_back("check");
        return m_log.check_answer;
    }
    void UseSettings(const CameraSettings& settings) override { m_log.last_settings_name = settings.GetName(); }

private:
    EngineLog& m_log;
};

// Makes fake engines for every camera number but those listed as engineless.
class FakeEngines {
public:
    CameraEngineFactory factory()
    {
        return [this](const CameraSettings& settings) -> std::unique_ptr<CameraEngine> {
            if (without_engine.count(settings.GetNumber()))
                return nullptr;
            return std::make_unique<FakeEngine>(logs[settings.GetNumber()]);
        };
    }
    std::map<int, EngineLog> logs;
    std::map<int, bool> without_engine;
};

struct CameraRecord {
    int number;
    const char* name;
    bool enabled { true };
    bool ip { true };
    const char* device { "AXIS-MJPEG" }; // a local camera's device name
};

inline void write_camera_record(const CameraRecord& record)
{
    CameraSettings settings;
    settings.SetNumber(record.number);
    settings.SetName(record.name);
    settings.SetEnabled(record.enabled ? 1 : 0);
    settings.SetIsIpCamera(record.ip ? 1 : 0);
    settings.SetDeviceName(record.device);
    if (record.ip)
        settings.SetHostName("127.0.0.1");
    settings.Save();
}

// Capture devices for this process, installed for the object's lifetime.
class FakeVideoDevices final : public platform::VideoDeviceSource {
public:
    FakeVideoDevices() { platform::set_video_device_source(this); }
    ~FakeVideoDevices() override { platform::set_video_device_source(nullptr); }
    platform::Result<std::vector<platform::VideoDevice>> capture_devices() override
    {
        if (broken)
            return platform::make_error(platform::ErrorCode::Io, "no device enumerator");
        return devices;
    }
    std::vector<platform::VideoDevice> devices;
    bool broken { false };
};

} // namespace kov::testing
