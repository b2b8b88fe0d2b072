/*
 * Checks memory mappings that are shared by name: who sets their size, what a new one contains,
 * who may write, and how long the contents last. Most tests open the same name more than once and
 * compare the views, and one uses a helper process driven by a list of commands. A mapping lives
 * only as long as something holds it, so the order in which holders come and go is part of each
 * test.
 */
#include "platform/shared_mapping.h"
#include "platform/tests/object_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace kov::platform;
using namespace kov::testing;

class NamedMappingTest : public MachineTest { };

namespace {
// Also true for an empty span, so the callers check the size separately.
bool all_zero(std::span<const std::byte> bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte { 0 }; });
}
}

TEST_F(NamedMappingTest, CreatedZeroFilledAndOpenersGetTheExistingSize)
{
    // Fails without creating anything, which the created() check after the next open confirms.
    auto absent = SharedMapping::open("Global\\KOVRABufferTray", OpenMode::OpenExisting, 136, Access::ReadOnly);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().code, ErrorCode::NotFound);

    auto tray = SharedMapping::open("Global\\KOVRABufferTray", OpenMode::OpenOrCreate, 136, Access::ReadWrite);
    ASSERT_TRUE(tray) << tray.error().message;
    EXPECT_TRUE(tray->created());
    ASSERT_EQ(tray->size(), 136u);
    EXPECT_TRUE(all_zero(tray->bytes()));

    // Asks for less, the same and far more; the creator's 136 bytes win each time.
    for (size_t asked : { size_t(8), size_t(136), size_t(1440048) }) {
        auto opened = SharedMapping::open("Global\\KOVRABufferTray", OpenMode::OpenOrCreate, asked, Access::ReadOnly);
        ASSERT_TRUE(opened);
        EXPECT_FALSE(opened->created());
        EXPECT_EQ(opened->size(), 136u) << "asked for " << asked;
    }
}

TEST_F(NamedMappingTest, WritesAreSeenAcrossProcessesAndReadOnlyViewsCannotWrite)
{
    auto camera = SharedMapping::open("Global\\KOVRABufferCamera3", OpenMode::OpenOrCreate, 1440044, Access::ReadWrite);
    ASSERT_TRUE(camera);
    std::memcpy(camera->writable_bytes().data() + 1440000, "frame", 5);

    // The helper runs these commands in order and answers each with a line, so the reads below
    // must keep the same order. The final hold keeps it alive, and with it the second mapping.
    auto helper = start_object_helper({ "mapping", "Global\\KOVRABufferCamera3", "existing", "0", "ro", "read", "Global\\KOVRABufferCamera3",
        "1440000", "6", "write", "Global\\KOVRABufferCamera3", "0", "x", "mapping", "Global\\KOVRABufferComment3", "create", "2048", "rw",
        "write", "Global\\KOVRABufferComment3", "10", "note", "say", "written", "hold" });
    EXPECT_EQ(helper.read_line(), "opened 1440044");
    // Six bytes were asked for but five written; the zero byte after them is printed as a dot.
    EXPECT_EQ(helper.read_line(), "frame.");
    EXPECT_EQ(helper.read_line(), "error read-only or too small");
    EXPECT_EQ(helper.read_line(), "created 2048");
    EXPECT_EQ(helper.read_line(), "ok");
    ASSERT_EQ(helper.read_line(), "written");

    // A size of 0 is accepted when opening an existing mapping, though not when creating one.
    auto comment = SharedMapping::open("Global\\KOVRABufferComment3", OpenMode::OpenExisting, 0, Access::ReadOnly);
    ASSERT_TRUE(comment);
    EXPECT_TRUE(comment->writable_bytes().empty());
    EXPECT_EQ(std::memcmp(comment->bytes().data() + 10, "note", 4), 0);
    kill_and_reap(helper);
}

TEST_F(NamedMappingTest, ContentsEndWithTheLastHolder)
{
    {
        auto mapping = SharedMapping::open("Global\\M", OpenMode::OpenOrCreate, 64, Access::ReadWrite);
        ASSERT_TRUE(mapping);
        mapping->writable_bytes()[0] = std::byte { 7 };
    }
    // The only holder ended with the block above, so this open creates afresh: 32 bytes instead of
    // 64, and the 7 is gone.
    auto again = SharedMapping::open("Global\\M", OpenMode::OpenOrCreate, 32, Access::ReadWrite);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->created());
    EXPECT_EQ(again->size(), 32u);
    EXPECT_TRUE(all_zero(again->bytes()));
}

TEST_F(NamedMappingTest, SizesOutsideTheLimitsAreRefused)
{
    // Nothing at all, and one byte more than 1 GiB (1073741825).
    for (size_t size : { size_t(0), (size_t(1) << 30) + 1 }) {
        auto mapping = SharedMapping::open("Global\\Odd", OpenMode::OpenOrCreate, size, Access::ReadWrite);
        ASSERT_FALSE(mapping);
        EXPECT_EQ(mapping.error().code, ErrorCode::InvalidArgument);
    }
}
