/*
 * Checks how locate_object turns an object name, an OS family and a session number into a
 * namespace folder and a key within it. One table-driven test compares both results for names that
 * must be accepted, and a second test feeds in names that must be refused with InvalidArgument.
 * Neither test opens an object; only the computed values are compared.
 */
#include "platform/object_name.h"

#include <gtest/gtest.h>

using namespace kov::platform;

struct LocationCase {
    const char* name;
    OsFamily family;
    uint32_t session;
    const char* folder;
    const char* key;
};

class ObjectLocationTable : public ::testing::TestWithParam<LocationCase> { };

TEST_P(ObjectLocationTable, NamesLandInTheirFamilysNamespace)
{
    auto c = GetParam();
    auto location = locate_object(c.name, c.family, c.session);
    // Stops here on a refusal, since the two checks below dereference the result.
    ASSERT_TRUE(location) << location.error().message;
    EXPECT_EQ(location->namespace_folder, c.folder);
    EXPECT_EQ(location->key, c.key);
}

INSTANTIATE_TEST_SUITE_P(Table, ObjectLocationTable,
    ::testing::Values(
        // NT: Global machine-wide, Local and plain in the caller's session, one object.
        LocationCase { "Global\\KOVRAStateChangeEvent", OsFamily::Nt, 3, "global", "KOVRAStateChangeEvent" },
        LocationCase { "Local\\KOVRATraySemaphore", OsFamily::Nt, 3, "session-3", "KOVRATraySemaphore" },
        LocationCase { "KOVRATraySemaphore", OsFamily::Nt, 3, "session-3", "KOVRATraySemaphore" },
        // Session 0's local names are the machine-wide ones.
        LocationCase { "Local\\KOVRATraySemaphore", OsFamily::Nt, 0, "global", "KOVRATraySemaphore" },
        LocationCase { "KOVRAWatchDogEvent", OsFamily::Nt, 0, "global", "KOVRAWatchDogEvent" },
        // 9x: one namespace, names as written.
        LocationCase { "KOVRAStateChangeEvent", OsFamily::Win9x, 3, "global", "KOVRAStateChangeEvent" },
        LocationCase { "Local\\KOVRATraySemaphore", OsFamily::Win9x, 3, "global", "Local\\KOVRATraySemaphore" },
        LocationCase { "Global\\X", OsFamily::Win9x, 0, "global", "Global\\X" }),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(ObjectLocation, BadNamesAreRefused)
{
    struct Bad {
        std::string name;
        OsFamily family;
    };
    // Under Nt a prefix with nothing after it is refused like an empty name, and so is global\X,
    // so the case of the prefix counts. The name with a NUL inside is built with its length of 3,
    // because a plain literal would end at the a.
    for (const auto& bad : { Bad { "", OsFamily::Nt }, Bad { "Global\\", OsFamily::Nt }, Bad { "Local\\", OsFamily::Nt },
             Bad { "", OsFamily::Win9x }, Bad { std::string(261, 'a'), OsFamily::Nt },
             Bad { std::string("a\0b", 3), OsFamily::Nt }, Bad { "global\\X", OsFamily::Nt } }) {
        auto location = locate_object(bad.name, bad.family, 1);
        ASSERT_FALSE(location) << "accepted \"" << bad.name << "\"";
        EXPECT_EQ(location.error().code, ErrorCode::InvalidArgument);
    }
    // 260 characters are still accepted; the 261 in the list above are one too many.
    EXPECT_TRUE(locate_object(std::string(260, 'a'), OsFamily::Nt, 1));
}
