/*
 * Picks a camera's engine maker by the record's IP flag alone; the maker's result goes back to the
 * caller.
 */
#include "camera/module/camera_engine_factory.h"

#include "camera/capture_camera.h"
#include "camera/ip_camera.h"

namespace kov {

std::unique_ptr<CameraEngine> make_camera_engine(const CameraSettings& settings)
{
    if (settings.GetIsIpCamera())
        return make_ip_camera(settings);
    return make_capture_camera(settings);
}

} // namespace kov
