/*
 * Turns the frames of a local capture device into detection input, stored pictures and live
 * frames. SetPreview and SetDetect note what is wanted and then call Connect, which opens,
 * configures and starts the device, or stops it once neither is wanted. The running device calls
 * ProcessCapturedFrame on its own thread. Both sides share the record, the device and the alarm
 * under m_mutex: the owner's calls wait for it, while the frame handler only tries it, so the
 * stream can be stopped with the lock held. The private helpers from try_once to log expect their
 * caller to hold that lock.
 */
#include "camera/capture_camera.h"

#include "camera/device_name.h"
#include "camera/motion_settings.h"
#include "platform/clock.h"
#include "platform/trace_points.h"

#include <cstdio>

namespace kov {

namespace {

using platform::CaptureFailure;
using platform::CaptureStep;
using platform::Millis;

constexpr Millis kTryPause { 1000 };
// How long Check waits for a frame, in the steps it looks in.
constexpr int kCheckSteps = 500;
constexpr Millis kCheckStep { 10 };

CameraSettings& copy_record(const CameraSettings& from, CameraSettings& into)
{
    if (into.GetNumber() != from.GetNumber())
        into.SetNumber(from.GetNumber());
    into.SetGeneralBlock(from.GeneralBlock());
    into.SetIpBlock(from.IpBlock());
    into.Mask() = from.Mask();
    return into;
}

// Text beyond 511 characters is cut off, so a very long device name shortens the log line instead
// of overrunning the buffer.
template<typename... Args>
std::string format(const char* pattern, Args... args)
{
    char text[512];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

// A rate of zero or below counts as 1, which keeps the denominator above zero: 25 gives 1/25 s, 0
// gives 1/1 s.
platform::FrameInterval interval_of(int32_t frames_per_second)
{
    return { 1, uint32_t(std::max(frames_per_second, 1)) };
}

// A failed listing counts as no devices; try_once then fails each time and Connect gives up after
// its last try.
std::vector<platform::VideoDevice> first_devices()
{
    auto listed = platform::list_video_capture_devices();
    if (!listed.ok())
        return {};
    std::vector<platform::VideoDevice> devices = std::move(*listed);
    if (devices.size() > size_t(kMaxCaptureDevices))
        devices.resize(size_t(kMaxCaptureDevices));
    return devices;
}

} // namespace

// Tries factors upward from 1 until both sides, rounded up, fit. 1920 x 1080 gives 960 x 540 at 2,
// still too wide, and 640 x 360 at 3, so the factor is 3.
int capture_scale_factor(int width, int height)
{
    int factor = 1;
    while ((width + factor - 1) / factor > platform::kMaxFrameWidth || (height + factor - 1) / factor > platform::kMaxFrameHeight)
        ++factor;
    return factor;
}

void copy_capture_frame(const platform::CaptureFrame& frame, platform::Frame& into)
{
    const int factor = capture_scale_factor(frame.width, frame.height);
    // Rounding up keeps the last partial block, and its sample still lies inside the frame: 1601
    // columns at factor 3 give 534 pixels, the last one read from column 1599.
    const int width = (frame.width + factor - 1) / factor;
    const int height = (frame.height + factor - 1) / factor;
    into.resize(width, height);
    for (int y = 0; y < height; ++y) {
        const uint8_t* source = frame.row(y * factor);
        uint8_t* target = into.row(height - 1 - y);
        if (factor == 1) {
            std::copy_n(source, size_t(width) * 3, target);
            continue;
        }
        for (int x = 0; x < width; ++x)
            std::copy_n(source + size_t(x) * size_t(factor) * 3, 3, target + size_t(x) * 3);
    }
}

std::string capture_failure_line(const CaptureFailure& failure, int capture_pin)
{
    const unsigned error = unsigned(failure.error);
    switch (failure.step) {
    case CaptureStep::Open:
        return format("Error %x: Cannot create video capture filter", error);
    case CaptureStep::Busy:
        return format("Could not connect capture pin #%d to grabber,Is the capture device being used by another application?", capture_pin);
    case CaptureStep::FrameInterval:
        return format("%x: Cannot set frame rate for capture", error);
    case CaptureStep::Size:
        return format("%x: Cannot set capture size", error);
    case CaptureStep::Buffers:
    case CaptureStep::StreamOn:
        return format("Error %x: Cannot start graph", error);
    case CaptureStep::StreamOff:
        return format("Error %x: Cannot stop graph", error);
    case CaptureStep::Input:
        return format("Error %x: Cannot select the video input", error);
    case CaptureStep::Stream:
        return format("Error %x: The capture stream broke", error);
    }
    return format("Error %x", error);
}

// m_settings must stay declared before m_alarm: members are built in declaration order, and the
// alarm's initializer fills the record before the alarm is built from it.
CaptureCamera::CaptureCamera(const CameraSettings& settings, PictureWriter& writer)
    : m_alarm(copy_record(settings, m_settings), CameraEngineKind::Local, writer)
    , m_publisher(settings.GetNumber())
    , m_devices(first_devices())
{
    m_settings.SetDeviceCount(int32_t(m_devices.size()));
    m_ticker.set_settings(MotionSettings::from(m_settings));
}

CaptureCamera::~CaptureCamera()
{
    // The stream has to end before the members are destroyed, because its handler works on this
    // object.
    std::lock_guard lock(m_mutex);
    tear_down();
}

void CaptureCamera::SetPreview(bool on)
{
    {
        std::lock_guard lock(m_mutex);
        m_preview = on;
    }
    // Called with the lock released, since Connect takes the same non-recursive mutex. Switching
    // preview off leaves the stream running while detection is still on.
    Connect(on);
}

void CaptureCamera::SetDetect(bool on)
{
    {
        std::lock_guard lock(m_mutex);
        m_detect = on;
        m_alarm.SetDetect(on);
    }
    Connect(on);
}

void CaptureCamera::ResetDetect()
{
    std::lock_guard lock(m_mutex);
    m_alarm.ResetDetect();
}

int CaptureCamera::Check()
{
    // The wait, 500 steps of 10 ms, runs without the lock; holding it would make the handler drop
    // the frames that arrive meanwhile. When the capture is not running the loop ends at once and
    // the result is 0.
    const uint64_t before = m_delivered.load();
    auto frame_came = [&] { return m_running.load() && m_delivered.load() > before; };
    for (int step = 0; step < kCheckSteps && m_running.load() && !frame_came(); ++step)
        platform::sleep_for(kCheckStep);
    std::lock_guard lock(m_mutex);
    if (!frame_came()) {
        m_logger.WriteError("Camera " + m_settings.GetName() + ": no picture from " + (m_bound ? m_bound->node : "any device"));
        return 0;
    }
    return m_alarm.alarm_posted() ? 0 : 1;
}

// A running stream keeps its device, size and rate, because those are read from the record only
// when Connect starts the device. The ticker takes the new motion settings at once.
void CaptureCamera::UseSettings(const CameraSettings& settings)
{
    std::lock_guard lock(m_mutex);
    copy_record(settings, m_settings);
    m_settings.SetDeviceCount(int32_t(m_devices.size()));
    m_ticker.set_settings(MotionSettings::from(m_settings));
}

bool CaptureCamera::Connect(bool on)
{
    std::lock_guard lock(m_mutex);
    if (!m_running.load() && on) {
        // The lock is held through the tries and their pauses, so with ten failures other callers
        // that need it wait ten seconds or more. The success line is written only after at least
        // two failed tries.
        int failed = 0;
        for (int attempt = 0; attempt < kCaptureConnectTries && !m_running.load(); ++attempt) {
            if (try_once())
                break;
            tear_down();
            ++failed;
            platform::sleep_for(kTryPause);
        }
        if (m_running.load() && failed >= 2)
            m_logger.WriteError(format("Connected to device %s", m_settings.GetDeviceName().c_str()));
        if (!m_running.load()) {
            // With Enabled at 0 a later Connect still tries the device, but build_and_run leaves
            // out preparing the folders until the record has Enabled set again.
            m_settings.SetEnabled(0);
            m_logger.WriteError(format("%d trys to connect to device %s,\n\r Could not connect", kCaptureConnectTries,
                m_settings.GetDeviceName().c_str()));
        }
    }
    if (!on && !m_preview && !m_detect)
        stop_stream();
    return m_running.load();
}

bool CaptureCamera::try_once()
{
    if (m_devices.empty())
        return false;
    // The stored node, else the first device found.
    const std::string wanted = m_settings.GetDeviceDisplayName();
    const platform::VideoDevice* chosen = &m_devices.front();
    for (const auto& device : m_devices)
        if (device.node == wanted) {
            chosen = &device;
            break;
        }
    // A device left open by an earlier stop is used again when it is still the chosen one.
    // Otherwise it is closed before the other is opened.
    if (!m_device || !m_bound || m_bound->node != chosen->node) {
        tear_down();
        if (!open_device(*chosen))
            return false;
    }
    // Opening alone is no success: with nobody wanting frames the try fails, and Connect closes
    // the device again.
    if (!m_preview && !m_detect)
        return false;
    return build_and_run();
}

bool CaptureCamera::open_device(const platform::VideoDevice& device)
{
    std::unique_ptr<platform::CaptureDevice> opened;
    platform::CaptureStatus status = platform::capture_backend().open(device, opened);
    if (!status) {
        log(status.failure());
        return false;
    }
    m_device = std::move(opened);
    m_bound = device;
    return true;
}

bool CaptureCamera::build_and_run()
{
    if (m_settings.GetEnabled() != 0)
        (void)m_alarm.PrepareFolders();

    // Only a busy device ends the try. After other failures of rate, size or input the reason is
    // logged and the stream starts with what the device has.
    if (platform::CaptureStatus rate = m_device->set_frame_interval(interval_of(m_settings.GetFramesPerSecond())); !rate) {
        log(rate.failure());
        if (rate.failure().step == CaptureStep::Busy)
            return false;
    }
    // A width of 0 means that no size is asked for and the device keeps its own.
    if (const FrameRect rect = m_settings.GetFrameRect(); rect.width != 0) {
        platform::CaptureStatus size = m_device->set_size({ rect.width, rect.height });
        if (!size) {
            log(size.failure());
            if (size.failure().step == CaptureStep::Busy)
                return false;
        }
    }
    // The record holds the size the frames will have.
    take_device_size();

    // The record holds a position in the input list, while the device is given that entry's own
    // index. A position outside the list leaves the routing alone.
    const int input = m_settings.GetVideoInput();
    const auto inputs = m_device->inputs();
    if (input >= 0 && size_t(input) < inputs.size()) {
        if (platform::CaptureStatus routed = m_device->select_input(inputs[size_t(input)].index); !routed)
            log(routed.failure());
    }
    return start_stream();
}

// Uses the same rounding as copy_capture_frame, so record and frames agree: a 1280 x 720 device
// has factor 2 and is recorded as 640 x 360.
void CaptureCamera::take_device_size()
{
    const platform::CaptureSize size = m_device->size();
    const int factor = capture_scale_factor(size.width, size.height);
    m_settings.SetFrameRect({ 0, 0, (size.width + factor - 1) / factor, (size.height + factor - 1) / factor });
}

bool CaptureCamera::start_stream()
{
    platform::CaptureStatus started = m_device->start([this](const platform::CaptureFrame& frame) { ProcessCapturedFrame(frame); });
    if (!started) {
        log(started.failure());
        return false;
    }
    // A frame that arrives before the ticker has started finds the caller's lock taken and is
    // dropped.
    m_running.store(true);
    m_ticker.Start();
    return true;
}

void CaptureCamera::stop_stream()
{
    m_ticker.Stop();
    if (m_device) {
        // The streaming thread drops its frame rather than wait for this lock.
        if (platform::CaptureStatus stopped = m_device->stop(); !stopped)
            log(stopped.failure());
    }
    // Cleared even when the device failed to stop, so that the next Connect tries to start it
    // again.
    m_running.store(false);
}

void CaptureCamera::tear_down()
{
    stop_stream();
    m_device.reset();
    m_bound.reset();
}

void CaptureCamera::log(const CaptureFailure& failure)
{
    m_logger.WriteError(capture_failure_line(failure, m_settings.GetCapturePin()));
}

std::vector<std::string> CaptureCamera::VideoInputNames() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> names;
    if (!m_device)
        return names;
    for (const auto& input : m_device->inputs())
        names.push_back(input.tuner ? std::string("Video Tuner") : narrow_device_name(input.name));
    return names;
}

void CaptureCamera::SelectVideoInput(int index)
{
    std::lock_guard lock(m_mutex);
    // Stored even without an open device or a matching input; build_and_run applies it at the next
    // start.
    m_settings.SetVideoInput(index);
    if (!m_device)
        return;
    const auto inputs = m_device->inputs();
    if (index < 0 || size_t(index) >= inputs.size())
        return;
    if (platform::CaptureStatus routed = m_device->select_input(inputs[size_t(index)].index); !routed)
        log(routed.failure());
}

// The new rate goes to the device only, not into the record, so the next full connect asks for the
// record's rate again. A stream that was stopped stays stopped.
void CaptureCamera::ChangeFrameRate(int frames_per_second)
{
    std::lock_guard lock(m_mutex);
    if (!m_device)
        return;
    const bool was_running = m_running.load();
    stop_stream();
    if (platform::CaptureStatus rate = m_device->set_frame_interval(interval_of(frames_per_second)); !rate)
        log(rate.failure());
    if (was_running)
        (void)start_stream();
}

void CaptureCamera::ProcessCapturedFrame(const platform::CaptureFrame& frame)
{
    // Counted before any drop, so Check sees that the device delivers even when the frame is not
    // processed.
    m_delivered.fetch_add(1);
    // One frame at a time; a frame that comes while one is processed, or
    // while the owner holds the camera, is dropped.
    if (m_busy.exchange(true))
        return;
    // Set up only after the flag was won, so a dropped frame cannot clear the flag of the one in
    // progress. It then clears the flag on each later return.
    struct Done {
        std::atomic<bool>& busy;
        ~Done() { busy.store(false); }
    } done { m_busy };
    // The tick is spent only on a frame that is processed.
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock || !m_ticker.take())
        return;

    copy_capture_frame(frame, m_frame);
    if (m_settings.GetRotate180() != 0 && m_frame.height > 1)
        platform::turn_frame_180(m_frame);
    // Detection, storage and the live buffers follow the turn, so they get the same orientation,
    // and the record already has this frame's size.
    m_settings.SetFrameRect({ 0, 0, m_frame.width, m_frame.height });
    platform::trace_point("camera frame captured");
    m_alarm.ProcessFrame(m_frame);
    m_alarm.StorePicture(m_frame.view());
    (void)m_publisher.PublishFrame(m_frame);
    m_processed.fetch_add(1);
}

CameraGeneralRecord CaptureCamera::record() const
{
    std::lock_guard lock(m_mutex);
    return m_settings.GeneralBlock();
}

std::string CaptureCamera::bound_node() const
{
    std::lock_guard lock(m_mutex);
    return m_bound ? m_bound->node : std::string();
}

// An interval of 1/25 s gives 400000 and 1/30 s gives 333333, the fraction being cut off. A zero
// denominator gives 0.
int64_t CaptureCamera::frame_time() const
{
    std::lock_guard lock(m_mutex);
    if (!m_device)
        return 0;
    const platform::FrameInterval interval = m_device->frame_interval();
    return interval.denominator == 0 ? 0 : int64_t(10000000) * interval.numerator / interval.denominator;
}

std::unique_ptr<CameraEngine> make_capture_camera(const CameraSettings& settings)
{
    return std::make_unique<CaptureCamera>(settings);
}

} // namespace kov
