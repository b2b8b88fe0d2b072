// The local log-in with real processes: windows registered by the window
// helper as root or as a user, in sessions whose entries belong to chosen
// users, and curl clients at 127.0.0.1 started with chosen identities.
#include "platform/session_table.h"
#include "platform/window_directory.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/session_launch.h"
#include "web/session_authorizer.h"
#include "web/tests/web_server_fixture.h"
#include "web/web_users.h"

namespace kov::web::testing {
namespace {

using kov::testing::ChildProcess;
using kov::testing::helper_path;
using kov::testing::Identity;
using kov::testing::running_as_root;
using kov::testing::start_helper_in_session;

const Identity kOwner { 5101, 5101, {} };
const Identity kStranger { 5102, 5102, {} };

class LocalLogInProcesses : public WebServerTest {
protected:
    void SetUp() override
    {
        if (!running_as_root())
            GTEST_SKIP() << "windows of other users and sessions need root";
        WebServerTest::SetUp();
        ASSERT_TRUE(platform::WindowDirectory::prepare().ok());
        ASSERT_TRUE(platform::prepare_session_table().ok());
    }
    void prepare_settings(HttpServerSettings& settings) override
    {
        settings.SetRandomUserMode(1);
        ensure_local_login_pair();
    }
    void prepare_module(HttpServiceModule& module) override { module.set_authorizer(&module.session_authorizer()); }

    // A window helper in `session`, as `identity` (root without), ready once it says so.
    ChildProcess start_window(const std::string& title, uint32_t session, std::optional<Identity> identity, bool publish_session)
    {
        std::vector<std::string> args { "receive", title };
        if (publish_session)
            args.push_back("--publish-session");
        auto child = start_helper_in_session(session, identity, "window_helper", args);
        auto line = child.read_line();
        EXPECT_EQ(line.rfind("ready ", 0), 0u) << line;
        return child;
    }

    // curl at 127.0.0.1 naming the loopback as its host, run as `identity` (root without).
    kov::testing::HttpResponse curl_as(std::optional<Identity> identity)
    {
        std::vector<std::string> args { "--silent", "--include", "--max-time", "60", "--interface", "127.0.0.1",
            "http://localhost:" + std::to_string(port()) + "/x" };
        auto curl = ChildProcess::start("/usr/bin/curl", args, identity);
        return kov::testing::parse_http_response(curl.output());
    }
};

TEST_F(LocalLogInProcesses, OnlyRootAndThePresentOwnerOfTheRootWindowsSessionLogIn)
{
    // Session 61 belongs to kOwner, who is present in it; root shows the console there.
    auto owner_present = start_window("Owner's own window", 61, kOwner, true);
    auto console = start_window(kConsoleWindowTitle, 61, std::nullopt, false);

    auto owner = curl_as(kOwner);
    EXPECT_EQ(owner.status, 200);
    EXPECT_NE(owner.body.find("switch=1"), std::string::npos);
    auto root = curl_as(std::nullopt);
    EXPECT_EQ(root.status, 200);
    EXPECT_NE(root.body.find("switch=1"), std::string::npos);
    EXPECT_EQ(curl_as(kStranger).status, 401);
}

TEST_F(LocalLogInProcesses, ATitleAUserRegisteredGivesNoLocalLogIn)
{
    // The stranger shows a window of the console's title in its own session.
    auto fake_console = start_window(kConsoleWindowTitle, 62, kStranger, true);
    EXPECT_EQ(curl_as(kStranger).status, 401);
    EXPECT_EQ(curl_as(std::nullopt).status, 401);
}

} // namespace
} // namespace kov::web::testing
