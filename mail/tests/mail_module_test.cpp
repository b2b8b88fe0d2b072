// The module as its callers meet it: registered on the test machine, created
// through the component runtime, and cancelled from another thread.
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "mail/tests/mail_test_support.h"
#include "platform/component.h"
#include "tests/support/smtp_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace kov;
using namespace kov::platform;
using namespace kov::testing;

namespace {

// Holds two interfaces of one client object: m_client sends on the test's thread while m_cancel is
// called from another.
class MailModuleTest : public MailMachineTest {
protected:
    void SetUp() override
    {
        MailMachineTest::SetUp();
        // Skipping leaves SetUp here, but TearDown still runs; m_initialized tells it whether the
        // thread's runtime has to be closed.
        if (!running_as_root())
            GTEST_SKIP() << "the mail client serves the system account only";
        ASSERT_TRUE(succeeded(component_runtime().initialize_thread(ApartmentKind::SingleThreaded)));
        m_initialized = true;
        ASSERT_TRUE(succeeded(component_runtime().create_instance(CLSID_SmtpClient, m_client)));
        ASSERT_TRUE(succeeded(m_client->query_interface(ISmtpCancel::iid, m_cancel.put())));
        recipient(0, "Owner", "owner@kovra.test");
    }
    void TearDown() override
    {
        // Both references go before the runtime is uninitialized, so the object is not released
        // into a runtime that is already closed.
        m_cancel = {};
        m_client = {};
        if (m_initialized)
            component_runtime().uninitialize_thread();
        MailMachineTest::TearDown();
    }

    // Sends on this thread while another thread cancels once `under_way`
    // holds; says whether the call had ended before `let_go` ran (which
    // would end it otherwise).
    bool cancelled_before(const std::function<bool()>& under_way, const std::function<void()>& let_go,
        int32_t& result)
    {
        // Set by the sending thread and polled by the canceller, hence atomic.
        std::atomic<bool> returned { false };
        std::atomic<bool> ended_first { false };
        std::thread canceller([&] {
            // A failure here is only recorded, and the cancel and let_go still follow, so the
            // sending thread is not left waiting.
            if (!eventually(under_way))
                ADD_FAILURE() << "the call never got under way";
            m_cancel->Cancel();
            // Well within the dial's and the connection's own bounds.
            ended_first = eventually([&] { return returned.load(); }, std::chrono::seconds(20));
            // Runs even when the cancel had no effect. ended_first is settled by then, so a call
            // that ends only now counts as not cancelled.
            let_go();
        });
        result = kUntouchedResult;
        m_client->SendSMTPMessage("Motion", 0, &result);
        returned = true;
        // The canceller uses this function's locals by reference, so it must end before they do;
        // the join also makes ended_first final.
        canceller.join();
        return ended_first;
    }

    // Neither 0 nor 1, the results the tests expect, so a call that leaves its result unwritten
    // shows.
    static constexpr int32_t kUntouchedResult = 77;
    InterfacePtr<ISmtpClient> m_client;
    InterfacePtr<ISmtpCancel> m_cancel;
    bool m_initialized { false };
};

} // namespace

TEST_F(MailModuleTest, TheRegisteredModuleSendsAndACancelWithoutACallChangesNothing)
{
    SmtpPeer peer;
    smtp_port(peer.port());
    // A cancel with no call running must not be kept for the next one: the send below still has to
    // give 1.
    EXPECT_TRUE(succeeded(m_cancel->Cancel()));
    int32_t result = 77;
    EXPECT_TRUE(succeeded(m_client->SendSMTPMessage("Motion at the garage.", 0, &result)));
    EXPECT_EQ(result, 1);
    const auto messages = peer.lines("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["to"][0]["address"], "owner@kovra.test");
}

TEST_F(MailModuleTest, ACancelEndsACallThatWaitsForTheGreeting)
{
    SmtpPeerOptions options;
    options.hold_greeting = true;
    SmtpPeer peer(options);
    smtp([&](SmtpSettings& settings) {
        settings.SetPort(peer.port());
        settings.SetAutoConnect(true);
    });
    int32_t result = 0;
    // A logged connect means the client has reached the peer and is waiting, as the greeting is
    // held until let_go.
    const bool ended = cancelled_before([&] { return !peer.lines("connect").empty(); },
        [&] { peer.release_greeting(); }, result);
    EXPECT_TRUE(ended) << "the call ended before the greeting came";
    EXPECT_EQ(result, 0);
    // No MAIL command came, so the call ended before any mail was begun.
    EXPECT_TRUE(peer.lines("MAIL").empty());
    EXPECT_EQ(line_users(), 0);
}

TEST_F(MailModuleTest, ACancelEndsAStalledDialAndLeavesNoLink)
{
    write_script(std::string(kDialEntry) + " 0 stalls\n");
    connection(0, 1);
    SmtpPeer peer;
    smtp([&](SmtpSettings& settings) {
        settings.SetPort(peer.port());
        settings.SetAutoConnect(true);
    });
    int32_t result = 0;
    // The user is counted while the dial is still pending, so a count of 1 shows that the dial is
    // under way. There is nothing to let go; without a cancel, the dial's own bound ends the call.
    const bool ended = cancelled_before([&] { return line_users() == 1; }, [] {}, result);
    EXPECT_TRUE(ended) << "the call ended before its dial would have";
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(link_up());
    EXPECT_EQ(line_users(), 0);
    EXPECT_TRUE(peer.lines("MAIL").empty());
}
