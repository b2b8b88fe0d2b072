// The computer's video-capture devices: each /dev/video* node whose driver
// says it captures video, with the driver's card name as the device's
// friendly name. A machine whose profile names a video_devices file sees the
// devices that file describes instead (a stand-in for tests and for computers
// without cameras), and a test may install its own source in-process.
// Stateless but for the installed source; safe on any thread.
#pragma once

#include "platform/result.h"

#include <string>
#include <vector>

namespace kov::platform {

struct VideoDevice {
    std::string node;     // "/dev/video0": how the device is opened again
    std::string card;     // the driver's card name, as the driver gives it
    std::string bus_info; // where it is attached ("usb-0000:00:14.0-1"); may be empty
    bool operator==(const VideoDevice&) const = default;
};

// Where the device list comes from.
class VideoDeviceSource {
public:
    virtual ~VideoDeviceSource() = default;
    // The capture devices in a stable order; an error when the list cannot be
    // had at all (no device folder, an unreadable description).
    virtual Result<std::vector<VideoDevice>> capture_devices() = 0;
};

// The capture devices of this machine: the installed source, else the
// profile's video_devices file, else V4L2 on /dev.
Result<std::vector<VideoDevice>> list_video_capture_devices();

// V4L2: every "video<N>" node of `folder` (in the order of N) that answers
// VIDIOC_QUERYCAP with a video-capture capability. Nodes that cannot be
// opened or queried are left out.
Result<std::vector<VideoDevice>> list_v4l2_capture_devices(const std::string& folder = "/dev");

// A described set of devices, one per line: "capture NODE CARD..." for a
// capture node and "other NODE CARD..." for a node that captures nothing
// (a metadata or output node); blank lines and lines starting with '#' are
// skipped. Only the capture nodes are listed. A malformed line is an error.
Result<std::vector<VideoDevice>> read_described_video_devices(const std::string& file);

// Installs the source of this process (nullptr: the machine's own again).
// The caller keeps ownership.
void set_video_device_source(VideoDeviceSource*);

} // namespace kov::platform
