// The mail client's use of the shared dial-up line: once per call, given back
// at the call's end, and never ending a link another holder still uses.
#include "mail/mail_client.h"
#include "mail/tests/mail_test_support.h"

#include "foundation/dialup_line.h"
#include "tests/support/smtp_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace kov;
using namespace kov::testing;

namespace {

class MailLineTest : public MailMachineTest {
protected:
    void SetUp() override
    {
        // The base has to run first, because it saves the record with auto-connect off and would
        // undo this change.
        MailMachineTest::SetUp();
        smtp([](SmtpSettings& settings) { settings.SetAutoConnect(true); });
    }
};

} // namespace

// Runs three connection kinds times three methods, nine calls in all, each on a new client and all
// against one peer.
TEST_F(MailLineTest, EveryMethodGivesTheLineBackOnceForEveryKindOfConnection)
{
    SmtpPeer peer;
    smtp_port(peer.port());
    recipient(0, "Owner", "owner@kovra.test", true, true);
    recipient(1, "Guard", "guard@kovra.test", true, true);
    recipient(2, "Office", "office@kovra.test", true, true);
    std::filesystem::create_directories(machine().install_root() + "/Data");
    const std::string picture = machine().install_root() + "/Data/" + platform::kTestPicture;
    std::ofstream(picture) << "picture";

    struct Kind {
        const char* name;
        int no_connection, modem;
        size_t dials; // per call
    };
    // The last row sets both flags to 1 and still expects 0 dials: "no connection" wins over the
    // modem flag.
    const Kind kinds[] = { { "modem", 0, 1, 1 }, { "local network", 0, 0, 0 }, { "no connection", 1, 1, 0 } };
    // Each lambda starts its result at 77, so a method that never writes it fails the comparison
    // with 1.
    const std::pair<const char*, std::function<int32_t(MailClient&)>> methods[] = {
        { "message", [](MailClient& client) { int32_t r = 77; client.SendSMTPMessage("Motion", 0, &r); return r; } },
        { "pictures", [&](MailClient& client) { int32_t r = 77; client.SendSMTPPics(picture.c_str(), 0, &r); return r; } },
        { "test", [](MailClient& client) { int32_t r = 77; client.Test(&r); return r; } },
    };
    for (const Kind& kind : kinds) {
        connection(kind.no_connection, kind.modem);
        for (const auto& [method, call] : methods) {
            SCOPED_TRACE(std::string(kind.name) + ", " + method);
            // The dial record grows over the whole test, so the count is a difference: the second
            // modem call starts at 1 and must end at 2.
            const size_t dials_before = dial_record_count("dial");
            MailClient client;
            EXPECT_EQ(call(client), 1);
            // A line kept by one call would be joined, not dialled, by the next, which would then
            // miss its expected dial.
            EXPECT_EQ(line_users(), 0);
            EXPECT_EQ(dial_record_count("dial") - dials_before, kind.dials);
            EXPECT_FALSE(link_up());
        }
    }
    EXPECT_EQ(read_file(record_path()).find(kProviderPassword), std::string::npos);
}

TEST_F(MailLineTest, AFailedDialIsReportedOnceAndTheMailsStillGo)
{
    // Replaces the fixture's code 0 with 5, the number the box shows as "Error:5".
    write_script(std::string(kDialEntry) + " 5\n");
    connection(0, 1);
    SmtpPeer peer;
    smtp_port(peer.port());
    recipient(0, "Owner", "owner@kovra.test");
    recipient(1, "Guard", "guard@kovra.test");
    MailClient client;
    int32_t result = 77;
    client.SendSMTPMessage("Motion", 1, &result);
    // The result is 0 because of the dial alone; both mails still reach the peer, which listens on
    // this machine and needs no link.
    EXPECT_EQ(result, 0);
    const auto boxes = m_prompter.shown();
    ASSERT_EQ(boxes.size(), 1u) << "a call dials at most once";
    EXPECT_EQ(boxes[0].text, "SMTP Couldn't connect to the internet!, Error:5\nLast");
    EXPECT_EQ(peer.lines("message").size(), 2u);
    EXPECT_EQ(dial_record_count("dial"), 1u);
    EXPECT_EQ(line_users(), 0);
}

TEST_F(MailLineTest, ALineAnotherHolderKeepsIsJoinedAndEndsWithItsLastUser)
{
    connection(0, 1);
    recipient(0, "Owner", "owner@kovra.test");
    DialUpLine holder;
    // The holder makes the test's one dial and leaves the user count at 1 before the mail client
    // comes.
    ASSERT_EQ(holder.Connect(), 0);
    ASSERT_TRUE(link_up());
    {
        SCOPED_TRACE("the holder stays");
        SmtpPeer peer;
        smtp_port(peer.port());
        MailClient client;
        int32_t result = 77;
        client.SendSMTPMessage("Motion", 0, &result);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(dial_record_count("dial"), 1u) << "only the holder dialled";
        EXPECT_EQ(dial_record_count("join"), 1u);
        EXPECT_TRUE(link_up());
        // The count is back at the holder's 1, which is why the link stays up after the call.
        EXPECT_EQ(line_users(), 1);
    }
    {
        SCOPED_TRACE("the holder leaves during the call");
        SmtpPeerOptions options;
        // Without its greeting the call cannot finish, which leaves time for the holder to hang up
        // in the middle of it.
        options.hold_greeting = true;
        SmtpPeer peer(options);
        smtp_port(peer.port());
        MailClient client;
        int32_t result = 77;
        std::thread call([&] { client.SendSMTPMessage("Motion", 0, &result); });
        // Kept in a variable and asserted after the join: a failing ASSERT returns at once, and
        // destroying a thread that is still joinable ends the process.
        const bool connected = eventually([&] { return !peer.lines("connect").empty(); });
        holder.HangUp();
        EXPECT_TRUE(link_up()) << "the mail client still uses the line";
        peer.release_greeting();
        call.join();
        ASSERT_TRUE(connected);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(line_users(), 0);
        EXPECT_FALSE(link_up());
        // Counted over the whole test: the first block's client and the holder left the link
        // alone, so the one hangup is this client's.
        EXPECT_EQ(dial_record_count("hangup"), 1u);
    }
}
