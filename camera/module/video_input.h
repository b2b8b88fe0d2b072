// The camera module's view of the local video-capture devices: their names
// as the camera records keep them (8-bit text) and whether one is connected.
#pragma once

#include "platform/result.h"
#include "platform/video_devices.h"

#include <string>
#include <string_view>
#include <vector>

namespace kov {

// A device name as 8-bit text: each character of the UTF-8 text narrowed to
// its low byte (so Latin-1 names keep their letters); a byte that is no valid
// UTF-8 is kept as it is.
std::string narrow_device_name(std::string_view utf8);

// Whether a capture device whose narrowed name is exactly `name` (case and
// whole text) is connected; false when the devices cannot be listed.
bool DevicePresent(std::string_view name);

} // namespace kov
