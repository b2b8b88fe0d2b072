// The phone pages of the three small dialects (Compact HTML, WML, XHTML)
// through the real request handling with curl as the phone: the history
// pages' menus over a fixture of messages and pictures with set times,
// well-formed XML whatever the names and messages hold (read back with
// python3's expat), access keys, the content type by "accept", state pages
// that reload without their command, the fall-back of a bad history query to
// the dialect's index, and the WML deck's WBMP pictures.
#include "foundation/camera_settings.h"
#include "foundation/server_user_settings.h"
#include "foundation/settings_store.h"
#include "platform/shared_file.h"
#include "tests/support/child_process.h"
#include "tests/support/raw_http_client.h"
#include "web/address_answerer.h"
#include "web/history_navigator.h"
#include "web/session_authorizer.h"
#include "web/tests/scratch_folder.h"
#include "web/tests/web_server_fixture.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <tuple>

namespace kov::web::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using kov::testing::curl_get;
using kov::testing::HttpResponse;
using platform::SystemTime;

constexpr char kPhoneSwitcher[] = "switcher:Arm42";
constexpr char kPhoneViewer[] = "viewer:Look42";
const char* const kDialects[] = { "chtml", "wml", "xhtml" };

SystemTime at(int h, int mi, int s, int ms)
{
    return sys_days(year(2007) / 3 / 14) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

std::string stamp(SystemTime t)
{
    return HistoryNavigator::FormatStamp(t);
}

void save_phone_camera(int number, const std::string& name, bool enabled = true)
{
    CameraSettings camera;
    camera.SetNumber(number);
    camera.Load();
    camera.SetName(name);
    camera.SetEnabled(enabled ? 1 : 0);
    camera.Save();
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// How a menu's entries are numbered: by their place (Compact HTML and
// XHTML menus), by a number of their own that is their access key (the state
// pages, whose command entries may be missing), or not at all (WML).
enum class Keys { ByPlace, Own, None };

// The menu lines of a phone page in order: "text|address" for a link, "-"
// for a bare line break.
std::vector<std::string> menu_of(const std::string& page, Keys keys)
{
    static const std::regex entry(R"re(^(\[(\d)\] )?<a href=["']([^"']*)["']( accesskey="(\d)")?>([^<]*)</a>(<br ?/?>)?$)re");
    std::vector<std::string> menu;
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::smatch m;
        if (line == "<br>" || line == "<br />" || line == "<br/>") {
            menu.push_back("-");
        } else if (std::regex_match(line, m, entry)) {
            if (keys == Keys::None) {
                EXPECT_FALSE(m[1].matched || m[4].matched) << line;
            } else {
                EXPECT_TRUE(m[1].matched && m[4].matched) << line;
                EXPECT_EQ(m[2].str(), m[5].str()) << line;
                if (keys == Keys::ByPlace) {
                    EXPECT_EQ(m[2].str(), std::to_string(menu.size())) << line;
                }
            }
            menu.push_back(m[6].str() + "|" + m[3].str());
        }
    }
    return menu;
}

Keys keys_of(const std::string& dialect)
{
    return dialect == "wml" ? Keys::None : Keys::ByPlace;
}

// Every "&" of the page starts a character reference.
bool ampersands_escaped(const std::string& page)
{
    static const std::regex stray(R"(&(?!amp;|lt;|gt;|quot;|#[0-9]+;))");
    return !std::regex_search(page, stray);
}

// The character data of XML documents as expat reads them; nullopt (and
// the parser's message in `error`) for one that is not well formed.
std::vector<std::optional<std::string>> xml_texts(const std::vector<std::string>& documents, std::string& error)
{
    ScratchFolder folder;
    std::vector<std::string> paths;
    for (size_t i = 0; i < documents.size(); ++i) {
        paths.push_back(folder.path() + "/page" + std::to_string(i) + ".xml");
        std::ofstream(paths.back(), std::ios::binary) << documents[i];
    }
    std::vector<std::string> arguments { KOVRA_XML_TEXT_SCRIPT };
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    auto parser = kov::testing::ChildProcess::start("/usr/bin/python3", arguments);
    std::vector<std::optional<std::string>> texts;
    for (std::string line = parser.read_line(); !line.empty(); line = parser.read_line()) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (!line.starts_with("ok ")) {
            error += line + "\n";
            texts.push_back(std::nullopt);
            continue;
        }
        std::string text;
        for (size_t i = 3; i + 1 < line.size(); i += 2)
            text += char(std::stoi(line.substr(i, 2), nullptr, 16));
        texts.push_back(text);
    }
    EXPECT_EQ(parser.wait(), 0);
    return texts;
}

class PhonePages : public WebServerTest {
protected:
    void prepare_settings(HttpServerSettings&) override
    {
        for (auto [number, name, password, may_switch] :
            { std::tuple { 0, "switcher", "Arm42", true }, std::tuple { 1, "viewer", "Look42", false } }) {
            ServerUserSettings user;
            user.SetName(name);
            user.SetPassword(password);
            user.SetEnabled(true);
            user.SetMaySwitchAlarm(may_switch);
            user.Save(number);
        }
    }
    void prepare_module(HttpServiceModule& module) override { answer_with_sessions(module); }
    HttpResponse get(const std::string& address, const char* user = kPhoneSwitcher, std::vector<std::string> more = {})
    {
        return get_from_new_client(address, user, std::move(more));
    }
    std::string page(const std::string& address, const char* user = kPhoneSwitcher)
    {
        HttpResponse response = get(address, user);
        EXPECT_EQ(response.status, 200) << address;
        return response.body;
    }

    std::string add_file(const std::string& relative, SystemTime time, const std::string& bytes)
    {
        fs::path path = fs::path(machine().install_root()) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        EXPECT_TRUE(platform::set_file_creation_time(path.string(), time).ok());
        return path.string();
    }
    void add_message(SystemTime time, const std::string& text)
    {
        add_file("PostBox/Messages/" + stamp(time) + ".msg", time, text);
    }
    void add_picture(int camera, const std::string& name, SystemTime time, const std::string& bytes = "\xff\xd8\xff\xd9")
    {
        add_file("Alarm/Cam" + std::to_string(camera) + "/JPG/" + name + ".jpg", time, bytes);
    }
    size_t message_count()
    {
        std::error_code ec;
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(machine().install_root() + "/PostBox/Messages", ec))
            ++count;
        return count;
    }

};

// Three alarms an hour apart: the first with pictures of cameras 0, 2 and 0,
// the second with one picture, the third with none.
class PhoneHistory : public PhonePages {
protected:
    const SystemTime t1 = at(15, 30, 0, 250), t2 = at(16, 30, 0, 250), t3 = at(17, 30, 0, 250);
    void add_history()
    {
        save_phone_camera(0, "Hall");
        save_phone_camera(2, "Yard");
        add_message(t1, "First alarm");
        add_message(t2, "Second alarm");
        add_message(t3, "Third alarm");
        add_picture(0, "00000001", t1 + seconds(1));
        add_picture(2, "00000002", t1 + seconds(2));
        add_picture(0, "00000003", t1 + seconds(3));
        add_picture(0, "00000004", t2 + seconds(1));
    }
};

TEST_F(PhoneHistory, WithoutAnyMessageTheLastAlarmPageOffersOnlyHome)
{
    for (const char* x : kDialects) {
        SCOPED_TRACE(x);
        const std::string body = page(std::string("/lastalarm.") + x);
        EXPECT_NE(body.find("No alarm messages"), std::string::npos) << body;
        EXPECT_EQ(menu_of(body, keys_of(x)),
            (std::vector<std::string> { "-", "-", "-", "-", std::string("Home|/index.") + x }));
    }
}

TEST_F(PhoneHistory, TheHistoryMenusLeadThroughMessagesAndPictures)
{
    add_history();
    const std::string b1 = stamp(t1), b2 = stamp(t2), b3 = stamp(t3);
    const std::string l1 = "?b=" + b1 + "&e=" + b2 + "&c=0&p=00000001";
    const std::string l2 = "?b=" + b2 + "&e=" + b3 + "&c=0&p=00000004";
    const std::string l3 = "?b=" + b3;
    const std::string alarm1 = "?b=" + b1 + "&e=" + b2;
    struct Case {
        const char* what;
        std::string address; // "{x}" is the dialect's extension
        std::vector<std::string> caption;
        std::string picture; // the stored picture shown, without extension
        std::vector<std::string> menu;
    };
    const std::string home = "Home|/index.{x}";
    const Case cases[] = {
        { "latest message, no picture: no Live, no Pictures", "/lastalarm.{x}", { "Third alarm" }, "",
            { "-", "Previous alarm|lastalarm.{x}" + l2, "-", "-", home } },
        { "first message", "/lastalarm.{x}?b=" + b1, { "First alarm" }, "",
            { "Live|/Cam0/live.{x}", "-", "Next alarm|lastalarm.{x}" + l2, "Pictures|picture.{x}" + l1, home } },
        { "middle message", "/lastalarm.{x}?b=" + b2, { "Second alarm" }, "",
            { "Live|/Cam0/live.{x}", "Previous alarm|lastalarm.{x}" + l1, "Next alarm|lastalarm.{x}" + l3,
                "Pictures|picture.{x}" + l2, home } },
        { "only an end, in a camera folder: the latest message", "/Cam2/lastalarm.{x}?e=" + b2, { "Third alarm" }, "",
            { "-", "Previous alarm|lastalarm.{x}" + l2, "-", "-", home } },
        { "first picture of an alarm: no Previous", "/picture.{x}" + l1, { "Hall", "00000001" }, "/Cam0/JPG/00000001",
            { "Live|/Cam0/live.{x}", "-", "Next picture|picture.{x}" + alarm1 + "&c=2&p=00000002",
                "Alarm message|lastalarm.{x}" + l1, home } },
        { "a picture between two, with a further key", "/picture.{x}" + alarm1 + "&c=2&p=00000002&fs=1",
            { "Yard", "00000002" }, "/Cam2/JPG/00000002",
            { "Live|/Cam2/live.{x}", "Previous picture|picture.{x}" + alarm1 + "&c=0&p=00000001",
                "Next picture|picture.{x}" + alarm1 + "&c=0&p=00000003", "Alarm message|lastalarm.{x}" + l1, home } },
        { "last picture before the next alarm: no Next", "/picture.{x}" + alarm1 + "&c=0&p=00000003",
            { "Hall", "00000003" }, "/Cam0/JPG/00000003",
            { "Live|/Cam0/live.{x}", "Previous picture|picture.{x}" + alarm1 + "&c=2&p=00000002", "-",
                "Alarm message|lastalarm.{x}" + l1, home } },
    };
    for (const char* x : kDialects) {
        const std::string ext = x;
        for (const Case& c : cases) {
            SCOPED_TRACE(ext + ": " + c.what);
            const std::string body = page(replaced(c.address, "{x}", x));
            std::vector<std::string> expected;
            for (const auto& entry : c.menu)
                expected.push_back(replaced(replaced(entry, "{x}", x), "&", "&amp;"));
            EXPECT_EQ(menu_of(body, keys_of(ext)), expected) << body;
            EXPECT_TRUE(ampersands_escaped(body)) << body;
            for (const auto& text : c.caption)
                EXPECT_NE(body.find(text), std::string::npos) << text << "\n" << body;
            if (!c.picture.empty()) {
                const std::string shown = c.picture + (ext == "wml" ? ".wbmp" : ".gif");
                EXPECT_NE(body.find("<img src=\"" + shown + "\""), std::string::npos) << body;
            }
        }
    }
}

TEST_F(PhoneHistory, AQueryTheHistoryMayNotUseGetsTheDialectsIndex)
{
    add_history();
    const std::string b1 = stamp(t1);
    const std::string queries[] = {
        "lastalarm.{x}?b=" + stamp(t1 + milliseconds(1)), // no message at that time
        "lastalarm.{x}?c=40&",
        "picture.{x}?b=" + b1,                           // no picture named
        "picture.{x}?b=" + b1 + "&c=0&p=0000001",        // seven digits
        "picture.{x}?c=0&p=00000001",                    // no alarm
    };
    for (const char* x : kDialects) {
        const std::string index = page(std::string("/index.") + x);
        ASSERT_NE(index.find("/Cam2/live."), std::string::npos) << index;
        for (const auto& query : queries) {
            SCOPED_TRACE(replaced(query, "{x}", x));
            EXPECT_EQ(page("/" + replaced(query, "{x}", x)), index);
        }
    }
}

TEST_F(PhonePages, EveryXmlPageIsWellFormedWhateverTheNamesAndMessagesHold)
{
    const std::string hostile = "A&B <C> \"q\" 'a' $5 \x01x";
    const std::string latin = "Entr\xe9" "e \xfc";
    const std::string message = "Door & window <open> $HOME \x07 " + latin + "\r\n";
    save_phone_camera(1, hostile);
    save_phone_camera(3, latin);
    const SystemTime alarm = at(10, 0, 0, 0);
    add_message(alarm, message);
    add_picture(1, "00000007", alarm + seconds(1));
    const std::string b = stamp(alarm);

    for (const char* x : { "wml", "xhtml" }) {
        SCOPED_TRACE(x);
        const bool wml = std::string(x) == "wml";
        // What the reader gets back: control bytes as blanks, and in WML "$" doubled.
        auto back = [wml](std::string text) {
            text = replaced(replaced(text, "\x01", " "), "\x07", " ");
            return wml ? replaced(text, "$", "$$") : text;
        };
        const std::string ext = x;
        const std::vector<std::string> addresses = { "/index." + ext, "/Cam1/live." + ext, "/state." + ext,
            "/lastalarm." + ext, "/lastalarm." + ext + "?b=" + b, "/picture." + ext + "?b=" + b + "&c=1&p=00000007" };
        std::vector<std::string> bodies;
        for (const auto& address : addresses)
            bodies.push_back(page(address));
        for (const auto& body : bodies) {
            if (wml)
                EXPECT_TRUE(body.starts_with("<?xml version=\"1.0\"?>\r\n")) << body;
            else
                EXPECT_TRUE(body.starts_with("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n")) << body;
        }
        std::string error;
        auto texts = xml_texts(bodies, error);
        ASSERT_EQ(texts.size(), addresses.size()) << error;
        for (size_t i = 0; i < addresses.size(); ++i)
            EXPECT_TRUE(texts[i].has_value()) << addresses[i] << "\n" << error << bodies[i];
        if (!texts[0] || !texts[3] || !texts[5])
            return;
        EXPECT_NE(texts[0]->find(back(hostile) + " live"), std::string::npos) << *texts[0];
        EXPECT_NE(texts[0]->find(latin + " live"), std::string::npos) << *texts[0];
        // XML reads the line end CR LF as LF.
        EXPECT_NE(texts[3]->find(back(message.substr(0, message.size() - 2)) + "\n"), std::string::npos) << *texts[3];
        EXPECT_NE(texts[5]->find(back(hostile)), std::string::npos) << *texts[5];
        // A WML deck writes no byte above 0x7F: a gateway may read it under any encoding.
        if (wml) {
            for (const auto& body : bodies)
                EXPECT_EQ(std::count_if(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; }), 0);
        }
    }
    // Compact HTML carries the bytes as they are, markup escaped.
    const std::string index = page("/index.chtml");
    EXPECT_NE(index.find("A&amp;B &lt;C&gt; &quot;q&quot; &#39;a&#39; $5"), std::string::npos) << index;
    EXPECT_NE(index.find(latin + " live"), std::string::npos);
    const std::string last = page("/lastalarm.chtml");
    EXPECT_NE(last.find("Door &amp; window &lt;open&gt; $HOME"), std::string::npos) << last;
}

TEST_F(PhonePages, TheHomeMenusNumberTheEnabledCamerasWithAccessKeys)
{
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::vector<int> cameras;
    };
    const Case cases[] = {
        { "no camera", [] {}, {} },
        { "gaps and a disabled camera", [] {
              save_phone_camera(0, "Hall");
              save_phone_camera(1, "Shed", false);
              save_phone_camera(2, "Yard");
              save_phone_camera(5, "Gate");
          },
            { 0, 2, 5 } },
    };
    for (const Case& c : cases) {
        c.prepare();
        for (const char* x : kDialects) {
            SCOPED_TRACE(std::string(c.what) + ", " + x);
            const std::string ext = x;
            const bool wml = ext == "wml";
            const std::string body = page("/index." + ext);
            std::vector<std::string> expected;
            const char* names[] = { "Hall", "", "Yard", "", "", "Gate" };
            for (int n : c.cameras)
                expected.push_back(std::string(names[n]) + " live|/Cam" + std::to_string(n) + "/live." + ext);
            if (wml) {
                expected.push_back("Latest alarm|/lastalarm.wml");
                expected.push_back("KOVRA Alarm state|/state.wml");
                EXPECT_EQ(body.find("accesskey"), std::string::npos) << body;
            } else {
                expected.push_back((ext == "chtml" ? "Last alarm|" : "Latest alarm|") + std::string("lastalarm.") + ext);
                expected.push_back("Alarm state|state." + ext);
            }
            EXPECT_EQ(menu_of(body, keys_of(ext)), expected) << body;
            if (wml) { // the last link closes the paragraph
                EXPECT_NE(body.find("<a href=\"/state.wml\">KOVRA Alarm state</a>\r\n</p>"), std::string::npos) << body;
            }
        }
    }
}

TEST_F(PhonePages, TheXhtmlContentTypeFollowsAccept)
{
    struct Case {
        const char* what;
        std::vector<std::string> curl;
        const char* meta; // nullptr: no declaration
        const char* header;
    };
    const Case cases[] = {
        { "asks for XHTML", { "-H", "Accept: text/html,application/xhtml+xml;q=0.9" },
            "application/xhtml+xml;charset=iso-8859-1", "application/xhtml+xml" },
        { "another value", { "-H", "Accept: text/html" }, "text/html;charset=iso-8859-1", "text/html" },
        { "no accept header", { "-H", "Accept:" }, nullptr, "application/xhtml+xml" },
    };
    for (const Case& c : cases) {
        for (const char* address : { "/index.xhtml", "/state.xhtml", "/Cam0/live.xhtml" }) {
            SCOPED_TRACE(std::string(c.what) + ": " + address);
            HttpResponse response = get(address, kPhoneViewer, c.curl);
            ASSERT_EQ(response.status, 200);
            EXPECT_EQ(response.header("content-type"), c.header);
            const size_t meta = response.body.find("<meta http-equiv=\"Content-Type\"");
            if (c.meta) {
                EXPECT_NE(response.body.find(std::string("<meta http-equiv=\"Content-Type\" content=\"") + c.meta + "\" />"),
                    std::string::npos)
                    << response.body;
            } else {
                EXPECT_EQ(meta, std::string::npos) << response.body;
            }
        }
    }
}

TEST_F(PhonePages, TheLivePagesShowTheCamerasPictureAndTheirFewEntries)
{
    struct Case {
        const char* dialect;
        const char* type;
        const char* picture;
        std::vector<std::string> menu;
    };
    const Case cases[] = {
        { "chtml", "text/html", "live.gif", { "Refresh|live.chtml", "Last alarm|lastalarm.chtml", "Home|/index.chtml" } },
        { "wml", "text/vnd.wap.wml", "live.wbmp", { "Refresh|live.wml", "Latest alarm|/lastalarm.wml", "Home|/index.wml" } },
        { "xhtml", "application/xhtml+xml", "live.gif", { "Refresh|live.xhtml", "Home|/index.xhtml" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialect);
        HttpResponse response = get(std::string("/Cam4/live.") + c.dialect, kPhoneViewer, { "-H", "Accept:" });
        ASSERT_EQ(response.status, 200);
        EXPECT_EQ(response.header("content-type"), c.type);
        EXPECT_EQ(response.header("cache-control"), "no-cache");
        const std::string& body = response.body;
        EXPECT_EQ(menu_of(body, keys_of(c.dialect)), c.menu) << body;
        EXPECT_NE(body.find(std::string("<img src=\"") + c.picture + "\""), std::string::npos) << body;
    }
    // The WML card reloads itself every 10 s and names no GIF.
    const std::string card = page("/Cam4/live.wml");
    EXPECT_NE(card.find("<onevent type=\"ontimer\"><go href=\"live.wml\"/></onevent>\r\n<timer value=\"100\"/>"),
        std::string::npos)
        << card;
    EXPECT_EQ(card.find(".gif"), std::string::npos);
}

TEST_F(PhonePages, StatePagesReloadWithoutTheirCommandSoItIsCarriedOutOnce)
{
    struct Dialect {
        const char* ext;
        std::regex reload;
        const char* target;
    };
    const Dialect dialects[] = {
        { "chtml", std::regex(R"re(<META HTTP-EQUIV="Refresh" CONTENT="10;URL=([^"]*)">)re"), "/state.chtml" },
        { "wml", std::regex(R"re(<onevent type="ontimer"><go href="([^"]*)"/></onevent>\r\n<timer value="100"/>)re"), "/state.wml" },
        { "xhtml", std::regex(R"re(<meta http-equiv="Refresh" content="10;URL=([^"]*)" />)re"), "/state.xhtml" },
    };
    struct Command {
        const char* query;
        AlarmState before, after;
        AlarmState meanwhile; // set at the console before the page reloads
    };
    const Command commands[] = {
        { "state=off", AlarmState::On, AlarmState::Idle, AlarmState::Check },
        { "state=on", AlarmState::Idle, AlarmState::Check, AlarmState::Idle },
        { "state=alarm", AlarmState::On, AlarmState::Alarm, AlarmState::On },
    };
    for (const Dialect& d : dialects) {
        for (const Command& c : commands) {
            SCOPED_TRACE(std::string(d.ext) + " " + c.query);
            SettingsStore().SetAlarmState(c.before);
            const size_t messages = message_count();
            const std::string body = page(std::string("/state.") + d.ext + "?" + c.query);
            EXPECT_EQ(SettingsStore().GetAlarmState(), c.after);
            std::smatch m;
            ASSERT_TRUE(std::regex_search(body, m, d.reload)) << body;
            const std::string target = m[1].str().starts_with("/") ? m[1].str() : "/" + m[1].str();
            EXPECT_EQ(target, d.target);
            SettingsStore().SetAlarmState(c.meanwhile);
            page(target);
            EXPECT_EQ(SettingsStore().GetAlarmState(), c.meanwhile);
            EXPECT_EQ(message_count(), messages + (c.after == AlarmState::Alarm ? 1 : 0));
        }
    }
}

TEST_F(PhonePages, StatePagesOfferTheCommandsOfTheSessionsRight)
{
    struct Case {
        const char* user;
        AlarmState state;
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        { kPhoneSwitcher, AlarmState::Idle, { "Put alarm on|state.{x}?state=on", "Put in alarming state|state.{x}?state=alarm" } },
        { kPhoneSwitcher, AlarmState::On, { "Put alarm off|state.{x}?state=off", "Put in alarming state|state.{x}?state=alarm" } },
        { kPhoneViewer, AlarmState::On, {} },
    };
    for (const Case& c : cases) {
        for (const char* x : kDialects) {
            SCOPED_TRACE(std::string(c.user) + " " + x);
            const std::string ext = x;
            SettingsStore().SetAlarmState(c.state);
            std::vector<std::string> expected;
            for (const auto& entry : c.commands)
                expected.push_back(replaced(entry, "{x}", x));
            if (ext == "wml") {
                expected.push_back("Home|/index.wml");
            } else {
                expected.push_back("Refresh|state." + ext);
                expected.push_back("Home|index." + ext);
            }
            const std::string body = page("/state." + ext, c.user);
            const auto menu = menu_of(body, ext == "wml" ? Keys::None : Keys::Own);
            EXPECT_EQ(menu, expected) << body;
            EXPECT_NE(body.find(std::string("Alarm state : ") + (c.state == AlarmState::On ? "on" : "off")), std::string::npos);
        }
    }
}

TEST_F(PhonePages, ThePictureCardAsksForTheWbmpFormWhichCurlFetches)
{
    const SystemTime alarm = at(9, 0, 0, 0);
    add_message(alarm, "Alarm");
    std::ifstream source(std::string(KOVRA_WEB_PICTURE_DIR) + "/camerastart.jpg", std::ios::binary);
    const std::string jpeg((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    ASSERT_GT(jpeg.size(), 100u);
    add_picture(0, "00000001", alarm + seconds(1), jpeg);

    const std::string card = page("/picture.wml?b=" + stamp(alarm) + "&c=0&p=00000001");
    std::regex source_attribute(R"re(src="([^"]*)")re");
    std::vector<std::string> sources;
    for (auto it = std::sregex_iterator(card.begin(), card.end(), source_attribute); it != std::sregex_iterator(); ++it)
        sources.push_back((*it)[1]);
    EXPECT_EQ(sources, std::vector<std::string> { "/Cam0/JPG/00000001.wbmp" }) << card;
    EXPECT_EQ(card.find(".gif"), std::string::npos) << card;

    HttpResponse picture = get(sources.empty() ? "/Cam0/JPG/00000001.wbmp" : sources[0]);
    ASSERT_EQ(picture.status, 200);
    EXPECT_EQ(picture.header("content-type"), "image/vnd.wap.wbmp");
    // Type 0, fixed header 0, 88 x 72, one bit per pixel in whole bytes per row.
    ASSERT_EQ(picture.body.size(), 4u + 11u * 72u);
    EXPECT_EQ(picture.body.substr(0, 4), std::string("\x00\x00\x58\x48", 4));
}

TEST_F(PhonePages, ChromiumReadsTheXhtmlPagesAsXmlWithoutAnError)
{
    save_phone_camera(1, "A&B <C> $5 \x01x");
    const SystemTime alarm = at(11, 0, 0, 0);
    add_message(alarm, "Door & window <open>\r\n");
    add_picture(1, "00000001", alarm + seconds(1));
    const std::string server = "http://switcher:Arm42@127.0.0.1:" + std::to_string(port());
    const std::string b = stamp(alarm);
    struct Case {
        std::string address;
        const char* title;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        { "/index.xhtml", "KOVRA Alarm", { "Alarm state : off", "A&B <C> $5 x live", "Latest alarm" } },
        { "/state.xhtml", "alarm state", { "Alarm state : off", "Put alarm on", "Refresh" } },
        { "/lastalarm.xhtml?b=" + b, "KOVRA Alarm", { "Door & window <open>", "Pictures", "Home" } },
        { "/picture.xhtml?b=" + b + "&c=1&p=00000001", "KOVRA Alarm", { "A&B <C> $5 x", "00000001", "Alarm message" } },
    };
    std::vector<std::string> addresses;
    for (const Case& c : cases)
        addresses.push_back(server + c.address);
    const auto lines = kov::testing::run_browser(addresses);
    ASSERT_EQ(lines.size(), std::size(cases)) << (lines.empty() ? "" : lines.back());
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].address);
        EXPECT_EQ(lines[i].find("error"), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(std::string("\"title\": \"") + cases[i].title + "\""), std::string::npos) << lines[i];
        for (const auto& text : cases[i].shown)
            EXPECT_NE(lines[i].find(text), std::string::npos) << text << "\n" << lines[i];
    }
}

} // namespace
} // namespace kov::web::testing
