// Headless Chromium against a fresh server (random-user mode off; Chromium
// always connects from 127.0.0.1): the Basic challenge answered with the
// test's credentials, the session cookie kept, and later pages authorised.
#include "foundation/server_user_settings.h"
#include "tests/support/raw_http_client.h"
#include "web/address_answerer.h"
#include "web/session_authorizer.h"
#include "web/tests/web_server_fixture.h"

#include <filesystem>
#include <fstream>

namespace kov::web::testing {
namespace {

namespace fs = std::filesystem;

// Notes what each request brought, then lets the sessions decide.
class RecordingAuthorizer : public RequestAuthorizer {
public:
    // Whether credentials and a cookie came along is kept as flags, without their values.
    struct Seen {
        std::string address;
        bool credentials;
        bool cookie;
    };
    Outcome Authorise(CRequestSocket& socket) override
    {
        const CRequest& r = socket.request();
        // Noted before the inner authoriser runs, so a request that ends in a 401 is recorded too.
        seen.push_back({ r.address, r.HasHeader("authorization"), r.GetHeader("cookie").find("KOVRASessionID=") != std::string::npos });
        return inner->Authorise(socket);
    }
    // Not owned, and to be set before the first request, since Authorise uses it without a check.
    RequestAuthorizer* inner { nullptr };
    std::vector<Seen> seen;
};

class Browser : public WebServerTest {
protected:
    void prepare_settings(HttpServerSettings&) override
    {
        ServerUserSettings user;
        user.SetName("viewer");
        user.SetPassword("Watch42");
        user.SetEnabled(true);
        user.Save(0);
        std::string cam = machine().install_root() + "/Alarm/Cam3";
        fs::create_directories(cam);
        std::ofstream(cam + "/first.html") << "<html><head><title>First</title></head><body>FIRST PAGE</body></html>";
        std::ofstream(cam + "/second.html") << "<html><head><title>Second</title></head><body>SECOND PAGE</body></html>";
    }
    void prepare_module(HttpServiceModule& module) override
    {
        module.set_answerer(&module.address_answerer());
        // The real authoriser is put behind the recorder before the recorder is installed, so no
        // request can meet an empty `inner`.
        m_recorder.inner = &module.session_authorizer();
        module.set_authorizer(&m_recorder);
    }
    std::vector<RecordingAuthorizer::Seen> seen(const std::string& address)
    {
        // The loop's thread appends to the list, so it is filtered there and handed back as a
        // copy.
        return on_loop([&] {
            std::vector<RecordingAuthorizer::Seen> found;
            for (const auto& s : m_recorder.seen)
                if (s.address == address)
                    found.push_back(s);
            return found;
        });
    }
    RecordingAuthorizer m_recorder;
};

TEST_F(Browser, AnswersTheChallengeKeepsTheCookieAndIsAuthorisedOnLaterPages)
{
    std::string base = "127.0.0.1:" + std::to_string(port());
    // Only the first address carries the credentials; the second page has to be reached with what
    // the browser kept from the first.
    auto lines = kov::testing::run_browser({ "http://viewer:Watch42@" + base + "/Cam3/first.html", "http://" + base + "/Cam3/second.html" });
    ASSERT_EQ(lines.size(), 2u) << (lines.empty() ? std::string() : lines[0]);
    EXPECT_NE(lines[0].find("FIRST PAGE"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("KOVRASessionID"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("SECOND PAGE"), std::string::npos) << lines[1];

    // The flow on the installed Chromium: first without credentials, then,
    // challenged, with the cookie and the credentials.
    auto first = seen("/Cam3/first.html");
    // At least two, because the first request is answered with a 401 that also sets the cookie,
    // and the browser then asks again.
    ASSERT_GE(first.size(), 2u);
    EXPECT_FALSE(first[0].credentials);
    EXPECT_FALSE(first[0].cookie);
    EXPECT_TRUE(first[1].credentials);
    EXPECT_TRUE(first[1].cookie);
    auto second = seen("/Cam3/second.html");
    // Exactly one request: a session that is logged in and found by its cookie is authorised at
    // once, whereas another challenge would have caused a second. Whether the browser repeats the
    // credentials here is left open.
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(second[0].cookie);
}

} // namespace
} // namespace kov::web::testing
