// Which Windows the programs see, taken from the machine profile, and the
// family questions every program branches on. Code branches on the family
// only through this class. A plain value; cheap to copy; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kov {

class OsVersion {
public:
    enum class Platform { Win32s, Windows9x, Nt };

    static constexpr size_t kLongestName = 31;

    // The version of this machine's profile.
    OsVersion();
    // A given version; one outside the known table has index 0 and an empty name.
    OsVersion(Platform, int major, int minor);

    // 1..8 by the table of known versions, 0 for any other.
    int32_t index() const { return m_index; }
    const char* Name() const { return m_name; }

    bool IsWin9x() const;
    bool IsNt() const;
    bool IsWin2000OrLater() const;

private:
    int32_t m_index { 0 };
    char m_name[kLongestName + 1] {};
};

} // namespace kov
