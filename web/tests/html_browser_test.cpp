// The HTML pages in headless Chromium against the real request handling:
// the state page's links switch the real global state, another site's page
// in the same logged-in browser switches nothing, and outside text shows as
// text, never as markup or script; the picture player plays what is stored,
// polls for what comes, and its buttons and typed numbers act as they should.
#include "foundation/camera_settings.h"
#include "foundation/object_names.h"
#include "foundation/server_user_settings.h"
#include "foundation/settings_store.h"
#include "platform/named_event.h"
#include "tests/support/peer_process.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/wait_and_read.h"
#include "web/address_answerer.h"
#include "web/history_navigator.h"
#include "web/session_authorizer.h"
#include "web/tests/picture_history.h"
#include "web/tests/web_server_fixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kov::web::testing {
namespace {

namespace fs = std::filesystem;

// Fixture for pages driven by a real browser against the running server. Tests build addresses
// with logged_in(), hand them as steps to run_browser, and get one line of JSON text back for each
// step. What the browser cannot tell is checked from the server's side: the stored alarm state,
// and the hit log read by hits().
class HtmlBrowser : public WebServerTest {
protected:
    void prepare_settings(HttpServerSettings& settings) override
    {
        // Two tests wait for requests to turn up in hits(), so the server has to write its hit log
        // here.
        settings.SetLogHits(1);
        ServerUserSettings user;
        user.SetName("switcher");
        user.SetPassword("Arm42");
        user.SetEnabled(true);
        user.SetMaySwitchAlarm(true);
        user.Save(0);
    }
    void prepare_module(HttpServiceModule& module) override { answer_with_sessions(module); }
    std::string server() const { return "127.0.0.1:" + std::to_string(port()); }
    // The login travels in the address itself, so the browser needs no password dialog. Name and
    // password must stay the same as those saved in prepare_settings().
    std::string logged_in(const std::string& address) const { return "http://switcher:Arm42@" + server() + address; }
    // The lines of the server's daily hit log.
    std::vector<std::string> hits()
    {
        std::vector<std::string> lines;
        std::error_code ec;
        // With the error code passed in, a folder that does not exist yet gives an empty loop
        // instead of an exception. That matters because the tests poll this method while the
        // server may not have logged anything.
        for (const auto& entry : fs::directory_iterator(machine().install_root() + "/Data", ec)) {
            std::string name = entry.path().filename().string();
            // Log files of more than one day are read together, so a run across midnight loses no
            // lines. The folder's order is unspecified, so the result is not sorted by time.
            if (name.starts_with("http") && name.ends_with(".log")) {
                std::ifstream file(entry.path());
                for (std::string line; std::getline(file, line);)
                    lines.push_back(line);
            }
        }
        return lines;
    }
};

// Keeps the order of the lines. Calls can be nested to ask for two parts in the same line, as the
// player test does with an address and a status.
std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& part)
{
    std::vector<std::string> found;
    for (const auto& line : lines)
        if (line.find(part) != std::string::npos)
            found.push_back(line);
    return found;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

TEST_F(HtmlBrowser, FollowingPutAlarmOnStartsTheCheckThroughTheGlobalState)
{
    SettingsStore().SetAlarmState(AlarmState::Idle);
    // OpenOrCreate lets the test run whether or not the event exists already. The reset comes
    // after the state was set to Idle, so an event found set at the end stems from what happened
    // later, not from the preparation.
    auto event = platform::NamedEvent::open(kernel_object_name(kStateChangeEventName, KernelObjectKind::Event),
        platform::OpenMode::OpenOrCreate);
    ASSERT_TRUE(event.ok());
    ASSERT_TRUE(event->reset().ok());

    auto lines = kov::testing::run_browser({ logged_in("/state.html"), "click:Put alarm on" });
    ASSERT_EQ(lines.size(), 2u) << joined(lines);
    EXPECT_NE(lines[0].find("Alarm state : off"), std::string::npos) << lines[0];
    // The page that answers the command must already show the new state and offer the opposite
    // link, without a reload. The stored state is checked separately below, since the page alone
    // would not prove that it changed.
    EXPECT_NE(lines[1].find("state.html?state=on"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("Alarm state : checking"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("Put alarm off"), std::string::npos) << lines[1];
    EXPECT_EQ(SettingsStore().GetAlarmState(), AlarmState::Check);
    EXPECT_TRUE(event->is_set());
}

TEST_F(HtmlBrowser, AnotherSitesPageInTheLoggedInBrowserSwitchesNothing)
{
    SettingsStore().SetAlarmState(AlarmState::On);
    // The other site loads the command as a picture and submits it as a form.
    const std::string command = "http://" + server() + "/state.html";
    // The picture sends the command as soon as the page loads, and the script submits the form
    // without a click. The form's answer goes into the iframe, so the page itself stays in place.
    // Both requests carry the same query, state=off.
    const std::string page = "<html><head><title>other site</title></head><body>\n"
                             "<img src=\""
        + command + "?state=off\">\n"
                    "<iframe name=\"sink\"></iframe>\n"
                    "<form id=\"command\" method=\"get\" target=\"sink\" action=\""
        + command + "\"><input type=\"hidden\" name=\"state\" value=\"off\"></form>\n"
                    "<script>document.getElementById('command').submit();</script>\n"
                    "</body></html>\n";
    kov::testing::PeerProcess same_host("other-port");
    kov::testing::PeerProcess other_host("other-host");
    for (auto* peer : { &same_host, &other_host })
        std::ofstream(peer->folder() + "/other.html") << page;
    same_host.start("/usr/bin/python3", { KOVRA_PAGE_PEER_SCRIPT, "--root", same_host.folder(), "--address", "127.0.0.1" });
    other_host.start("/usr/bin/python3", { KOVRA_PAGE_PEER_SCRIPT, "--root", other_host.folder(), "--address", "127.0.0.2" });

    // The order matters: the first step logs the browser in, and the two foreign pages are then
    // opened in that same browser.
    auto lines = kov::testing::run_browser({ logged_in("/state.html"),
        "http://127.0.0.1:" + std::to_string(same_host.port()) + "/other.html",
        "http://127.0.0.2:" + std::to_string(other_host.port()) + "/other.html" });
    ASSERT_EQ(lines.size(), 3u) << joined(lines);
    // The offered link shows that this session really may switch the alarm off. Without that, an
    // unchanged state at the end would prove nothing.
    EXPECT_NE(lines[0].find("Put alarm off"), std::string::npos) << lines[0];

    // Both pages' picture and form requests arrived; the picture of the page on
    // the same host came with the session and its credentials and was answered.
    std::vector<std::string> commands;
    // Two pages with two requests each make 4 lines. Waiting for them keeps the state check below
    // from running before the commands have reached the server.
    EXPECT_TRUE(kov::testing::eventually([&] {
        commands = lines_with(hits(), "/state.html ? state=off");
        return commands.size() >= 4;
    })) << joined(hits());
    // If no request had been answered with 200, the state could have stayed On merely because the
    // login was missing.
    EXPECT_FALSE(lines_with(commands, " 200 ").empty()) << joined(commands);
    EXPECT_EQ(SettingsStore().GetAlarmState(), AlarmState::On);
}

TEST_F(HtmlBrowser, CameraNamesShowAsTextAndRunNoScript)
{
    // Two ways to run script: a script element, and the error handler of a picture that cannot
    // load. Either would set the title to PWNED, which the browser's report shows.
    const std::string hostile = "<script>document.title='PWNED'</script><img src=x onerror=\"document.title='PWNED'\">";
    CameraSettings camera;
    camera.SetNumber(1);
    camera.Load();
    camera.SetName(hostile);
    camera.SetEnabled(1);
    camera.Save();
    camera.SetNumber(2);
    camera.Load();
    // The name is given in Latin-1 bytes. The hex escapes end where they should because a blank, p
    // and t are not hex digits; a letter from a to f after one would be swallowed by it.
    camera.SetName("Caf\xe9 d\xe9p\xf4t");
    camera.SetEnabled(1);
    camera.Save();

    auto lines = kov::testing::run_browser({ logged_in("/index.html"), logged_in("/Cam1/livepopup.html"),
        logged_in("/Cam2/livepopupmovie.html") });
    ASSERT_EQ(lines.size(), 3u) << joined(lines);
    EXPECT_NE(lines[0].find("\"title\": \"KOVRA Alarm\""), std::string::npos) << lines[0];
    // The search text stops before the img part, because the double quotes there are escaped in
    // the JSON line and would not match as written.
    EXPECT_NE(lines[0].find("<script>document.title='PWNED'</script>"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Caf\\u00e9 d\\u00e9p\\u00f4t"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].find("\"title\": \"PWNED\""), std::string::npos) << lines[1];
    // The popup's title is the camera's name. Run as script it would read just PWNED; shown as
    // text it begins with the script tag itself.
    EXPECT_NE(lines[1].find("\"title\": \"<script>document.title='PWNED'</script>"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("\"title\": \"Caf\\u00e9 d\\u00e9p\\u00f4t\""), std::string::npos) << lines[2];
}

// A line that is not valid JSON makes parse throw, which fails the calling test.
std::vector<nlohmann::json> parsed(const std::vector<std::string>& lines)
{
    std::vector<nlohmann::json> steps;
    for (const auto& line : lines)
        steps.push_back(nlohmann::json::parse(line));
    return steps;
}

constexpr char kFirstVisitAlertStart[] = "This browser is Netscape ";
constexpr char kFirstVisitAlertEnd[] = " based. See page help for more information about this issue !";

TEST_F(HtmlBrowser, ThePlayerPlaysTheStoredPicturesAndShowsOneThatComesWhileItPlays)
{
    machine().install_data_files();
    // The installed black picture supplies the bytes for the stored pictures, so the data files
    // must be installed before this read.
    const std::string jpeg = kov::testing::read_file(module().WebRoot() + "/" + platform::kBlackPicture);
    ASSERT_FALSE(jpeg.empty());
    PictureHistory history(machine().install_root(), 0);
    for (int number = 0; number < 3; ++number)
        history.add_picture(number, number + 1, jpeg);

    // The next picture is stored once the page has asked for it in vain.
    // Chromium may take a minute to start on a loaded machine: the wait lasts
    // as long as the browser's run may, and ends with it.
    bool asked = false;
    // Atomic because both threads use it while they run. The plain flag asked is written by the
    // storer alone and read here only after join(), which orders the two.
    std::atomic<bool> browser_ended { false };
    std::thread storer([&] {
        kov::testing::eventually([&] {
            asked = !lines_with(lines_with(hits(), "/Cam0/JPG/00000003.jpg"), " 404 ").empty();
            return asked || browser_ended;
        }, std::chrono::minutes(5));
        // Runs also when the wait ended without the request being seen; the check of asked after
        // the join then fails the test.
        history.add_picture(3, 4, jpeg);
    });
    // The second step samples the picture's file name every 5 ms, well below the player's interval
    // of 200 ms, and records it only when it changes. The third waits until the new picture is
    // shown and the fourth fetches the list.
    auto lines = kov::testing::run_browser({ logged_in("/Cam0/alarm.html"),
        "js:window.__shown = [];"
        "setInterval(function () { var s = document.images['videoimage'].src.split('/').pop();"
        "  if (window.__shown[window.__shown.length - 1] !== s) window.__shown.push(s); }, 5);"
        "return true;",
        "until:window.__shown.indexOf('00000003.jpg') >= 0", "js:return window.__shown;" });
    // Has to come before join(), or the storer could go on waiting for minutes. The first ASSERT
    // comes after the join, since leaving the test with a joinable thread would end the whole
    // process.
    browser_ended = true;
    storer.join();
    ASSERT_EQ(lines.size(), 4u) << joined(lines);
    auto steps = parsed(lines);
    EXPECT_TRUE(asked) << joined(hits());
    EXPECT_EQ(steps[2]["value"], true) << lines[2];

    // The stored pictures in turn, round and round, until the new one joins them.
    std::vector<std::string> shown;
    for (const auto& name : steps[3]["value"])
        if (name != platform::kBlackPicture)
            shown.push_back(name);
    ASSERT_GE(shown.size(), 4u) << lines[3];
    for (const char* stored : { "00000000.jpg", "00000001.jpg", "00000002.jpg" })
        EXPECT_NE(std::find(shown.begin(), shown.end(), stored), shown.end()) << stored << ": " << lines[3];
    // stoi stops at the dot, so 00000002.jpg gives 2. The run 0, 1, 2, 0, 1, 2, 3 passes, while 0
    // followed by 2 fails as a skipped picture.
    for (size_t i = 1; i < shown.size(); ++i) {
        int before = std::stoi(shown[i - 1]);
        int now = std::stoi(shown[i]);
        EXPECT_TRUE(now == before + 1 || now == 0) << lines[3];
    }
    EXPECT_EQ(shown.back(), "00000003.jpg");
}

TEST_F(HtmlBrowser, ThePlayersButtonsRewriteItsLinksAndTypedNumbersStayNearThePictures)
{
    // The message at -600 gives the shown alarm a previous one to link to; the three pictures lie
    // at seconds 1 to 3, after the message at 0.
    PictureHistory history(machine().install_root(), 0);
    history.add_message(-600, "message before");
    history.add_message(0, "message at 0");
    for (int number = 0; number < 3; ++number)
        history.add_picture(number, number + 1);
    const std::string begin = HistoryNavigator::FormatStamp(PictureHistory::at(0));
    const std::string before = HistoryNavigator::FormatStamp(PictureHistory::at(-600));

    // The steps share one session. The second presses the radio buttons for 20 pictures a second
    // and the large size, the third types an end number too high and then a good one, and the
    // fourth follows a link that the buttons have rewritten.
    auto lines = kov::testing::run_browser({ logged_in("/Cam0/alarm.html?b=" + begin),
        "js:document.getElementById('radio1_20').click(); document.getElementById('sz_Large').click();"
        "return [document.getElementById('previousanchor').getAttribute('href'),"
        "  document.getElementById('allanchor').getAttribute('href'), mspeed, document.images['videoimage'].width];",
        "js:var field = document.getElementById('endset'); field.value = '99999999'; setend();"
        "var refused = [document.getElementById('enableend').checked, PictureSource.length < 100];"
        "field.value = '2'; setend();"
        "return refused.concat([document.getElementById('enableend').checked, endpic]);",
        "click:All pictures", "js:return [mspeed, document.images['videoimage'].width];" });
    ASSERT_EQ(lines.size(), 5u) << joined(lines);
    auto steps = parsed(lines);

    // The first visit of the session is told about the browser, once.
    ASSERT_EQ(steps[0]["alerts"].size(), 1u) << lines[0];
    const std::string alert = steps[0]["alerts"][0];
    EXPECT_EQ(alert.rfind(kFirstVisitAlertStart, 0), 0u) << alert;
    EXPECT_TRUE(alert.ends_with(kFirstVisitAlertEnd)) << alert;
    EXPECT_TRUE(steps[3]["alerts"].empty()) << lines[3];

    // The previous alarm runs from its own message to the begin of the shown one. Speed 20 becomes
    // fs=4 with 1000 / 20 = 50 ms, and Large becomes si=2 with a width of 640.
    EXPECT_EQ(steps[1]["value"],
        nlohmann::json::parse("[\"alarm.html?b=" + before + "&e=" + begin + "&fs=4&si=2\", \"alarm.html?fs=4&si=2\", 50, 640]"))
        << lines[1];
    // 3 pictures found: numbers up to 1002 are taken, beyond that refused with the bound named.
    EXPECT_EQ(steps[2]["alerts"], nlohmann::json::parse(R"(["error number between 0 and 1002"])")) << lines[2];
    // After the refused number the end stays switched off and PictureSource has not grown towards
    // 99999999 entries. After the 2 the end is switched on and endpic holds it.
    EXPECT_EQ(steps[2]["value"], nlohmann::json::parse("[false, true, true, 2]")) << lines[2];
    // The rewritten link keeps the chosen speed and size.
    EXPECT_TRUE(steps[3]["address"].get<std::string>().ends_with("/Cam0/alarm.html?fs=4&si=2")) << lines[3];
    // A newly loaded page starts its script afresh, so these values can only have come through fs
    // and si in the link.
    EXPECT_EQ(steps[4]["value"], nlohmann::json::parse("[50, 640]")) << lines[4];
}

} // namespace
} // namespace kov::web::testing
