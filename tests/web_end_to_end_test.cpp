// The web server in use, end to end: the system as installed (the engine under
// the built-in supervisor starting kovhttp through the web-server control
// module), camera 0 an IP camera on the camera stand-in, and real clients:
// headless Chromium logging in through the challenge, watching and switching,
// and curl as a phone. Nothing is asserted about timing; every wait is bounded
// on the page, the state or the file that shows the step.
#include "foundation/camera_settings.h"
#include "foundation/http_server_settings.h"
#include "foundation/info_settings.h"
#include "foundation/settings_store.h"
#include "tests/support/camera_records.h"
#include "tests/support/camera_stand_in.h"
#include "tests/support/child_process.h"
#include "tests/support/installed_web_system.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/wait_and_read.h"
#include "web/web_state_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>

namespace kov::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kCameraName[] = "Front door";
constexpr char kSwitcher[] = "keyholder";
constexpr char kSwitcherPassword[] = "Open-Sesame-4";
constexpr char kViewer[] = "neighbour";
constexpr char kViewerPassword[] = "Look-Only-9";
constexpr char kPhoneAgent[] = "Nokia6230/2.0 (04.44) Profile/MIDP-2.0 Configuration/CLDC-1.1";
// Generous: CI runs several installed systems at once on two cores.
constexpr auto kStepBound = 180s;

CameraStandInOptions still_scene() { return camera_stream({ "still_640x480.jpg" }); }
CameraStandInOptions moving_scene()
{
    return camera_stream({ "still_640x480.jpg", "moving_a_640x480.jpg", "moving_b_640x480.jpg" });
}

// A browser expression that is true once the image `image_id` has shown
// `count` different loaded pictures whose address holds `part` (sampled by
// their pixels, so a picture served again under a new address counts once).
std::string pictures_seen(const std::string& image_id, const std::string& part, int count)
{
    return "(function () {\n"
           "  const image = document.getElementById('" + image_id + "');\n"
           "  window.__seen = window.__seen || {};\n"
           "  if (!image || !image.complete || image.naturalWidth === 0 || !image.src.includes('" + part + "')) return false;\n"
           "  const canvas = document.createElement('canvas');\n"
           "  canvas.width = image.naturalWidth; canvas.height = image.naturalHeight;\n"
           "  const context = canvas.getContext('2d');\n"
           "  context.drawImage(image, 0, 0);\n"
           "  const data = context.getImageData(0, 0, canvas.width, canvas.height).data;\n"
           "  let hash = 0;\n"
           "  for (let i = 0; i < data.length; i += 7) hash = (hash * 31 + data[i]) >>> 0;\n"
           "  window.__seen[hash] = image.src;\n"
           "  return Object.keys(window.__seen).length >= " + std::to_string(count) + ";\n"
           "})()";
}

// The lines a browser session printed, one per step, for a failure's message.
std::string lines_joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// A WBMP of type 0 as a phone decodes it: the type, the fixed header, width
// and height as multi-byte integers, then one bit per pixel, rows padded to
// whole bytes, and nothing after. Gives width and height when it decodes.
std::optional<std::pair<uint32_t, uint32_t>> decode_wbmp(const std::string& bytes)
{
    size_t at = 0;
    auto integer = [&]() -> std::optional<uint32_t> {
        uint32_t value = 0;
        for (int i = 0; i < 5 && at < bytes.size(); ++i) {
            const auto byte = uint8_t(bytes[at++]);
            value = (value << 7) | (byte & 0x7f);
            if ((byte & 0x80) == 0)
                return value;
        }
        return std::nullopt;
    };
    const auto type = integer();
    if (type != 0u || at >= bytes.size() || bytes[at++] != 0)
        return std::nullopt;
    const auto width = integer();
    const auto height = integer();
    if (!width || !height || *width == 0 || *height == 0)
        return std::nullopt;
    if (bytes.size() - at != size_t(*height) * ((*width + 7) / 8))
        return std::nullopt;
    return std::pair { *width, *height };
}

// The HTML unescaping of an address written into a page's attribute.
std::string unescaped_address(std::string text)
{
    for (size_t at = text.find("&amp;"); at != std::string::npos; at = text.find("&amp;", at + 1))
        text.replace(at, 5, "&");
    return text;
}

// The system as installed, with camera 0 on the stand-in (still at first),
// the alarm information set, a web user with the switch right and one
// without, and the web server in the given run mode.
class WebEndToEnd : public MachineTest {
protected:
    std::string profile_text() const override { return "service_backend = builtin\neventlog = file\ntime_scale = 3\n"; }

    virtual ServerRunMode run_mode() const { return ServerRunMode::Always; }

    void SetUp() override
    {
        MachineTest::SetUp();
        if (!running_as_root())
            GTEST_SKIP() << "the engine and the web service are installed and run by root";
        machine().register_module(platform::kWebServiceModule);
        machine().install_data_files();
        m_camera = std::make_unique<CameraStandIn>(still_scene());
        write_alarming_ip_camera(0, kCameraName, m_camera->port());
        write_alarm_information();
        write_web_user(0, kSwitcher, kSwitcherPassword, true);
        write_web_user(1, kViewer, kViewerPassword, false);
        // A page of the site's own that shows camera 0's stream in an image.
        fs::create_directories(web_root());
        std::ofstream(web_root() + "/stream.html")
            << "<html><head><title>stream</title></head><body><img id=\"stream\" src=\"/Cam0/video.cgi\"></body></html>\n";
        m_system = std::make_unique<InstalledWebSystem>(machine());
        ASSERT_NO_FATAL_FAILURE(m_system->start([&](uint16_t port) { write_server_record(port); },
            [&] { return server_answers(); }, kStepBound, [&] {
                // Under run mode 1 the server runs only while the system guards.
                if (run_mode() == ServerRunMode::WhileGuarding)
                    SettingsStore().SetAlarmState(AlarmState::Check);
            }));
    }

    void TearDown() override
    {
        m_system.reset();
        m_camera.reset();
        MachineTest::TearDown();
    }

    void write_alarm_information()
    {
        InfoSettings info = default_info_settings();
        info.SendEnabled = 1;
        std::strcpy(info.AlarmPhone, "0800 123 456");
        std::strcpy(info.FirstKeyHolderPhone, "0611 222 333");
        std::strcpy(info.GuardedObjectAddress, "Harbour Road 7\r\nLighthouse");
        info.IncludeAlarmState = 1;
        info.IncludeLastAlarms = 1;
        SettingsStore store;
        save_info_settings(store, info);
    }

    void write_server_record(uint16_t port)
    {
        write_web_server_record(port, run_mode());
    }

    // Whether the server challenges a request without credentials.
    bool server_answers()
    {
        const auto answer
            = raw_exchange(fresh_address(), port(), "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        return parse_http_response(answer).status == 401;
    }

    // Whether nothing listens on the server's port any more.
    bool server_gone()
    {
        RawHttpClient client(fresh_address(), port());
        return !client.connected();
    }

    std::string web_root() { return machine().install_root() + "/Alarm"; }
    std::string pictures() { return web_root() + "/Cam0/JPG"; }
    std::string data(const std::string& name) { return read_file(machine().install_root() + "/Data/" + name); }
    std::string what_happened() { return "History.log:\n" + data("History.log") + "Error.log:\n" + data("Error.log"); }
    // The web server's daily logs, all days together.
    std::string web_log()
    {
        std::string text;
        for (const auto& name : files_in(machine().install_root() + "/Data", ".log")) {
            if (name.starts_with("http"))
                text += data(name);
        }
        return text;
    }
    AlarmState state() { return SettingsStore().GetAlarmState(); }
    bool disarmed() { return state() == AlarmState::Off || state() == AlarmState::Idle; }

    // A loopback address of its own for each curl request, so that no
    // session or block of one request meets another.
    std::string fresh_address()
    {
        ++m_addresses;
        return "127.0.3." + std::to_string(1 + m_addresses % 250);
    }

    uint16_t port() const { return m_system->port(); }
    std::string server() { return "http://127.0.0.1:" + std::to_string(port()); }
    // The first address of a browser session: its credentials answer the challenge.
    std::string logged_in(const char* user, const char* password, const std::string& page)
    {
        return "http://" + std::string(user) + ":" + password + "@127.0.0.1:" + std::to_string(port()) + page;
    }

    HttpResponse phone_get(const std::string& address, const char* accept)
    {
        return curl_get(fresh_address(), port(), address,
            { "--user", std::string(kSwitcher) + ":" + kSwitcherPassword, "--user-agent", kPhoneAgent, "--header",
                std::string("Accept: ") + accept });
    }

    // Arms as the web user does, and waits until the camera's check has
    // passed and the system guards.
    void arm_through_the_browser()
    {
        const auto lines = run_browser({ logged_in(kSwitcher, kSwitcherPassword, "/state.html"), "click:Put alarm on" });
        ASSERT_EQ(lines.size(), 2u) << lines_joined(lines);
        EXPECT_NE(lines[0].find("Alarm state : off"), std::string::npos) << lines[0];
        // The command is carried out at once; the check of the cameras follows.
        EXPECT_TRUE(lines[1].find("Alarm state : checking") != std::string::npos
            || lines[1].find("Alarm state : on") != std::string::npos)
            << lines[1];
        EXPECT_NE(lines[1].find("Put alarm off"), std::string::npos) << lines[1];
        ASSERT_TRUE(eventually([&] { return state() == AlarmState::On; }, kStepBound)) << what_happened();
    }

    std::unique_ptr<CameraStandIn> m_camera;
    std::unique_ptr<InstalledWebSystem> m_system;
    int m_addresses { 0 };
};

TEST_F(WebEndToEnd, ABrowserLogsInThroughTheChallengeAndWatchesTheCameraLive)
{
    m_camera->set_options(moving_scene());
    const auto lines = run_browser({ logged_in(kSwitcher, kSwitcherPassword, "/index.html"), server() + "/Cam0/live.html",
        "until:" + pictures_seen("videoimage", "live.jpg", 2), server() + "/stream.html#watch-images" });
    ASSERT_EQ(lines.size(), 4u) << lines_joined(lines) << what_happened();

    // The index, reached through the challenge, lists camera 0 with its
    // picture and the session's cookie is set.
    EXPECT_NE(lines[0].find("\"title\": \"KOVRA Alarm\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(kCameraName), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("single shot fast"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("/Cam0/live.gif\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"cookies\": [{"), std::string::npos) << lines[0];
    // The browser was challenged first, and logged in with its answer.
    const std::regex challenged(" 401  \t127\\.0\\.0\\.1\t[^\t]*\t/index\\.html [\\s\\S]*\\n 200  \t127\\.0\\.0\\.1\t[^\t]*\t/index\\.html ");
    const std::regex logged_in_line(std::string("\t127\\.0\\.0\\.1\t[^\t]*\t") + kSwitcher + " Logged in\n");
    EXPECT_TRUE(eventually([&] {
        const std::string log = web_log();
        return std::regex_search(log, challenged) && std::regex_search(log, logged_in_line);
    })) << web_log();

    // The live page's picture changes with the scene.
    EXPECT_NE(lines[2].find("\"value\": true"), std::string::npos) << lines[2];
    // The stream plays in an image element: the camera's size, and changing.
    EXPECT_TRUE(std::regex_search(lines[3],
        std::regex(R"(\{"changed": true, "naturalHeight": 480, "naturalWidth": 640, "src": "[^"]*/Cam0/video\.cgi"\})")))
        << lines[3];
    for (const auto& line : lines)
        EXPECT_EQ(line.find("\"error\""), std::string::npos) << line;
}

TEST_F(WebEndToEnd, ArmedThroughTheBrowserMotionRaisesAnAlarmWhosePicturesPlayAndReachPhones)
{
    arm_through_the_browser();
    m_camera->set_options(moving_scene());
    ASSERT_TRUE(eventually([&] { return state() == AlarmState::Alarm; }, kStepBound)) << what_happened();
    ASSERT_TRUE(eventually([&] { return files_in(pictures(), ".jpg").size() >= 3; }, kStepBound)) << what_happened();
    ASSERT_TRUE(eventually([&] { return !files_in(machine().install_root() + "/PostBox/Messages", ".msg").empty(); }))
        << what_happened();
    const std::string message_names = std::string(kCameraName) + ", first picture = 00000000.jpg";

    // The state page says so, and the camera's player plays the alarm's pictures.
    {
        const auto lines = run_browser({ logged_in(kSwitcher, kSwitcherPassword, "/state.html"), server() + "/Cam0/alarm.html",
            "until:" + pictures_seen("videoimage", "/JPG/", 2), "js:return Object.values(window.__seen).join(' ');" });
        ASSERT_EQ(lines.size(), 4u) << lines_joined(lines);
        EXPECT_NE(lines[0].find("Alarm state : alarming"), std::string::npos) << lines[0];
        // The alarm's pictures begin with the one its message names.
        EXPECT_NE(lines[1].find("Begin picture 00000000.jpg"), std::string::npos) << lines[1];
        EXPECT_NE(lines[2].find("\"value\": true"), std::string::npos) << lines[2];
        EXPECT_TRUE(std::regex_search(lines[3], std::regex("/Cam0/JPG/[0-9]{8}\\.jpg"))) << lines[3];
    }

    // A phone reads the last alarm in WML and Compact HTML; the link to its
    // pictures leads to a picture page whose pictures decode.
    struct Phone {
        const char* dialect;
        const char* accept;
        const char* picture_kind;
    };
    for (const Phone& phone : { Phone { "wml", "text/vnd.wap.wml", ".wbmp" }, Phone { "chtml", "text/html", ".gif" } }) {
        SCOPED_TRACE(phone.dialect);
        const auto last = phone_get(std::string("/lastalarm.") + phone.dialect, phone.accept);
        ASSERT_EQ(last.status, 200);
        EXPECT_NE(last.body.find(message_names), std::string::npos) << last.body;
        std::smatch link;
        const std::string pattern = std::string("href=[\"'](/?picture\\.") + phone.dialect + "\\?[^\"']*)[\"']";
        ASSERT_TRUE(std::regex_search(last.body, link, std::regex(pattern))) << last.body;
        std::string address = unescaped_address(link[1]);
        EXPECT_NE(address.find("c=0&p=00000000"), std::string::npos) << address;
        if (!address.starts_with("/"))
            address = "/" + address;
        const auto page = phone_get(address, phone.accept);
        ASSERT_EQ(page.status, 200) << address;
        std::smatch picture;
        const std::string picture_pattern = std::string("src=[\"']([^\"']*/JPG/[^\"']*\\") + phone.picture_kind + ")[\"']";
        ASSERT_TRUE(std::regex_search(page.body, picture, std::regex(picture_pattern))) << page.body;
        const auto image = phone_get(unescaped_address(picture[1]), "*/*");
        ASSERT_EQ(image.status, 200) << picture[1];
        if (std::string(phone.picture_kind) == ".wbmp") {
            EXPECT_EQ(image.header("content-type"), "image/vnd.wap.wbmp");
            EXPECT_TRUE(decode_wbmp(image.body)) << image.body.size() << " bytes";
        } else {
            EXPECT_EQ(image.header("content-type"), "image/gif");
            const std::string path = machine().root() + "/phone.gif";
            std::ofstream(path, std::ios::binary) << image.body;
            auto probe = ChildProcess::start("/usr/bin/ffprobe",
                { "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0", path });
            int status = -1;
            ASSERT_TRUE(probe.has_ended(status, 60s));
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(std::regex_search(probe.output(), std::regex("^[1-9][0-9]*,[1-9][0-9]*"))) << probe.output();
        }
    }

    // "Put alarm off" ends it all.
    const auto lines = run_browser({ logged_in(kSwitcher, kSwitcherPassword, "/state.html"), "click:Put alarm off" });
    ASSERT_EQ(lines.size(), 2u) << lines_joined(lines);
    EXPECT_NE(lines[1].find("Alarm state : off"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("Put alarm on"), std::string::npos) << lines[1];
    EXPECT_TRUE(disarmed()) << int(state());
}

TEST_F(WebEndToEnd, AUserWithoutTheSwitchRightSeesNoSwitchingLinksAndCannotSwitch)
{
    const auto lines = run_browser({ logged_in(kViewer, kViewerPassword, "/state.html"), server() + "/state.html?state=on",
        server() + "/state.html?state=alarm" });
    ASSERT_EQ(lines.size(), 3u) << lines_joined(lines);
    for (const auto& line : lines) {
        EXPECT_NE(line.find("Alarm state : off"), std::string::npos) << line;
        EXPECT_NE(line.find("Refresh"), std::string::npos) << line;
        EXPECT_EQ(line.find("Put alarm"), std::string::npos) << line;
        EXPECT_EQ(line.find("Put in alarming state"), std::string::npos) << line;
    }
    // Each command was carried out, or not, before its page was answered.
    EXPECT_TRUE(disarmed()) << int(state());
    // Typed without any browser's headers, the same.
    const std::string viewer = std::string(kViewer) + ":" + kViewerPassword;
    for (const char* command : { "/state.wml?state=on", "/state.html?state=alarm" }) {
        EXPECT_EQ(curl_get(fresh_address(), port(), command, { "--user", viewer }).status, 200) << command;
        EXPECT_TRUE(disarmed()) << command << ": " << int(state());
    }
    EXPECT_EQ(data("History.log").find(web::kWebAlarmText), std::string::npos);
    // The user with the right switches with the very same request.
    EXPECT_EQ(curl_get(fresh_address(), port(), "/state.wml?state=on",
                  { "--user", std::string(kSwitcher) + ":" + kSwitcherPassword })
                  .status,
        200);
    EXPECT_FALSE(disarmed());
}

class WebEndToEndWhileGuarding : public WebEndToEnd {
protected:
    ServerRunMode run_mode() const override { return ServerRunMode::WhileGuarding; }
};

TEST_F(WebEndToEndWhileGuarding, TheServerIsGoneAfterTheOffEntryAndBackAfterArming)
{
    ASSERT_TRUE(eventually([&] { return state() == AlarmState::On; }, kStepBound)) << what_happened();
    const auto lines = run_browser({ logged_in(kSwitcher, kSwitcherPassword, "/state.html"), "click:Put alarm off" });
    ASSERT_EQ(lines.size(), 2u) << lines_joined(lines);
    EXPECT_NE(lines[0].find("Alarm state : on"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Alarm state : off"), std::string::npos) << lines[1];
    EXPECT_TRUE(disarmed());
    ASSERT_TRUE(eventually([&] { return server_gone(); }, kStepBound)) << what_happened();

    // Armed as the console does; the server is back with the guarding state.
    ASSERT_NO_FATAL_FAILURE(m_system->ask_for_server([] { SettingsStore().SetAlarmState(AlarmState::Check); },
        [] { SettingsStore().SetAlarmState(AlarmState::Off); }, [&] { return server_answers(); },
        [&] { return server_gone(); }, kStepBound))
        << what_happened();
    ASSERT_TRUE(eventually([&] { return state() == AlarmState::On; }, kStepBound)) << what_happened();
    const auto again = run_browser({ logged_in(kSwitcher, kSwitcherPassword, "/state.html") });
    ASSERT_EQ(again.size(), 1u) << lines_joined(again);
    EXPECT_NE(again[0].find("Alarm state : on"), std::string::npos) << again[0];
}

} // namespace
} // namespace kov::testing
