#include "camera/module/camera_engine_factory.h"

namespace kov {

std::unique_ptr<CameraEngine> make_camera_engine(const CameraSettings& settings)
{
    if (settings.GetIsIpCamera())
        return nullptr; // the IP camera engine
    return nullptr;     // no engine drives local capture devices yet
}

} // namespace kov
