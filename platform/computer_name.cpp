/*
 * Returns the system's host name, or empty text on failure; the buffer's last byte stays zero.
 */
#include "platform/computer_name.h"

#include <climits>
#include <cstring>
#include <unistd.h>

namespace kov::platform {

std::string computer_name()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return std::string(name, ::strnlen(name, sizeof name));
}

} // namespace kov::platform
