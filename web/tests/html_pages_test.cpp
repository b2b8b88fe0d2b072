// The generated HTML pages through the real request handling (sessions,
// address admission, the dynamic names) with curl: the camera loop of the
// index, the state page's links and commands, escaping of outside text, and
// the fixed elements of the per-camera pages.
#include "foundation/camera_settings.h"
#include "foundation/server_user_settings.h"
#include "foundation/settings_store.h"
#include "tests/support/raw_http_client.h"
#include "web/html_page_builder.h"
#include "web/session_authorizer.h"
#include "web/address_answerer.h"
#include "web/tests/web_server_fixture.h"

#include <regex>

namespace kov::web::testing {
namespace {

using kov::testing::curl_get;
using kov::testing::HttpResponse;

constexpr char kSwitcher[] = "switcher:Arm42";
constexpr char kViewer[] = "viewer:Look42";

void save_user(int number, const char* name, const char* password, bool may_switch)
{
    ServerUserSettings user;
    user.SetName(name);
    user.SetPassword(password);
    user.SetEnabled(true);
    user.SetMaySwitchAlarm(may_switch);
    user.Save(number);
}

void save_camera(int number, const std::string& name, bool enabled)
{
    CameraSettings camera;
    camera.SetNumber(number);
    camera.Load();
    camera.SetName(name);
    camera.SetEnabled(enabled ? 1 : 0);
    camera.Save();
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

std::vector<std::string> camera_numbers_in(const std::string& page)
{
    std::vector<std::string> numbers;
    std::regex live(R"(<a href="Cam([0-9]+)/live\.html")");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), live); it != std::sregex_iterator(); ++it)
        numbers.push_back((*it)[1]);
    return numbers;
}

class HtmlPages : public WebServerTest {
protected:
    virtual bool folder_listing() const { return false; }
    void prepare_settings(HttpServerSettings& settings) override
    {
        settings.SetFolderListing(folder_listing() ? 1 : 0);
        save_user(0, "switcher", "Arm42", true);
        save_user(1, "viewer", "Look42", false);
    }
    void prepare_module(HttpServiceModule& module) override
    {
        module.set_answerer(&module.address_answerer());
        module.set_authorizer(&module.session_authorizer());
        module.LoadUsers();
    }
    // Each client from an address of its own: sessions are per address.
    HttpResponse get(const std::string& address, const char* user = kSwitcher, std::vector<std::string> more = {})
    {
        std::string from = "127.0.0." + std::to_string(m_next_client++);
        if (user) {
            more.push_back("-u");
            more.push_back(user);
        }
        return curl_get(from, port(), address, more);
    }
    void clear_cameras()
    {
        SettingsStore store;
        std::string name;
        platform::SystemTime written;
        while (store.EnumSettingsSubkey(kCamerasList, 0, name, written))
            ASSERT_TRUE(store.DeleteSettingsSubkey(kCamerasList, name));
    }
    // The index's camera blocks: one table of cases, each from no camera records on.
    void expect_camera_loop(bool listing)
    {
        struct Case {
            const char* what;
            std::function<void()> prepare;
            std::vector<std::string> numbers;
        };
        const Case cases[] = {
            { "no camera record", [] {}, {} },
            { "only disabled cameras", [] { save_camera(0, "Hall", false); save_camera(5, "Yard", false); }, {} },
            { "sub-keys 000 and 002", [] { save_camera(0, "Hall", true); save_camera(2, "Yard", true); }, { "0", "2" } },
            { "a junk sub-key", [] {
                  save_camera(3, "Shed", true);
                  uint8_t bytes[4] = {};
                  SettingsStore().WriteRaw(std::string(kCamerasList) + "\\junk", kCameraGeneralValueName, bytes);
                  SettingsStore().WriteRaw(std::string(kCamerasList) + "\\040", kCameraGeneralValueName, bytes);
              },
                { "3" } },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            c.prepare();
            HttpResponse index = get("/index.html");
            ASSERT_EQ(index.status, 200) << index.status_line;
            EXPECT_EQ(camera_numbers_in(index.body), c.numbers);
            EXPECT_EQ(count_of(index.body, "rowspan=\"7\""), 2 * c.numbers.size());
            for (const auto& n : c.numbers) {
                SCOPED_TRACE("camera " + n);
                const std::string cam = "Cam" + n;
                for (const std::string& part : { "<a href=\"" + cam + "/alarm.html\" target=\"_blank\"><img src=\"/" + cam + "/live.gif\"",
                         "<a href=\"" + cam + "/alarm.html\">", "/" + cam + "/livepopupmovie.html'", "/" + cam + "/livepopup.html'",
                         "<a href=\"" + cam + "/live2.html\">", "<a href=\"" + cam + "/large.html\">" })
                    EXPECT_EQ(count_of(index.body, part), 1u) << part;
                EXPECT_EQ(count_of(index.body, "<a href=\"" + cam + "/JPG/\">"), listing ? 1u : 0u);
            }
            EXPECT_EQ(count_of(index.body, "Directory browsing"), listing ? c.numbers.size() : 0u);
            // Every camera table has seven rows.
            EXPECT_EQ(count_of(index.body, "<tr>"), 7 * c.numbers.size() + 1 + 3);
            clear_cameras();
        }
    }
    int m_next_client { 2 };
};

class HtmlPagesWithListing : public HtmlPages {
protected:
    bool folder_listing() const override { return true; }
};

TEST_F(HtmlPages, TheIndexListsTheEnabledCamerasOfTheNumberedSubKeysWithoutFolderLinks)
{
    HttpResponse index = get("/index.html");
    ASSERT_EQ(index.status, 200);
    EXPECT_NE(index.header("content-type").find("text/html"), std::string::npos);
    for (const char* part : { "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\r\n",
             "charset=iso-8859-1", "<meta http-equiv=\"refresh\" content=\"60\">", "<title>KOVRA Alarm</title>",
             "Version 2.64.0.0", "<b><font face=\"Arial\">Alarm state : off</font></b>", "<a href=\"History.html\">",
             "<a href=\"state.html\">", "<a href=\"index.chtml\">", "Updated automaticly every 60 seconds",
             "value=\"Reload\"" })
        EXPECT_NE(index.body.find(part), std::string::npos) << part;
    expect_camera_loop(false);
}

TEST_F(HtmlPagesWithListing, TheIndexLinksEachCamerasPictureFolderWhenListingIsOn)
{
    expect_camera_loop(true);
}

TEST_F(HtmlPages, ThePopupLinksNameTheServerAndTheCameraWithBlanksAsUnderscores)
{
    save_camera(4, "Back door  left", true);
    HttpResponse index = get("/index.html", kSwitcher, { "-H", "Host: alarm.example:8080" });
    ASSERT_EQ(index.status, 200);
    const std::string address = "http://alarm.example:" + std::to_string(port()) + "/Cam4/";
    EXPECT_NE(index.body.find("window.open('" + address + "livepopupmovie.html','Back_door__left','height=288,width=352,"
                              "location=0,resizable=0,menubar=0,toolbar=0,status=0')"),
        std::string::npos)
        << index.body;
    EXPECT_NE(index.body.find("window.open('" + address + "livepopup.html','Back_door__left'"), std::string::npos);
}

TEST_F(HtmlPages, OutsideTextIsEscapedInEveryPage)
{
    const std::string hostile = "<script>alert(1)</script>\"' onmouseover=alert(2) x='&";
    save_camera(1, hostile, true);
    SettingsStore().SetVersion("<b>9</b>");
    for (const char* address : { "/index.html", "/state.html", "/Cam1/live.html", "/Cam1/live2.html", "/Cam1/large.html",
             "/Cam1/livepopup.html", "/Cam1/livepopupmovie.html" }) {
        SCOPED_TRACE(address);
        HttpResponse page = get(address, kSwitcher, { "-H", "Host: \"><script>alert(3)</script>" });
        ASSERT_EQ(page.status, 200);
        EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);
        EXPECT_EQ(page.body.find("<b>9"), std::string::npos);
        EXPECT_EQ(page.body.find("alert(3)"), std::string::npos);
    }
    HttpResponse index = get("/index.html");
    EXPECT_NE(index.body.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39; onmouseover=alert(2) x=&#39;&amp;"),
        std::string::npos);
    EXPECT_NE(index.body.find("Version &lt;b&gt;9&lt;/b&gt;"), std::string::npos);
    // The window name is a script string: nothing but letters, digits and a few signs stays as it is.
    EXPECT_NE(index.body.find("'\\x3Cscript\\x3Ealert\\x281\\x29\\x3C/script\\x3E\\x22\\x27_onmouseover\\x3Dalert\\x282\\x29_"
                              "x\\x3D\\x27\\x26'"),
        std::string::npos)
        << index.body;
    HttpResponse popup = get("/Cam1/livepopup.html");
    EXPECT_NE(popup.body.find("<title>&lt;script&gt;alert(1)"), std::string::npos);
}

TEST_F(HtmlPages, TheStatePageShowsTheLinksOfTheSessionsRightForTheState)
{
    struct Case {
        const char* user;
        AlarmState state;
        std::vector<std::string> links;
        const char* word;
    };
    const std::vector<std::string> always = { "state.html", "index.html" };
    const Case cases[] = {
        { kViewer, AlarmState::Off, always, "off" },
        { kViewer, AlarmState::Alarm, always, "alarming" },
        { kSwitcher, AlarmState::Off, { "state.html?state=on", "state.html?state=alarm", "state.html", "index.html" }, "off" },
        { kSwitcher, AlarmState::Idle, { "state.html?state=on", "state.html?state=alarm", "state.html", "index.html" }, "off" },
        { kSwitcher, AlarmState::Check, { "state.html?state=off", "state.html?state=alarm", "state.html", "index.html" }, "checking" },
        { kSwitcher, AlarmState::False, { "state.html?state=off", "state.html?state=alarm", "state.html", "index.html" }, "false" },
        { kSwitcher, AlarmState::On, { "state.html?state=off", "state.html?state=alarm", "state.html", "index.html" }, "on" },
        { kSwitcher, AlarmState::Alarm, { "state.html?state=off", "state.html?state=alarm", "state.html", "index.html" }, "alarming" },
    };
    std::regex link(R"re(<a href="([^"]*)">)re");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " in " + std::to_string(static_cast<int>(c.state)));
        SettingsStore().SetAlarmState(c.state);
        HttpResponse page = get("/state.html", c.user);
        ASSERT_EQ(page.status, 200);
        std::vector<std::string> links;
        for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), link); it != std::sregex_iterator(); ++it)
            links.push_back((*it)[1]);
        EXPECT_EQ(links, c.links);
        EXPECT_NE(page.body.find(std::string("Alarm state : ") + c.word + "</font>"), std::string::npos);
        EXPECT_NE(page.body.find("<title></title>"), std::string::npos);
    }
}

TEST_F(HtmlPages, AStateCommandIsCarriedOutOnlyForAGetOfAUserWithTheRightThatNoOtherSiteMade)
{
    struct Case {
        const char* what;
        const char* user;
        std::vector<std::string> curl;
        AlarmState after;
    };
    const Case cases[] = {
        { "plain GET with the right", kSwitcher, {}, AlarmState::Check },
        { "without the right", kViewer, {}, AlarmState::Idle },
        { "HEAD", kSwitcher, { "-I" }, AlarmState::Idle },
        { "from the server's own page", kSwitcher, { "-H", "Sec-Fetch-Site: same-origin" }, AlarmState::Check },
        { "typed into the address bar", kSwitcher, { "-H", "Sec-Fetch-Site: none" }, AlarmState::Check },
        { "from another port of the host", kSwitcher, { "-H", "Sec-Fetch-Site: same-site" }, AlarmState::Idle },
        { "from another site", kSwitcher, { "-H", "Sec-Fetch-Site: cross-site" }, AlarmState::Idle },
        { "an old browser on another site", kSwitcher, { "-H", "Referer: http://evil.example/" }, AlarmState::Idle },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsStore().SetAlarmState(AlarmState::Idle);
        HttpResponse page = get("/state.html?state=on", c.user, c.curl);
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(SettingsStore().GetAlarmState(), c.after);
        if (c.curl.empty() || c.curl[0] != "-I") {
            EXPECT_NE(page.body.find(std::string("Alarm state : ") + (c.after == AlarmState::Check ? "checking" : "off")),
                std::string::npos);
        }
    }
    // A Referer naming this server as the client addressed it lets the command through.
    SettingsStore().SetAlarmState(AlarmState::On);
    std::string own = "http://127.0.0.1:" + std::to_string(port()) + "/state.html";
    EXPECT_EQ(get("/state.html?state=off", kSwitcher, { "-H", "Referer: " + own }).status, 200);
    EXPECT_EQ(SettingsStore().GetAlarmState(), AlarmState::Idle);
}

TEST_F(HtmlPages, ThePerCameraPagesCarryTheirFixedElementsAlsoForACameraWithoutRecord)
{
    save_camera(3, "Garage", true);
    struct Case {
        const char* address;
        const char* title;
        std::vector<std::string> parts;
    };
    const std::string server = "http://cam.example:" + std::to_string(port());
    const Case cases[] = {
        { "/Cam3/live.html", "", { "onload=\"pics()\"", "id=\"videoimage\" src=\"../black.jpg\"", "id=\"videolink\" href=\"../black.jpg\"",
              "src=\"../jpg.gif\"", "id=\"picturename\"", "onclick=\"stop()\"", "onclick=\"direction(true)\"",
              "<a href=\"../index.html\">", "src=\"../kovrasmall.jpg\" alt=\"logo\" width=\"171\" height=\"43\"" } },
        { "/Cam3/live2.html", "", { "<meta http-equiv=\"refresh\" content=\"60\">",
              "<a href=\"large.html\"><img src=\"live.jpg\" width=\"144\" height=\"108\" alt=\"live\" border=\"0\"></a>",
              "Updated automaticly every 60 seconds", "<a href=\"../index.html\">" } },
        { "/Cam3/large.html", "", { "<meta http-equiv=\"refresh\" content=\"60\">",
              "<img src=\"live.jpg\" alt=\"live\" border=\"0\">", "<a href=\"../index.html\">" } },
        { "/Cam3/livepopup.html", "Garage", { "A:hover {color: #a0a0a0}", "onload=\"pics()\"",
              "id=\"videoimage\" src=\"live.jpg\" width=\"352\" height=\"288\"" } },
        { "/Cam3/livepopupmovie.html", "Garage", { "CLASSID=\"CLSID:C79D3167-6133-4e7c-821C-5C114611022D\"",
              "CODEBASE=\"" + server + "/CameraControl.cab#VERSION=3,2,2,0\"",
              "<PARAM NAME=\"URL\" VALUE=\"" + server + "/Cam3/video.cgi\">" } },
        { "/Cam7/livepopup.html", "", { "id=\"videoimage\" src=\"live.jpg\"" } },
        { "/Cam7/livepopupmovie.html", "", { "<PARAM NAME=\"URL\" VALUE=\"" + server + "/Cam7/video.cgi\">" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        HttpResponse page = get(c.address, kViewer, { "-H", "Host: cam.example" });
        ASSERT_EQ(page.status, 200);
        EXPECT_EQ(page.header("cache-control"), "no-cache");
        EXPECT_NE(page.body.find(std::string("<title>") + c.title + "</title>"), std::string::npos);
        for (const auto& part : c.parts)
            EXPECT_NE(page.body.find(part), std::string::npos) << part << "\n" << page.body;
        EXPECT_TRUE(page.body.ends_with("</center>\r\n</body>\r\n</html>\r\n"));
    }
}

TEST_F(HtmlPages, TheFilesThePagesNameAreInTheInstalledWebRoot)
{
    machine().install_data_files();
    struct Case {
        const char* address;
        const char* type;
    };
    for (const Case& c : { Case { "/kovrasmall.jpg", "image/jpeg" }, Case { "/behuizing1.jpg", "image/jpeg" },
             Case { "/kovrasmall.gif", "image/gif" }, Case { "/black.jpg", "image/jpeg" }, Case { "/jpg.gif", "image/gif" },
             Case { "/jpgnot.gif", "image/gif" }, Case { "/CameraControl.cab", "" } }) {
        SCOPED_TRACE(c.address);
        HttpResponse file = get(c.address, kViewer);
        EXPECT_EQ(file.status, 200);
        EXPECT_EQ(file.header("content-type").substr(0, std::string(c.type).size()), c.type);
        if (*c.type) {
            EXPECT_GT(file.body.size(), 100u);
        }
    }
}

TEST_F(HtmlPages, EveryPageNeedsALoggedInClient)
{
    for (const char* address : { "/index.html", "/state.html", "/state.html?state=alarm", "/Cam0/live.html",
             "/Cam0/live2.html", "/Cam0/large.html", "/Cam0/livepopup.html", "/Cam0/livepopupmovie.html" }) {
        SCOPED_TRACE(address);
        EXPECT_EQ(get(address, nullptr).status, 401);
        EXPECT_EQ(get(address, "switcher:wrong").status, 401);
    }
    EXPECT_EQ(SettingsStore().GetAlarmState(), AlarmState::Idle);
}

} // namespace
} // namespace kov::web::testing
