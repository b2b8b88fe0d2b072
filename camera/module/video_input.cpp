/*
 * Looks a device up by listing the devices afresh on each call, so the answer holds only for that
 * moment.
 */
#include "camera/module/video_input.h"

namespace kov {

bool DevicePresent(std::string_view name)
{
    auto devices = platform::list_video_capture_devices();
    if (!devices.ok())
        return false;
    for (const auto& device : *devices) {
        if (narrow_device_name(device.card) == name)
            return true;
    }
    return false;
}

} // namespace kov
