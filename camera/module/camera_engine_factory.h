// Where the camera list gets the engine of one camera record. One factory for
// the whole module, so that the real engines come in at one place.
#pragma once

#include "camera/camera_engine.h"

#include <functional>
#include <memory>

namespace kov {

// Makes the engine of a record; nullptr when none can be had. The list treats
// an IP camera without an engine as one that cannot connect, and a local
// camera without one as one whose device is absent.
using CameraEngineFactory = std::function<std::unique_ptr<CameraEngine>(const CameraSettings&)>;

// The module's own engines.
std::unique_ptr<CameraEngine> make_camera_engine(const CameraSettings& settings);

} // namespace kov
