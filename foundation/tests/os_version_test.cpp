/*
 * Checks the naming and classification of Windows versions along two routes. The first builds an
 * OsVersion from explicit numbers and shows that only listed versions get a name, an index and a
 * family. The second writes a machine profile and lets the default constructor read it, where an
 * unlisted version turns into the default instead of staying unknown.
 */
#include "foundation/os_version.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using kov::OsVersion;
using Platform = kov::OsVersion::Platform;

namespace {

struct VersionCase {
    Platform platform;
    int major, minor;
    // Nonzero for a listed version and 0 for any other. It does not rise with the version or group
    // the families: win Me has 6, between win 2000 with 5 and win XP with 7.
    int32_t index;
    const char* name;
    bool win9x, nt, win2000_or_later;
};

class OsVersionTable : public ::testing::TestWithParam<VersionCase> { };

} // namespace

TEST_P(OsVersionTable, IndexNameAndFamilyFollowTheKnownVersions)
{
    const auto& c = GetParam();
    OsVersion version(c.platform, c.major, c.minor);
    EXPECT_EQ(version.index(), c.index);
    EXPECT_STREQ(version.Name(), c.name);
    // strlen leaves out the terminating zero, so kLongestName must be at least 11 for server 2003,
    // and a buffer for a name needs one byte more.
    EXPECT_LE(std::strlen(version.Name()), OsVersion::kLongestName);
    EXPECT_EQ(version.IsWin9x(), c.win9x);
    EXPECT_EQ(version.IsNt(), c.nt);
    // Despite its name this holds for the listed versions 5.0, 5.1 and 5.2 only; 6.0 and 6.1
    // answer no.
    EXPECT_EQ(version.IsWin2000OrLater(), c.win2000_or_later);
}

// Win32s counts as the 9x family although it is a platform value of its own.
INSTANTIATE_TEST_SUITE_P(Known, OsVersionTable,
    ::testing::Values(VersionCase { Platform::Win32s, 3, 11, 1, "win 3.11", true, false, false },
        VersionCase { Platform::Windows9x, 4, 0, 2, "win 95", true, false, false },
        VersionCase { Platform::Windows9x, 4, 10, 3, "win 98", true, false, false },
        VersionCase { Platform::Windows9x, 4, 90, 6, "win Me", true, false, false },
        VersionCase { Platform::Nt, 4, 0, 4, "win NT4", false, true, false },
        VersionCase { Platform::Nt, 5, 0, 5, "win 2000", false, true, true },
        VersionCase { Platform::Nt, 5, 1, 7, "win XP", false, true, true },
        VersionCase { Platform::Nt, 5, 2, 8, "server 2003", false, true, true }));

// Outside the table every answer is no: a caller branching on IsWin9x takes
// its NT branch, one branching on IsNt its 9x branch.
INSTANTIATE_TEST_SUITE_P(Unlisted, OsVersionTable,
    ::testing::Values(VersionCase { Platform::Nt, 6, 0, 0, "", false, false, false },
        VersionCase { Platform::Nt, 6, 1, 0, "", false, false, false },
        VersionCase { Platform::Nt, 5, 3, 0, "", false, false, false },
        VersionCase { Platform::Nt, 3, 51, 0, "", false, false, false },
        VersionCase { Platform::Windows9x, 4, 50, 0, "", false, false, false }));

namespace {

struct ProfileCase {
    const char* profile;
    const char* name;
    bool win9x, nt, win2000_or_later;
};

class OsVersionFromProfile : public ::testing::TestWithParam<ProfileCase> { };

} // namespace

TEST_P(OsVersionFromProfile, TheMachinesVersionIsAlwaysOfOneFamily)
{
    if (!kov::testing::running_as_root())
        GTEST_SKIP() << "the profile counts only when root owns it";
    const auto& c = GetParam();
    // The profile has to be in place before the default constructor below runs, since that is
    // where the version is taken from it.
    kov::testing::TestMachine machine(c.profile);
    OsVersion version;
    EXPECT_STREQ(version.Name(), c.name);
    EXPECT_EQ(version.IsWin9x(), c.win9x);
    EXPECT_EQ(version.IsNt(), c.nt);
    // Unlike the explicit constructor, where both answers can be no, this route has to settle on
    // one family.
    EXPECT_NE(version.IsWin9x(), version.IsNt()) << "exactly one family answers yes";
    EXPECT_EQ(version.IsWin2000OrLater(), c.win2000_or_later);
}

// An empty profile means win XP. The fallback can also change the family: 9x with 4.50 is
// unlisted, so it ends as win XP and answers as Nt.
INSTANTIATE_TEST_SUITE_P(Profiles, OsVersionFromProfile,
    ::testing::Values(ProfileCase { "", "win XP", false, true, true },
        ProfileCase { "platform = 9x\nmajor = 4\nminor = 10\n", "win 98", true, false, false },
        ProfileCase { "platform = 9x\nmajor = 4\nminor = 90\n", "win Me", true, false, false },
        ProfileCase { "platform = nt\nmajor = 4\nminor = 0\n", "win NT4", false, true, false },
        ProfileCase { "platform = nt\nmajor = 5\nminor = 2\n", "server 2003", false, true, true },
        // Versions the table does not know fall back to the default.
        ProfileCase { "platform = nt\nmajor = 6\nminor = 1\n", "win XP", false, true, true },
        ProfileCase { "platform = 9x\nmajor = 4\nminor = 50\n", "win XP", false, true, true }),
    [](const ::testing::TestParamInfo<ProfileCase>& info) { return "Case" + std::to_string(info.index); });
