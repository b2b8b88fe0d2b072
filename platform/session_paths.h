// Where the session facilities keep their files below the runtime dir.
#pragma once

#include "platform/machine.h"

#include <string>

namespace kov::platform {

inline std::string sessions_folder() { return machine().runtime_dir + "/sessions"; }
inline std::string launch_records_folder() { return sessions_folder() + "/launch"; }

} // namespace kov::platform
