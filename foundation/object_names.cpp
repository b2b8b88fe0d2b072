/*
 * Builds a kernel object's name by asking first for the fixed plain names, then for the kind and
 * family, and last for the scope.
 */
#include "foundation/object_names.h"

#include <array>

namespace kov {

namespace {

constexpr std::array<std::string_view, 3> kAlwaysPlain { "KOVRAStartConnection", "KOVRAWatchDogEvent", "KOVRAStopHTTPServerWin9x" };

bool takes_namespace_prefix(KernelObjectKind kind, platform::OsFamily family)
{
    bool is_win9x = family == platform::OsFamily::Win9x;
    bool is_nt = family == platform::OsFamily::Nt;
    return kind == KernelObjectKind::Mutex ? !is_win9x : is_nt;
}

} // namespace

bool keeps_plain_name(std::string_view base)
{
    for (auto plain : kAlwaysPlain) {
        if (base == plain)
            return true;
    }
    return false;
}

std::string kernel_object_name(std::string_view base, KernelObjectKind kind, platform::OsFamily family, NameScope scope)
{
    // A listed name is settled before kind and scope count. On Windows 9x the scope has no effect
    // either.
    if (keeps_plain_name(base) || !takes_namespace_prefix(kind, family))
        return std::string(base);
    // An NT event "X" becomes "Local\X" for Session and "Global\X" for Machine.
    return (scope == NameScope::Session ? "Local\\" : "Global\\") + std::string(base);
}

std::string kernel_object_name(std::string_view base, KernelObjectKind kind, NameScope scope)
{
    return kernel_object_name(base, kind, platform::profile().platform, scope);
}

} // namespace kov
