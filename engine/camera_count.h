// How many cameras the camera settings list as enabled: the camera check's
// time allowance grows with it.
#pragma once

namespace kov {

int count_enabled_cameras();

} // namespace kov
