/*
 * Sorts a platform and version into a small index and a name once, on construction; the family
 * questions then only compare the stored index. A new row in classify therefore needs its index in
 * each question it should answer with true.
 */
#include "foundation/os_version.h"

#include "platform/profile.h"

#include <cstring>

namespace kov {

namespace {

struct KnownVersion {
    int32_t index;
    const char* name;
};

KnownVersion classify(OsVersion::Platform platform, int major, int minor)
{
    switch (platform) {
    case OsVersion::Platform::Win32s:
        return { 1, "win 3.11" };
    case OsVersion::Platform::Windows9x:
        // The 9x family tells its members apart by the minor version alone.
        if (minor == 0)
            return { 2, "win 95" };
        if (minor == 10)
            return { 3, "win 98" };
        if (minor == 90)
            return { 6, "win Me" };
        break;
    case OsVersion::Platform::Nt:
        if (major == 4)
            return { 4, "win NT4" };
        if (major == 5 && minor == 0)
            return { 5, "win 2000" };
        if (major == 5 && minor == 1)
            return { 7, "win XP" };
        if (major == 5 && minor == 2)
            return { 8, "server 2003" };
        break;
    }
    // Index 0 is in no family's list, so IsWin9x and IsNt are both false for it; the one is not
    // the negation of the other.
    return { 0, "" };
}

OsVersion::Platform platform_of(platform::OsFamily family)
{
    return family == platform::OsFamily::Win9x ? OsVersion::Platform::Windows9x : OsVersion::Platform::Nt;
}

} // namespace

OsVersion::OsVersion()
    : OsVersion(platform_of(platform::profile().platform), platform::profile().major, platform::profile().minor)
{
}

OsVersion::OsVersion(Platform platform, int major, int minor)
{
    auto known = classify(platform, major, minor);
    m_index = known.index;
    // Copies at most 31 characters into a zeroed array of 32, so the terminator stays.
    std::strncpy(m_name, known.name, kLongestName);
}

bool OsVersion::IsWin9x() const
{
    return m_index == 1 || m_index == 2 || m_index == 3 || m_index == 6;
}

bool OsVersion::IsNt() const
{
    return m_index == 4 || m_index == 5 || m_index == 7 || m_index == 8;
}

bool OsVersion::IsWin2000OrLater() const
{
    // The indices are not in order of age: 6 is "win Me", so a test for 5 and above would be
    // wrong.
    return m_index == 5 || m_index == 7 || m_index == 8;
}

} // namespace kov
