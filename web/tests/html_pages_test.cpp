// The generated HTML pages through the real request handling (sessions,
// address admission, the dynamic names) with curl: the camera loop of the
// index, the state page's links and commands, escaping of outside text, and
// the fixed elements of the per-camera pages, and the picture player's range,
// links and fall-back.
#include "foundation/camera_settings.h"
#include "foundation/markup_escape.h"
#include "foundation/server_user_settings.h"
#include "foundation/settings_store.h"
#include "tests/support/raw_http_client.h"
#include "web/html_page_builder.h"
#include "web/session_authorizer.h"
#include "web/address_answerer.h"
#include "web/history_navigator.h"
#include "web/tests/picture_history.h"
#include "web/tests/web_server_fixture.h"

#include <regex>

namespace kov::web::testing {
namespace {

using kov::testing::curl_get;
using kov::testing::HttpResponse;

// Logins as curl takes them, name and password joined by a colon. They must match the two users
// that HtmlPages::prepare_settings() saves.
constexpr char kSwitcher[] = "switcher:Arm42";
constexpr char kViewer[] = "viewer:Look42";

// The users of these tests are both enabled and differ in the right to switch the alarm, so a
// different answer to them comes down to that right.
void save_user(int number, const char* name, const char* password, bool may_switch)
{
    ServerUserSettings user;
    user.SetName(name);
    user.SetPassword(password);
    user.SetEnabled(true);
    user.SetMaySwitchAlarm(may_switch);
    user.Save(number);
}

// A disabled camera still gets a record, which is how the tests tell "switched off" from "not
// there".
void save_camera(int number, const std::string& name, bool enabled)
{
    CameraSettings camera;
    camera.SetNumber(number);
    camera.Load();
    camera.SetName(name);
    camera.SetEnabled(enabled ? 1 : 0);
    camera.Save();
}

// Counts overlapping finds as well, since the search goes on one character after the last find:
// "aa" is found twice in "aaa".
size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Takes the link to live.html as the mark of a camera block. The numbers come back as text in page
// order, so a comparison also catches a wrong order, a repeated camera or leading zeros.
std::vector<std::string> camera_numbers_in(const std::string& page)
{
    std::vector<std::string> numbers;
    std::regex live(R"(<a href="Cam([0-9]+)/live\.html")");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), live); it != std::sregex_iterator(); ++it)
        numbers.push_back((*it)[1]);
    return numbers;
}

// Fixture for pages fetched with curl. It saves one user who may switch the alarm and one who may
// only look, and leaves the listing of picture folders to folder_listing(), so that a derived
// fixture can run the same checks on a server set up the other way.
class HtmlPages : public WebServerTest {
protected:
    virtual bool folder_listing() const { return false; }
    void prepare_settings(HttpServerSettings& settings) override
    {
        settings.SetFolderListing(folder_listing() ? 1 : 0);
        save_user(0, "switcher", "Arm42", true);
        save_user(1, "viewer", "Look42", false);
    }
    void prepare_module(HttpServiceModule& module) override { answer_with_sessions(module); }
    // Asks as the user with the switching right unless told otherwise; nullptr asks without a
    // login. The last argument holds further curl options, such as a header to send.
    HttpResponse get(const std::string& address, const char* user = kSwitcher, std::vector<std::string> more = {})
    {
        return get_from_new_client(address, user, std::move(more));
    }
    void clear_cameras()
    {
        SettingsStore store;
        std::string name;
        platform::SystemTime written;
        // Index 0 is right each time round, because the remaining sub-keys move up after a
        // deletion. If a deletion fails, the ASSERT leaves the method, which also keeps the loop
        // from running for ever.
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
        // The lambdas run one by one in the loop below, just before the request, not when the
        // table is built. The expected numbers are text without leading zeros: sub-key 002 has to
        // appear as Cam2.
        const Case cases[] = {
            { "no camera record", [] {}, {} },
            { "only disabled cameras", [] { save_camera(0, "Hall", false); save_camera(5, "Yard", false); }, {} },
            { "sub-keys 000 and 002", [] { save_camera(0, "Hall", true); save_camera(2, "Yard", true); }, { "0", "2" } },
            { "a junk sub-key", [] {
                  // Camera 3 is the counter-check: it must still be listed beside the two odd
                  // sub-keys. One of those has a name that is no number, the other a numeric name,
                  // and both hold just four zero bytes as their record.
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
            // Each camera block has two cells that span its seven rows, so two cameras give 4.
            EXPECT_EQ(count_of(index.body, "rowspan=\"7\""), 2 * c.numbers.size());
            for (const auto& n : c.numbers) {
                SCOPED_TRACE("camera " + n);
                const std::string cam = "Cam" + n;
                // An exact count of 1 catches a doubled link as well as a missing one. The closing
                // characters matter: the quote after livepopup.html and the bracket after
                // alarm.html keep these parts from also matching a neighbouring link with more
                // text behind it.
                for (const std::string& part : { "<a href=\"" + cam + "/alarm.html\" target=\"_blank\"><img src=\"/" + cam + "/live.gif\"",
                         "<a href=\"" + cam + "/alarm.html\">", "/" + cam + "/livepopupmovie.html'", "/" + cam + "/livepopup.html'",
                         "<a href=\"" + cam + "/live2.html\">", "<a href=\"" + cam + "/large.html\">" })
                    EXPECT_EQ(count_of(index.body, part), 1u) << part;
                // The folder link must disappear when listing is off, not just lead nowhere.
                EXPECT_EQ(count_of(index.body, "<a href=\"" + cam + "/JPG/\">"), listing ? 1u : 0u);
            }
            EXPECT_EQ(count_of(index.body, "Directory browsing"), listing ? c.numbers.size() : 0u);
            // Every camera table has seven rows.
            EXPECT_EQ(count_of(index.body, "<tr>"), 7 * c.numbers.size() + 1 + 3);
            // The next case counts on an empty camera list. A failed status check above leaves the
            // whole method, so no later case runs on leftover records.
            clear_cameras();
        }
    }
};

// Listing is set while the server's settings are prepared, so the tests that need it on get a
// fixture of their own.
class HtmlPagesWithListing : public HtmlPages {
protected:
    bool folder_listing() const override { return true; }
};

TEST_F(HtmlPages, TheIndexListsTheEnabledCamerasOfTheNumberedSubKeysWithoutFolderLinks)
{
    HttpResponse index = get("/index.html");
    ASSERT_EQ(index.status, 200);
    EXPECT_NE(index.header("content-type").find("text/html"), std::string::npos);
    // The state reads "off" although no test step has set one, and the line ends of the page are
    // carriage return and line feed, as the first part shows.
    for (const char* part : { "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\r\n",
             "charset=iso-8859-1", "<meta http-equiv=\"refresh\" content=\"60\">", "<title>KOVRA Alarm</title>",
             "Version 2.64.0.0", "<b><font face=\"Arial\">Alarm state : off</font></b>", "<a href=\"History.html\">",
             "<a href=\"state.html\">", "<a href=\"index.chtml\">", "Updated automaticly every 60 seconds",
             "value=\"Reload\"" })
        EXPECT_NE(index.body.find(part), std::string::npos) << part;
    // No camera has been saved in this test so far, which the first case of the loop relies on.
    expect_camera_loop(false);
}

TEST_F(HtmlPagesWithListing, TheIndexLinksEachCamerasPictureFolderWhenListingIsOn)
{
    expect_camera_loop(true);
}

TEST_F(HtmlPages, ThePopupLinksNameTheServerAndTheCameraWithBlanksAsUnderscores)
{
    // The two blanks in a row are deliberate: they must become two underscores, not one.
    save_camera(4, "Back door  left", true);
    HttpResponse index = get("/index.html", kSwitcher, { "-H", "Host: alarm.example:8080" });
    ASSERT_EQ(index.status, 200);
    // The client claims port 8080, but the links must carry the port the server really listens on.
    // Only the host name is taken from the Host header.
    const std::string address = "http://alarm.example:" + std::to_string(port()) + "/Cam4/";
    EXPECT_NE(index.body.find("window.open('" + address + "livepopupmovie.html','Back_door__left','height=288,width=352,"
                              "location=0,resizable=0,menubar=0,toolbar=0,status=0')"),
        std::string::npos)
        << index.body;
    EXPECT_NE(index.body.find("window.open('" + address + "livepopup.html','Back_door__left'"), std::string::npos);
}

TEST_F(HtmlPages, OutsideTextIsEscapedInEveryPage)
{
    // One name with all that can break out of text or an attribute: a tag, both kinds of quote, an
    // event handler and an ampersand.
    const std::string hostile = "<script>alert(1)</script>\"' onmouseover=alert(2) x='&";
    save_camera(1, hostile, true);
    SettingsStore().SetVersion("<b>9</b>");
    for (const char* address : { "/index.html", "/state.html", "/Cam1/live.html", "/Cam1/live2.html", "/Cam1/large.html",
             "/Cam1/livepopup.html", "/Cam1/livepopupmovie.html" }) {
        SCOPED_TRACE(address);
        // The Host header is outside text too, because the pages build links from it.
        HttpResponse page = get(address, kSwitcher, { "-H", "Host: \"><script>alert(3)</script>" });
        ASSERT_EQ(page.status, 200);
        // Looks for the script tag together with the alert, since the pages have scripts of their
        // own that are allowed.
        EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);
        EXPECT_EQ(page.body.find("<b>9"), std::string::npos);
        // Stricter than for the camera's name: the text from the Host header must not turn up at
        // all, not even escaped.
        EXPECT_EQ(page.body.find("alert(3)"), std::string::npos);
    }
    // Asked again with curl's ordinary Host header. The camera's name stands on the index in two
    // places with different rules: as page text it needs entities, as window name inside a script
    // string it needs \x escapes, with blanks turned into underscores.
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
    // The links for a user without the right, whatever the state: reload the page and go back to
    // the index.
    const std::vector<std::string> always = { "state.html", "index.html" };
    // Off and Idle look the same to the user: both read "off" and offer to switch on. The other
    // four states offer to switch off instead. Alarm can be asked for in all six.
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
    // Matches just the links whose tag holds nothing but the address, and captures that address.
    std::regex link(R"re(<a href="([^"]*)">)re");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " in " + std::to_string(static_cast<int>(c.state)));
        SettingsStore().SetAlarmState(c.state);
        HttpResponse page = get("/state.html", c.user);
        ASSERT_EQ(page.status, 200);
        std::vector<std::string> links;
        for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), link); it != std::sregex_iterator(); ++it)
            links.push_back((*it)[1]);
        // Compares the order too, so the command links have to stand before the plain ones.
        EXPECT_EQ(links, c.links);
        // The closing tag after the word makes sure that the whole word is compared and not just
        // its beginning.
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
    // The same command, state=on, is sent in every row. Check afterwards means it was carried out,
    // Idle that it was ignored. The Sec-Fetch-Site header is what a browser adds to say where a
    // request came from; a client that sends neither it nor a Referer, like plain curl, is let
    // through.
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
        // Set afresh for each row, because a row that succeeds leaves the state at Check.
        SettingsStore().SetAlarmState(AlarmState::Idle);
        HttpResponse page = get("/state.html?state=on", c.user, c.curl);
        // An ignored command is no error: the page is still served, showing the state as it is.
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(SettingsStore().GetAlarmState(), c.after);
        // The answer to a HEAD request has no body, so there is no text to look at. Idle is shown
        // as "off".
        if (c.curl.empty() || c.curl[0] != "-I") {
            EXPECT_NE(page.body.find(std::string("Alarm state : ") + (c.after == AlarmState::Check ? "checking" : "off")),
                std::string::npos);
        }
    }
    // A Referer naming this server as the client addressed it lets the command through.
    SettingsStore().SetAlarmState(AlarmState::On);
    // Address and port must be the very ones curl uses for the request, since the Referer is
    // compared with them.
    std::string own = "http://127.0.0.1:" + std::to_string(port()) + "/state.html";
    EXPECT_EQ(get("/state.html?state=off", kSwitcher, { "-H", "Referer: " + own }).status, 200);
    // Switching off through the page leads to Idle, not to Off.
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
    // The Host header sent below names no port, yet the pages must add the server's own to the
    // addresses they build.
    const std::string server = "http://cam.example:" + std::to_string(port());
    // Camera 3 has a record and camera 7 has none. Without a record the page is still built, with
    // an empty title and addresses that carry the number asked for. The other pages of camera 3
    // have an empty title as well; only the two popups show the name.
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
        // Fetched as the user without the switching right, since looking at cameras must not
        // depend on it.
        HttpResponse page = get(c.address, kViewer, { "-H", "Host: cam.example" });
        ASSERT_EQ(page.status, 200);
        EXPECT_EQ(page.header("cache-control"), "no-cache");
        EXPECT_NE(page.body.find(std::string("<title>") + c.title + "</title>"), std::string::npos);
        for (const auto& part : c.parts)
            EXPECT_NE(page.body.find(part), std::string::npos) << part << "\n" << page.body;
        // The fixed end shows that the page was sent completely.
        EXPECT_TRUE(page.body.ends_with("</center>\r\n</body>\r\n</html>\r\n"));
    }
}

TEST_F(HtmlPages, TheFilesThePagesNameAreInTheInstalledWebRoot)
{
    // Puts the files into the web root; the requests below find nothing without it.
    machine().install_data_files();
    struct Case {
        const char* address;
        const char* type;
    };
    // An empty type means that the type is not checked: the comparison below then takes zero
    // characters of the header and matches whatever it holds. The size check is skipped for it as
    // well.
    for (const Case& c : { Case { "/kovrasmall.jpg", "image/jpeg" }, Case { "/behuizing1.jpg", "image/jpeg" },
             Case { "/kovrasmall.gif", "image/gif" }, Case { "/black.jpg", "image/jpeg" }, Case { "/jpg.gif", "image/gif" },
             Case { "/jpgnot.gif", "image/gif" }, Case { "/CameraControl.cab", "" } }) {
        SCOPED_TRACE(c.address);
        HttpResponse file = get(c.address, kViewer);
        EXPECT_EQ(file.status, 200);
        // Compares only the beginning, so that parameters after the type do no harm.
        EXPECT_EQ(file.header("content-type").substr(0, std::string(c.type).size()), c.type);
        if (*c.type) {
            EXPECT_GT(file.body.size(), 100u);
        }
    }
}

TEST_F(HtmlPages, EveryPageNeedsALoggedInClient)
{
    // One of the addresses carries a command, so that the state check at the end has something to
    // prove.
    for (const char* address : { "/index.html", "/state.html", "/state.html?state=alarm", "/Cam0/live.html",
             "/Cam0/live2.html", "/Cam0/large.html", "/Cam0/livepopup.html", "/Cam0/livepopupmovie.html" }) {
        SCOPED_TRACE(address);
        // Tried both without a login and with a wrong password for a user who exists.
        EXPECT_EQ(get(address, nullptr).status, 401);
        EXPECT_EQ(get(address, "switcher:wrong").status, 401);
    }
    EXPECT_EQ(SettingsStore().GetAlarmState(), AlarmState::Idle);
}

// The first group of `pattern` in `page`; "(none)" when it does not match.
std::string first_match(const std::string& page, const std::string& pattern)
{
    // The match refers into the page's text, which outlives it here; the return copies the group
    // into a string of its own. A pattern needs at least one group to give a useful result.
    std::smatch found;
    if (!std::regex_search(page, found, std::regex(pattern)))
        return "(none)";
    return found[1];
}

// The time form that the player's links and queries use. Seconds count from the base time of
// PictureHistory, and negative ones lie before it.
std::string stamp(int seconds)
{
    return HistoryNavigator::FormatStamp(PictureHistory::at(seconds));
}

TEST_F(HtmlPages, ThePlayersRangeFollowsTheMessagesAndTheUnbrokenRunOfPictures)
{
    PictureHistory history(machine().install_root(), 0);
    // An empty time for a picture number that is left out.
    const std::optional<int> gap;
    struct Case {
        const char* what;
        std::vector<int> messages;             // seconds; each message's text names its time
        std::vector<std::optional<int>> pictures; // seconds of 00000000.jpg on; a gap is a missing number
        std::string query;
        bool player;
        std::string beginpic, savelast; // the script's start values
        std::string caption;
        std::string previous, next, all; // the links; "(none)" for plain text
        std::string interval, width;
    };
    // Two rows worked out. Pictures at -3, -2, -1 with an open alarm at 0: none belongs to it, so
    // the begin is 3, one past the last stored picture 2, and the player waits. Pictures at -1, 1,
    // 2, 700 with an alarm from 0 to 600: numbers 1 and 2 lie inside, so the range is 1 to 2. A
    // link to the newest message has no end, because no later message closes it.
    const Case cases[] = {
        { "no message and no query: all pictures", {}, { 1, 2, 3 }, "", true, "0", "2", "All pictures", "(none)",
            "(none)", "alarm.html?fs=1&si=1", "200", "352" },
        { "no query: the latest alarm, whose pictures all lie before it, waits", { 0 }, { -3, -2, -1 }, "", true, "3",
            "2", "message at 0", "(none)", "(none)", "alarm.html?fs=1&si=1", "200", "352" },
        { "a gap ends the run", {}, { 1, 2, 3, gap, 5, 6 }, "", true, "0", "2", "All pictures", "(none)", "(none)",
            "alarm.html?fs=1&si=1", "200", "352" },
        { "a closed alarm without pictures", { 0, 600 }, { -3, -2, -1 }, "b=" + stamp(0) + "&e=" + stamp(600), false,
            "(none)", "(none)", "message at 0", "(none)", "alarm.html?b=" + stamp(600) + "&fs=1&si=1",
            "alarm.html?fs=1&si=1", "(none)", "352" },
        { "an alarm between two others, fast and large", { -600, 0, 600, 1200 }, { -1, 1, 2, 700 },
            "b=" + stamp(0) + "&e=" + stamp(600) + "&fs=3&si=2", true, "1", "2", "message at 0",
            "alarm.html?b=" + stamp(-600) + "&e=" + stamp(0) + "&fs=3&si=2",
            "alarm.html?b=" + stamp(600) + "&e=" + stamp(1200) + "&fs=3&si=2", "alarm.html?fs=3&si=2", "66", "640" },
        { "its previous alarm ends where it began", { -600, 0, 600, 1200 }, { -1, 1, 2, 700 },
            "b=" + stamp(-600) + "&e=" + stamp(0) + "&fs=3&si=2", true, "0", "0", "message at -600", "(none)",
            "alarm.html?b=" + stamp(0) + "&e=" + stamp(600) + "&fs=3&si=2", "alarm.html?fs=3&si=2", "66", "640" },
        { "speed code 4 and the small size", {}, { 1 }, "fs=4&si=0", true, "0", "0", "All pictures", "(none)", "(none)",
            "alarm.html?fs=4&si=0", "50", "144" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one camera folder, so old messages and pictures have to go before the
        // next row is stored.
        history.clear();
        for (int message : c.messages)
            history.add_message(message, "message at " + std::to_string(message));
        // The position in the list is the picture's number. With 1, 2, 3, gap, 5, 6 the numbers 0,
        // 1, 2, 4 and 5 are stored, and the run from 0 ends at 2.
        for (size_t number = 0; number < c.pictures.size(); ++number)
            if (c.pictures[number])
                history.add_picture(int(number), *c.pictures[number]);

        HttpResponse page = get("/Cam0/alarm.html" + (c.query.empty() ? "" : "?" + c.query));
        ASSERT_EQ(page.status, 200) << page.status_line;
        const std::string& body = page.body;
        // These four marks go together: a page with the player has its start call, speed buttons
        // and number fields, and a page without it has the "No pictures found" text instead.
        EXPECT_EQ(body.find("onload=\"pics()\"") != std::string::npos, c.player);
        EXPECT_EQ(body.find("No pictures found") == std::string::npos, c.player);
        EXPECT_EQ(body.find("name=\"radio1\"") != std::string::npos, c.player);
        EXPECT_EQ(body.find("id=\"beginset\"") != std::string::npos, c.player);
        // On a page without the player the script variables are missing, which first_match reports
        // as "(none)", the value those rows expect.
        EXPECT_EQ(first_match(body, R"re(var beginpic = (\d+);)re"), c.beginpic);
        EXPECT_EQ(first_match(body, R"re(var savelast = (\d+);)re"), c.savelast);
        EXPECT_EQ(first_match(body, R"re(var mspeed = (\d+);)re"), c.interval);
        EXPECT_EQ(first_match(body, R"re(id="caption"><font face="Arial" size="2">([^<]*)</font>)re"), c.caption);
        EXPECT_EQ(first_match(body, R"re(id="previousanchor" href="([^"]*)")re"), c.previous);
        EXPECT_EQ(first_match(body, R"re(id="nextanchor" href="([^"]*)")re"), c.next);
        EXPECT_EQ(first_match(body, R"re(id="allanchor" href="([^"]*)")re"), c.all);
        EXPECT_EQ(first_match(body, R"re(id="videoimage" src="../black.jpg" width="(\d+)")re"), c.width);
        // Without a neighbouring alarm the words remain as plain text; with one the anchor's id
        // must be there.
        EXPECT_NE(body.find(c.previous == "(none)" ? "Previous alarm" : "previousanchor"), std::string::npos);
        EXPECT_NE(body.find(c.next == "(none)" ? "Next alarm" : "nextanchor"), std::string::npos);
        if (c.player) {
            // The radio buttons start at the page's own speed and size.
            std::string rate = c.interval == "50" ? "20" : c.interval == "66" ? "15" : "5";
            // The interval is 1000 ms divided by the rate, cut to a whole number: 20 a second
            // gives 50, 15 gives 66 and 5 gives 200.
            EXPECT_NE(body.find("onclick=\"speed(" + rate + ")\" checked"), std::string::npos);
            // The width stands for the chosen size: 144 is Small, 352 Medium and 640 Large.
            std::string size = c.width == "144" ? "Small" : c.width == "640" ? "Large" : "Medium";
            EXPECT_NE(body.find("onclick=\"" + size + "()\" checked"), std::string::npos);
        }
    }
}

TEST_F(HtmlPages, AnInvalidPlayerQueryGetsTheCameraFoldersStoredAlarmPage)
{
    PictureHistory history(machine().install_root(), 0);
    history.add_message(0, "message at 0");
    history.add_picture(0, 1);
    // The file is stored with a capital A while the requests say alarm.html, so it has to be found
    // without regard to case.
    const std::string stored = module().WebRoot() + "/Cam0/Alarm.html";
    struct Case {
        const char* what;
        std::string query;
        bool stored_page;
        int status;
    };
    // The only message is at second 0, so a begin at second 1 names none. The speed code 5 is one
    // above the highest that the range test uses. The rows without a stored page show that the
    // answer is then 404 and not a player with guessed values.
    const Case cases[] = {
        { "a begin that names no message", "b=" + stamp(1), true, 200 },
        { "a begin that names no message, no stored page", "b=" + stamp(1), false, 404 },
        { "a speed code out of range", "fs=5", true, 200 },
        { "an end that is no time", "e=2024050110000000x", false, 404 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes away the page of the row before; removing a file that is not there is no error.
        std::filesystem::remove(stored);
        if (c.stored_page)
            std::ofstream(stored) << "<html><body>the stored alarm page</body></html>";
        HttpResponse page = get("/Cam0/alarm.html?" + c.query);
        EXPECT_EQ(page.status, c.status) << page.status_line;
        EXPECT_EQ(page.body.find("the stored alarm page") != std::string::npos, c.stored_page);
        // An invalid query must not bring up the player in either case.
        EXPECT_EQ(page.body.find("pics()"), std::string::npos);
    }
    // A valid query still gets the player, stored page or not.
    HttpResponse page = get("/Cam0/alarm.html?b=" + stamp(0));
    // The stored page is gone after the last row, so this answer can only be the generated one.
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("onload=\"pics()\""), std::string::npos);
}

TEST_F(HtmlPages, ThePlayersCaptionShowsTheMessageAsText)
{
    PictureHistory history(machine().install_root(), 0);
    // A tag with a handler, an ampersand and both kinds of quote, as a message text might hold.
    const std::string text = "<b onmouseover=\"go()\">Door & 'gate'</b>";
    history.add_message(0, text);
    HttpResponse page = get("/Cam0/alarm.html?b=" + stamp(0));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find(text), std::string::npos);
    // The pattern's group stops at the first less-than sign, so an unescaped tag in the caption
    // would give "(none)" or a cut text instead of the whole escaped message.
    EXPECT_EQ(first_match(page.body, R"re(id="caption"><font face="Arial" size="2">([^<]*)</font>)re"), html_escaped(text));
}

} // namespace
} // namespace kov::web::testing
