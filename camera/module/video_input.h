// The camera module's view of the local video-capture devices: their names
// as the camera records keep them (8-bit text) and whether one is connected.
#pragma once

#include "camera/device_name.h"
#include "platform/result.h"
#include "platform/video_devices.h"

#include <string>
#include <string_view>
#include <vector>

namespace kov {

// Whether a capture device whose narrowed name is exactly `name` (case and
// whole text) is connected; false when the devices cannot be listed.
bool DevicePresent(std::string_view name);

} // namespace kov
