// The engine of a local video-capture device. The devices are found once (the
// first ten); the record's device is bound by its node (DeviceDisplayName),
// else the first device, in up to ten tries a second apart. While preview or
// detection is on, the device streams on its own thread and the frame
// processor takes one frame per tick of the frame ticker: copied into the
// frame layout (rows turned bottom-up, scaled down by a whole factor when
// larger than 800 x 600), turned when the record says so, run through
// detection and picture storage, and published to the live frame buffers.
//
// The owner's calls (and the setup dialog's, from its own thread) and the
// streaming thread share the device and the record under one lock; the
// processor drops a frame rather than wait for it. Stopping the stream is
// cooperative and bounded; no thread is killed.
#pragma once

#include "camera/camera_alarm.h"
#include "camera/camera_engine.h"
#include "camera/frame_ticker.h"
#include "camera/live_frame_buffers.h"
#include "camera/picture_writer.h"
#include "foundation/camera_settings.h"
#include "foundation/history_logger.h"
#include "platform/frame.h"
#include "platform/video_capture.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kov {

// At most this many devices are looked at.
inline constexpr int kMaxCaptureDevices = 10;
inline constexpr int kCaptureConnectTries = 10;

// The whole factor a frame of that size is scaled down by to fit 800 x 600.
int capture_scale_factor(int width, int height);

// Copies a delivered frame (BGR24, top-down, bytes_per_line apart) into the
// frame layout: device row r becomes layout row height-1-r, every k-th pixel
// of every k-th row for the frame's scale factor.
void copy_capture_frame(const platform::CaptureFrame& frame, platform::Frame& into);

// The log line for a failed capture step.
std::string capture_failure_line(const platform::CaptureFailure& failure, int capture_pin);

class CaptureCamera final : public CameraEngine {
public:
    explicit CaptureCamera(const CameraSettings& settings, PictureWriter& writer = file_picture_writer());
    ~CaptureCamera() override;
    CaptureCamera(const CaptureCamera&) = delete;
    CaptureCamera& operator=(const CaptureCamera&) = delete;

    void SetPreview(bool on) override;
    void SetDetect(bool on) override;
    void ResetDetect() override;
    // 1 while the capture runs, a frame arrived after the call began (waiting
    // up to 5 s) and no alarm was posted; else 0.
    int Check() override;
    void UseSettings(const CameraSettings& settings) override;

    // Binds and runs the device when on and it does not run yet (ten tries);
    // stops it when on is false and neither preview nor detection is on.
    // Returns whether it runs.
    bool Connect(bool on);

    // For the setup dialog: the device's inputs ("Video Tuner" for a tuner,
    // else the driver's name as 8-bit text); choosing one stores it in the
    // record (in memory) and routes it.
    std::vector<std::string> VideoInputNames() const;
    void SelectVideoInput(int index);
    // Stops the stream, asks for 1/fps s per frame, runs it again.
    void ChangeFrameRate(int frames_per_second);
    // A V4L2 device has no dialogs or property pages of its own.
    bool HasDeviceDialogs() const { return false; }

    // The frame processor: the streaming thread's handler, public so that a
    // test can hand it a frame while it is busy.
    void ProcessCapturedFrame(const platform::CaptureFrame& frame);

    bool running() const { return m_running.load(); }
    // The record as the engine holds it (the device's size, Enabled after
    // failed tries, DeviceCount).
    CameraGeneralRecord record() const;
    // The node of the bound device; empty when none.
    std::string bound_node() const;
    // The device's frame time in 100 ns units (10000000 div the rate); 0
    // when no device is bound.
    int64_t frame_time() const;

    struct Counts {
        uint64_t delivered { 0 }; // frames the device delivered
        uint64_t processed { 0 }; // frames taken and handed on
    };
    Counts counts() const { return { m_delivered.load(), m_processed.load() }; }

private:
    bool try_once();
    bool open_device(const platform::VideoDevice& device);
    bool build_and_run();
    bool start_stream();
    void stop_stream();
    void tear_down();
    void log(const platform::CaptureFailure& failure);
    void take_device_size();

    mutable std::mutex m_mutex;
    CameraSettings m_settings;
    CameraAlarm m_alarm;
    HistoryLogger m_logger;
    LiveFramePublisher m_publisher;
    std::vector<platform::VideoDevice> m_devices;
    std::optional<platform::VideoDevice> m_bound;
    std::unique_ptr<platform::CaptureDevice> m_device;
    platform::Frame m_frame;

    bool m_preview { false };
    bool m_detect { false };
    std::atomic<bool> m_running { false };
    std::atomic<bool> m_busy { false };
    std::atomic<uint64_t> m_delivered { 0 };
    std::atomic<uint64_t> m_processed { 0 };
    FrameTicker m_ticker;
};

std::unique_ptr<CameraEngine> make_capture_camera(const CameraSettings& settings);

} // namespace kov
