// The name of this computer, as programs show it and use it for their host.
#pragma once

#include <string>

namespace kov::platform {

// The machine's host name; "" when it cannot be had.
std::string computer_name();

} // namespace kov::platform
