/*
 * Checks that free space is read from the real file system, and that a test probe replaces that
 * query until it is removed.
 */
#include "platform/free_space.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

using namespace kov::platform;

TEST(FreeSpace, AnExistingFolderHasItsFileSystemsRoomAndAMissingOneIsAnError)
{
    struct statvfs info {};
    ASSERT_EQ(::statvfs("/tmp", &info), 0);
    auto room = free_bytes("/tmp");
    ASSERT_TRUE(room.ok());
    EXPECT_GT(*room, 0u);
    EXPECT_FALSE(free_bytes("/no/such/folder/anywhere").ok());
}

TEST(FreeSpace, ATestProbeTakesThePlaceOfTheQueryUntilRemoved)
{
    set_free_space_probe_for_testing([](std::string_view) -> Result<uint64_t> { return uint64_t(42); });
    EXPECT_EQ(free_bytes("/tmp").value_or(0), 42u);
    set_free_space_probe_for_testing(nullptr);
    // A failed query also yields 42 here, so only a real answer passes.
    EXPECT_NE(free_bytes("/tmp").value_or(42), 42u);
}
