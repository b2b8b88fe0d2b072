// Capturing from a video-capture device (platform/video_devices.h): a
// CaptureBackend opens a VideoDevice into a CaptureDevice, which tells its
// formats, inputs and size, takes a size, a frame interval and an input, and
// streams frames to a handler on a streaming thread of its own.
//
// Every back-end delivers frames in one form: 24-bit pixels in the order blue,
// green, red, rows top-down, `bytes_per_line` apart, at the size the device
// settled on. Every failure names its step and the errno behind it.
//
// The back-ends: V4L2 over a device seam (open, ioctl, mmap, munmap, poll,
// close) with libv4lconvert turning the device's frames into that form; and a
// synthetic one whose devices a test describes, or which on a test machine
// plays the scenes of the profile's video_scenes folder. capture_backend()
// picks one as the device list does: the one installed in-process, else the
// synthetic one where the profile names video_devices, else V4L2.
#pragma once

#include "platform/video_devices.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kov::platform {

// The steps a capture can fail at.
enum class CaptureStep {
    Open,          // opening or querying the device, or setting up the conversion
    Busy,          // the device is in use elsewhere (at its format or buffer request)
    FrameInterval, // the frame interval was refused
    Size,          // the size was refused
    Input,         // the input could not be chosen
    Buffers,       // the buffers could not be had or mapped
    StreamOn,
    StreamOff,
    Stream,        // the stream broke while it ran
};
const char* to_string(CaptureStep);

struct CaptureFailure {
    CaptureStep step { CaptureStep::Open };
    int error { 0 }; // the errno
    std::string what;
};

// Success, or the step that failed.
class [[nodiscard]] CaptureStatus {
public:
    CaptureStatus() = default;
    CaptureStatus(CaptureFailure failure)
        : m_failure(std::move(failure))
    {
    }
    bool ok() const { return !m_failure; }
    explicit operator bool() const { return ok(); }
    const CaptureFailure& failure() const { return *m_failure; }

private:
    std::optional<CaptureFailure> m_failure;
};

struct CaptureSize {
    int width { 0 };
    int height { 0 };
    bool operator==(const CaptureSize&) const = default;
};

// One of the device's inputs, as VIDIOC_ENUMINPUT gives it.
struct CaptureInput {
    int index { 0 };
    bool tuner { false };
    std::string name; // the driver's name for it
    bool operator==(const CaptureInput&) const = default;
};

// Seconds per frame, as a fraction.
struct FrameInterval {
    uint32_t numerator { 1 };
    uint32_t denominator { 15 };
    bool operator==(const FrameInterval&) const = default;
};

// A frame as delivered: BGR24, top-down, rows bytes_per_line apart. Valid
// only during the handler's call.
struct CaptureFrame {
    int width { 0 };
    int height { 0 };
    size_t bytes_per_line { 0 };
    std::span<const uint8_t> pixels;
    const uint8_t* row(int y) const { return pixels.data() + size_t(y) * bytes_per_line; }
};

class CaptureDevice {
public:
    using FrameHandler = std::function<void(const CaptureFrame&)>;

    virtual ~CaptureDevice() = default;

    virtual const VideoDevice& device() const = 0;
    // The device's own pixel formats (V4L2 fourcc codes).
    virtual std::vector<uint32_t> formats() const = 0;
    virtual std::vector<CaptureInput> inputs() const = 0;
    // The size the frames come in.
    virtual CaptureSize size() const = 0;
    virtual FrameInterval frame_interval() const = 0;

    // Asks for a size; the device settles on the nearest it has (size()
    // says which). Not while streaming.
    virtual CaptureStatus set_size(CaptureSize wanted) = 0;
    virtual CaptureStatus set_frame_interval(FrameInterval) = 0;
    virtual CaptureStatus select_input(int index) = 0;

    // Starts the streaming thread, which calls the handler for every frame.
    virtual CaptureStatus start(FrameHandler handler) = 0;
    // Ends the stream: the thread finishes the frame under way and is joined
    // (bounded; no thread is killed). Stopping what does not run succeeds.
    virtual CaptureStatus stop() = 0;
    virtual bool streaming() const = 0;
};

class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    virtual CaptureStatus open(const VideoDevice& device, std::unique_ptr<CaptureDevice>& opened) = 0;
};

// The back-end of this process: the installed one, else the synthetic one
// (with the profile's video_scenes) where the profile names video_devices,
// else V4L2 on the system's devices.
CaptureBackend& capture_backend();

// Installs the back-end of this process (nullptr: the machine's own again).
// The caller keeps ownership.
void set_capture_backend(CaptureBackend*);

// ---- V4L2 ----

// What the V4L2 back-end asks of the system: a test puts a scripted driver in
// its place.
class V4l2DeviceOps {
public:
    virtual ~V4l2DeviceOps() = default;
    virtual int open(const std::string& node, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual void* mmap(size_t length, int protection, int flags, int fd, off_t offset) = 0;
    virtual int munmap(void* address, size_t length) = 0;
    virtual int poll(pollfd* fds, nfds_t count, int timeout_ms) = 0;
};

V4l2DeviceOps& system_v4l2_ops();

class V4l2CaptureBackend final : public CaptureBackend {
public:
    explicit V4l2CaptureBackend(V4l2DeviceOps& ops = system_v4l2_ops())
        : m_ops(ops)
    {
    }
    CaptureStatus open(const VideoDevice& device, std::unique_ptr<CaptureDevice>& opened) override;

private:
    V4l2DeviceOps& m_ops;
};

// ---- Synthetic ----

// A picture as a synthetic device keeps it: BGR24, top-down, no padding.
struct SyntheticPicture {
    CaptureSize size;
    std::vector<uint8_t> pixels;
};

// How a synthetic device behaves.
struct SyntheticDeviceDescription {
    // The sizes it offers; the first is its own. A size asked for gets the
    // nearest.
    std::vector<CaptureSize> sizes { { 640, 480 } };
    std::vector<CaptureInput> inputs { { 0, false, "Camera 1" } };
    // Bytes of padding after every row.
    size_t row_padding { 0 };
    // A step that fails with EBUSY (Busy), EINVAL (Size, FrameInterval,
    // StreamOn) or the errno given.
    std::optional<CaptureFailure> failure {};
    // Pictures to show in turn (each fitted to the device's size); none:
    // the test pattern.
    std::vector<SyntheticPicture> pictures {};
};

// Devices a test describes node by node; a node without a description gets
// the default description or, with a scene folder, its scene (below).
//
// A scene is the file named like the node's file name (/dev/video0: "video0")
// in the scene folder: JPEG files, one per line (relative to the folder), played
// in turn at the frame rate asked for, re-read whenever the file changes.
// Lines starting with ':' set the device: ":size WxH" (offered sizes, the first
// its own), ":busy", ":refuse-size". Without a file, the test pattern.
class SyntheticCaptureBackend final : public CaptureBackend {
public:
    explicit SyntheticCaptureBackend(std::string scene_folder = {})
        : m_scene_folder(std::move(scene_folder))
    {
    }
    void describe(const std::string& node, SyntheticDeviceDescription description);
    CaptureStatus open(const VideoDevice& device, std::unique_ptr<CaptureDevice>& opened) override;

private:
    std::string m_scene_folder;
    std::mutex m_mutex;
    std::map<std::string, SyntheticDeviceDescription> m_descriptions;
};

// The picture scaled to `size` by taking the nearest pixel.
SyntheticPicture fit_picture(const SyntheticPicture& picture, CaptureSize size);

// The asymmetric test pattern (BGR24 top-down, no padding): a different
// colour in each quarter, a white corner mark at the top left, so that a
// picture turned, flipped or with its colours swapped differs from it.
std::vector<uint8_t> capture_test_pattern(CaptureSize size);

} // namespace kov::platform
