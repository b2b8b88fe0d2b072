/*
 * Checks how group names and decimal gids resolve, how a user's groups are listed, and how a test
 * swaps the process identity for a made-up one and back. The lookups lean on root and on names and
 * ids that a host is not expected to define.
 */
#include "platform/identity.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kov::platform;

TEST(GroupLookup, NamesAndDecimalGids)
{
    struct Case {
        const char* text;
        bool found;
        gid_t gid;
        ErrorCode error;
    };
    const Case cases[] = {
        { "root", true, 0, {} },
        { "4243", true, 4243, {} }, // no database entry needed
        { "0", true, 0, {} },
        { "kovra-no-such-group", false, 0, ErrorCode::NotFound },
        { "", false, 0, ErrorCode::InvalidArgument },
        { "4294967295", false, 0, ErrorCode::InvalidArgument }, // (gid_t)-1 means "no group"
        { "99999999999999999999", false, 0, ErrorCode::NotFound }, // not a gid, so a name nobody has
        { "12ab", false, 0, ErrorCode::NotFound },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto gid = lookup_group(c.text);
        // This has to be an assertion: the branches below read either the value or the error, and
        // only one of them exists.
        ASSERT_EQ(gid.ok(), c.found);
        if (c.found)
            EXPECT_EQ(*gid, c.gid);
        else
            EXPECT_EQ(gid.error().code, c.error);
    }
}

TEST(GroupLookup, AUsersGroupsStartWithItsPrimaryGroup)
{
    auto groups = groups_of_user(0);
    ASSERT_TRUE(groups.ok()) << groups.error().message;
    ASSERT_FALSE(groups->empty());
    EXPECT_EQ(groups->front(), 0u);
    EXPECT_EQ(groups_of_user(4000000000u).error().code, ErrorCode::NotFound);
}

TEST(IdentitySeam, ReplacesTheIdentityUntilRestored)
{
    // 4244 is the primary gid and 4243 a supplementary one, so has_group must consult both. The
    // replacement outlasts this call, hence the reset with std::nullopt below.
    set_identity_for_testing(ProcessIdentity { 0, 4244, { 4242, 4243 } });
    auto replaced = current_identity();
    ASSERT_TRUE(replaced.ok());
    EXPECT_TRUE(replaced->has_group(4244));
    EXPECT_TRUE(replaced->has_group(4243));
    EXPECT_FALSE(replaced->has_group(4245));

    set_identity_for_testing(std::nullopt);
    auto real = current_identity();
    ASSERT_TRUE(real.ok());
    EXPECT_EQ(real->uid, ::geteuid());
    EXPECT_EQ(real->gid, ::getegid());
}
