/*
 * Tests how accounts are matched to the system, administrator and KOVRA roles. One group of tests
 * starts a helper program under chosen user and group numbers and compares the line it prints;
 * these need root and are skipped otherwise. Another sets the identity inside the test process and
 * records the prompts, which makes error paths reachable. The last group asks for the membership
 * of an account by uid, which is answered from the group database and the profile instead of the
 * running process.
 */
#include "foundation/account_checks.h"
#include "platform/identity.h"
#include "platform/prompt.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/recording_prompter.h"
#include "tests/support/session_launch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

using kov::SystemAccountCheck;
using kov::testing::Identity;
using namespace kov::platform;

namespace {

// Groups that need no entry in the group database: the profile names them by gid.
constexpr gid_t kAdmins = 4242;
constexpr gid_t kKovraAdministrators = 4243;
constexpr gid_t kKovraUsers = 4244;
// The unknown name ahead of 4242 is deliberate in effect: the cases with kAdmins expect admin=1,
// so an entry that cannot be resolved must not stop the rest of the list from counting.
constexpr const char* kGroupProfile = "admin_groups = no-such-admin-group, 4242\n"
                                      "kovra_administrators_group = 4243\n"
                                      "kovra_users_group = 4244\n";

struct AccountCase {
    const char* name;
    // Uid, primary group and supplementary groups, in that order.
    Identity identity;
    const char* expected;
};

class AccountChecksForProcesses : public ::testing::TestWithParam<AccountCase> { };

} // namespace

TEST_P(AccountChecksForProcesses, AnswerFromUidGroupsAndTheProfilesMapping)
{
    if (!kov::testing::running_as_root())
        GTEST_SKIP() << "starting processes as other users needs root";
    const auto& c = GetParam();
    // The profile is put in place before the helper starts, because the expected answers depend on
    // its group numbers.
    kov::testing::TestMachine machine(kGroupProfile);
    auto [status, output] = kov::testing::run_helper("account_report", {}, c.identity);
    ASSERT_EQ(status, 0);
    // The table leaves the session out of its expected text; a helper started this way reports
    // session 0.
    EXPECT_EQ(output, std::string(c.expected) + " session=0\n");
}

// Uid 0 alone gives system=1 and admin=1 but neither KOVRA role, which come from group membership
// even for root. A primary group counts the same as a supplementary one, as the two AdminGroup
// cases show with one expected line. The case names become part of the test names, so they must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Identities, AccountChecksForProcesses,
    ::testing::Values(
        AccountCase { "Root", { 0, 0, {} }, "system=1 admin=1 kovra_admin=0 kovra_user=0" },
        AccountCase { "RootInTheKovraUsers", { 0, 0, { kKovraUsers } }, "system=1 admin=1 kovra_admin=0 kovra_user=1" },
        AccountCase { "PlainUser", { 5001, 5001, { 100 } }, "system=0 admin=0 kovra_admin=0 kovra_user=0" },
        AccountCase { "AdminGroupAsPrimaryGroup", { 5001, kAdmins, {} }, "system=0 admin=1 kovra_admin=0 kovra_user=0" },
        AccountCase { "AdminGroupAsSupplementary", { 5001, 5001, { 100, kAdmins } },
            "system=0 admin=1 kovra_admin=0 kovra_user=0" },
        AccountCase { "KovraAdministrator", { 5001, 5001, { kKovraAdministrators } },
            "system=0 admin=0 kovra_admin=1 kovra_user=0" },
        AccountCase { "KovraUser", { 5002, 5002, { kKovraUsers } }, "system=0 admin=0 kovra_admin=0 kovra_user=1" },
        AccountCase { "EveryGroup", { 5003, kKovraUsers, { kAdmins, kKovraAdministrators } },
            "system=0 admin=1 kovra_admin=1 kovra_user=1" },
        // A group of the same number as a uid is no membership.
        AccountCase { "UidEqualToAGroup", { kKovraUsers, 5001, {} }, "system=0 admin=0 kovra_admin=0 kovra_user=0" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccountChecks, TheSessionIsTheOneTheProcessWasStartedIn)
{
    if (!kov::testing::running_as_root())
        GTEST_SKIP() << "starting programs in a session needs root";
    kov::testing::TestMachine machine(kGroupProfile);
    // 17 differs from the 0 that the cases above report, so a fixed answer would fail here.
    auto child = kov::testing::start_helper_in_session(17, Identity { 5001, 5001, { kKovraUsers } }, "account_report", {});
    EXPECT_EQ(child.output(), "system=0 admin=0 kovra_admin=0 kovra_user=1 session=17\n");
    EXPECT_EQ(child.wait(), 0);
}

// In-process, with the identity seam.
class AccountChecksInProcess : public ::testing::Test {
protected:
    void SetUp() override { set_prompter(&m_prompter); }
    void TearDown() override
    {
        // The identity and the prompter are set for the whole process and outlast a test. The
        // prompter must be cleared here, because m_prompter is destroyed with the fixture soon
        // after.
        set_identity_for_testing(std::nullopt);
        set_prompter(nullptr);
    }
    kov::testing::RecordingPrompter m_prompter;
};

TEST_F(AccountChecksInProcess, AMissingGroupAnswersNoWithoutAMessage)
{
    kov::testing::TestMachine machine("kovra_administrators_group = root\n"
                                      "kovra_users_group = kovra-no-such-group\n");
    // Primary group 0 and no others, so a match with the group named root can come only from the
    // primary group.
    set_identity_for_testing(ProcessIdentity { 5001, 0, {} });
    EXPECT_FALSE(SystemAccountCheck::IsKovraUser());
    EXPECT_FALSE(SystemAccountCheck::KovraUsersSid().has_value());
    // A group that does not exist is an ordinary no, unlike an identity that cannot be read, which
    // shows an error in the next test.
    EXPECT_TRUE(m_prompter.shown().empty());
    if (kov::testing::running_as_root()) {
        // The profile counts only when root owns it; then names are looked up.
        EXPECT_TRUE(SystemAccountCheck::IsKovraAdministrator()) << "the group \"root\" is gid 0, this identity's group";
    }
}

TEST_F(AccountChecksInProcess, AnUnreadableTokenShowsTheErrorAndAnswersNo)
{
    kov::testing::TestMachine machine(kGroupProfile);
    // The seam can hold an error in place of an identity, which stands for a failed read of the
    // process's groups.
    set_identity_for_testing(Result<ProcessIdentity>(Error::from_errno("getgroups", EIO)));
    EXPECT_FALSE(SystemAccountCheck::IsLocalSystem());
    EXPECT_FALSE(SystemAccountCheck::IsAdministrator());
    EXPECT_FALSE(SystemAccountCheck::IsKovraAdministrator());
    // Each of the three checks reports its own failure, with nothing remembered from the one
    // before. The count is asserted first because the lines below index the list.
    ASSERT_EQ(m_prompter.shown().size(), 3u);
    // The message names GetTokenInformation and not the getgroups step held in the error; only the
    // text for EIO is taken over.
    EXPECT_EQ(m_prompter.shown()[0].text, std::string("GetTokenInformation failed: ") + std::strerror(EIO));
    EXPECT_EQ(m_prompter.shown()[0].buttons, PromptButtons::Ok);
}

TEST_F(AccountChecksInProcess, ASystemErrorShowsTheSystemsTextOrTheCodeInHex)
{
    struct Case {
        const char* step;
        int code;
        std::string text;
    };
    // EACCES has a system text, so that text is shown. The other two codes have none and appear as
    // eight upper-case hex digits, with -1 read as 32 unsigned bits: FFFFFFFF.
    const Case cases[] = {
        { "OpenProcessToken", EACCES, std::string("OpenProcessToken failed: ") + std::strerror(EACCES) },
        { "GetTokenInformation", 0x7ff01234, "GetTokenInformation failed: 0x7FF01234" },
        { "AllocateAndInitializeSid", -1, "AllocateAndInitializeSid failed: 0xFFFFFFFF" },
    };
    for (const auto& c : cases)
        SystemAccountCheck::ShowSystemError(c.step, c.code);
    ASSERT_EQ(m_prompter.shown().size(), std::size(cases));
    // Prompts are recorded in the order of the calls, so entry i belongs to case i.
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(m_prompter.shown()[i].text, cases[i].text);
        EXPECT_EQ(m_prompter.shown()[i].title, "Error");
        EXPECT_EQ(m_prompter.shown()[i].buttons, PromptButtons::Ok);
    }
}

// Root's own groups by the group database (its primary group 0) against the
// profile's two groups, named by gid.
struct MembershipCase {
    const char* name;
    const char* profile;
    bool administrator;
    bool user;
};

class AccountMembershipTest : public ::testing::TestWithParam<MembershipCase> { };

TEST_P(AccountMembershipTest, ComesFromTheGroupDatabaseAndTheProfilesGroups)
{
    const auto& c = GetParam();
    kov::testing::TestMachine machine(c.profile);
    // The argument is the uid to look up, so the answer does not depend on who runs the test.
    auto membership = kov::account_membership(0);
    ASSERT_TRUE(membership.ok()) << membership.error().message;
    EXPECT_EQ(membership->kovra_administrator, c.administrator);
    EXPECT_EQ(membership->kovra_user, c.user);
}

// Group 0 is moved between the two profile entries to switch each role on by itself, then both. In
// the last case an unknown group name still gives a successful result with both roles false.
INSTANTIATE_TEST_SUITE_P(Profiles, AccountMembershipTest,
    ::testing::Values(MembershipCase { "AdministratorsOnly", "kovra_administrators_group = 0\nkovra_users_group = 4244\n", true, false },
        MembershipCase { "UsersOnly", "kovra_administrators_group = 4243\nkovra_users_group = 0\n", false, true },
        MembershipCase { "Both", "kovra_administrators_group = 0\nkovra_users_group = 0\n", true, true },
        MembershipCase { "Neither", kGroupProfile, false, false },
        MembershipCase { "GroupsMissing", "kovra_administrators_group = no-such-group\n", false, false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccountMembership, AnAccountWithoutEntryIsNotFound)
{
    kov::testing::TestMachine machine(kGroupProfile);
    // A number this high is not expected to have an account. The lookup must then fail with
    // NotFound, which keeps an unknown account apart from a known one that has neither role.
    auto membership = kov::account_membership(uid_t(3999999901u));
    ASSERT_FALSE(membership.ok());
    EXPECT_EQ(membership.error().code, ErrorCode::NotFound);
}
