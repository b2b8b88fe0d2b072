// The layer's session ids: its own 32-bit numbers standing in for Windows
// session ids. A process started by the service manager is in session 0; a
// process started by the layer's launcher "in session N" is in N; any other
// process takes its audit session id (0 when it has none).
#pragma once

#include <cstdint>

namespace kov::platform {

uint32_t current_session_id();

} // namespace kov::platform
