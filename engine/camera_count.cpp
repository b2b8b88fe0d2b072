#include "engine/camera_count.h"

#include "foundation/camera_settings.h"
#include "foundation/settings_store.h"

#include <charconv>
#include <string>

namespace kov {

int count_enabled_cameras()
{
    SettingsStore store;
    int count = 0;
    std::string name;
    platform::SystemTime written;
    for (size_t index = 0; store.EnumSettingsSubkey(kCamerasList, index, name, written); ++index) {
        int number = -1;
        auto parsed = std::from_chars(name.data(), name.data() + name.size(), number);
        if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size() || number < 0)
            continue;
        CameraSettings camera;
        camera.SetNumber(number);
        camera.Load();
        if (camera.GetEnabled())
            ++count;
    }
    return count;
}

} // namespace kov
