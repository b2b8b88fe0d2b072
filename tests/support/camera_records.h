// What the end-to-end tests and benchmarks give the camera module: a camera
// record for an IP camera on the camera stand-in that alarms at once (no
// leave or enter delay, 5 frames a second wanted, no time stamp), and the
// stand-in's streams.
#pragma once

#include "foundation/camera_settings.h"
#include "foundation/settings_store.h"
#include "tests/support/camera_pictures.h"
#include "tests/support/camera_stand_in.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace kov::testing {

// Numbered camera keys ("CAM32\\<subkey>") with a placeholder record: enough
// for what only lists the cameras.
inline void add_camera_keys(std::initializer_list<const char*> subkeys)
{
    SettingsStore store;
    for (const char* subkey : subkeys)
        store.WriteValue(std::string(kCamerasList) + "\\" + subkey, "Binary1", std::vector<uint8_t>(8, 1),
            KeySetMode::Installation);
}

inline void write_alarming_ip_camera(int number, const std::string& name, uint16_t port)
{
    CameraSettings settings;
    settings.SetNumber(number);
    settings.SetName(name);
    settings.SetEnabled(1);
    settings.SetIsIpCamera(1);
    settings.SetHostName(CameraStandIn::host());
    settings.SetPort(port);
    settings.SetUrlPath("/video.cgi");
    settings.SetRequiresLogin(0);
    settings.SetFramesPerSecond(5);
    settings.SetMatrixSize(16);
    settings.SetSensitivity(4);
    settings.SetMaskEnabled(0);
    settings.SetTimeInPicture(0);
    settings.SetJpegQuality(75);
    settings.SetSurveillanceMode(0);
    settings.SetRecordingMode(0);
    settings.SetCameraMode(CameraMode::Alarming);
    settings.SetLeaveSeconds(0);
    settings.SetNoLeaveDelay(1);
    settings.SetEnterSeconds(0);
    settings.SetNoEnterDelay(1);
    settings.Save();
}

// The same for a local capture device: the node the camera search stores and
// the device's name.
inline void write_alarming_local_camera(int number, const std::string& name, const std::string& node, const std::string& card)
{
    write_alarming_ip_camera(number, name, 0);
    CameraSettings settings;
    settings.SetNumber(number);
    settings.Load();
    settings.SetIsIpCamera(0);
    settings.SetHostName("");
    settings.SetDeviceDisplayName(node);
    settings.SetDeviceName(card);
    settings.SetFrameRect({ 0, 0, 0, 0 });
    settings.Save();
}

// An endless multipart stream of the named camera pictures (see
// camera_pictures.h), in turn, 25 pictures a second.
inline CameraStandInOptions camera_stream(std::initializer_list<const char*> pictures)
{
    CameraStandInOptions options;
    options.answer = CameraStandInOptions::Answer::Stream;
    options.stream_interval_ms = 40;
    for (const char* name : pictures)
        options.pictures.push_back(read_camera_picture(name));
    return options;
}

// A camera that sees nothing move, and one whose picture changes all the time.
inline CameraStandInOptions still_camera_scene() { return camera_stream({ "still_640x480.jpg" }); }
inline CameraStandInOptions moving_camera_scene()
{
    return camera_stream({ "still_640x480.jpg", "moving_a_640x480.jpg", "moving_b_640x480.jpg" });
}

} // namespace kov::testing
