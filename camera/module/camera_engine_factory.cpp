#include "camera/module/camera_engine_factory.h"

#include "camera/ip_camera.h"

namespace kov {

std::unique_ptr<CameraEngine> make_camera_engine(const CameraSettings& settings)
{
    if (settings.GetIsIpCamera())
        return make_ip_camera(settings);
    return nullptr; // no engine drives local capture devices yet
}

} // namespace kov
