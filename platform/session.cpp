#include "platform/session.h"

#include <cstdio>

namespace kov::platform {

namespace {
uint32_t audit_session_id()
{
    std::FILE* file = std::fopen("/proc/self/sessionid", "re");
    if (!file)
        return 0;
    unsigned long long id = 0;
    int fields = std::fscanf(file, "%llu", &id);
    std::fclose(file);
    // (uint32_t)-1 is the kernel's "no audit session".
    if (fields != 1 || id >= 0xffffffffull)
        return 0;
    return static_cast<uint32_t>(id);
}
}

uint32_t current_session_id()
{
    return audit_session_id();
}

} // namespace kov::platform
