// The live pictures with real peers: kovhttp as a process on a test machine,
// the frame source helper publishing into camera 0 as the camera module
// does, and curl, an IP camera engine of this system and Chromium as clients.
#include "camera/information_block_opener.h"
#include "camera/ip_camera.h"
#include "camera/live_frame_buffers.h"
#include "camera/tests/live_frame_stamp.h"
#include "foundation/camera_settings.h"
#include "foundation/http_server_settings.h"
#include "foundation/info_settings.h"
#include "foundation/object_names.h"
#include "foundation/server_user_settings.h"
#include "foundation/settings_store.h"
#include "platform/file_names.h"
#include "platform/registry.h"
#include "platform/jpeg_codec.h"
#include "platform/named_event.h"
#include "tests/support/camera_pictures.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/wait_and_read.h"
#include "web/live_answers.h"
#include "web/tests/info_block_in_picture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace kov::web::testing {
namespace {

using kov::testing::ChildProcess;
using kov::testing::eventually;
using kov::testing::HttpResponse;
using kov::testing::read_file;

constexpr char kUser[] = "watcher";
constexpr char kPassword[] = "pw";
// The key whose presence lets kovhttp run as a plain process.
constexpr char kHttpAppIdKey[] = "AppID\\{55806668-6F50-4922-974B-DB8564A43056}";

std::optional<uint32_t> stamp_of(const std::string& jpeg)
{
    auto picture = platform::decode_jpeg(std::span(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size()));
    if (!picture.ok())
        return std::nullopt;
    return kov::testing::read_stamp(picture->frame);
}

// The pictures of a stream's bytes, as the boundary cuts them.
std::vector<std::string> stream_parts(const std::string& body)
{
    std::vector<std::string> parts;
    const std::string delimiter = std::string(kStreamPartSeparator) + kStreamPartHead;
    size_t at = body.find(kStreamPartHead);
    if (at == std::string::npos)
        return parts;
    at += std::strlen(kStreamPartHead);
    for (;;) {
        size_t next = body.find(delimiter, at);
        if (next == std::string::npos)
            break; // the last part may be cut off
        parts.push_back(body.substr(at, next - at));
        at = next + delimiter.size();
    }
    return parts;
}

class LivePeersTest : public kov::testing::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        if (!kov::testing::running_as_root())
            GTEST_SKIP() << "the web service and the frame buffers are root's";
        m_port = kov::testing::free_ipv4_port();
        HttpServerSettings settings;
        settings.SetPort(m_port);
        settings.Save();
        ServerUserSettings user;
        user.SetName(kUser);
        user.SetPassword(kPassword);
        user.SetEnabled(true);
        user.Save(0);
        // The placeholder picture and the files the pages name.
        machine().install_data_files();
        ASSERT_TRUE(platform::registry().create_key(platform::Hive::ClassesRoot, kHttpAppIdKey).ok());
    }
    void TearDown() override
    {
        for (auto* child : { &m_source, &m_server }) {
            if (child->started())
                child->end();
        }
        MachineTest::TearDown();
    }

    void start_server()
    {
        m_server = kov::testing::start_plain_service(machine().bin_dir() + "/" + platform::kWebServerProgram);
        ASSERT_TRUE(m_server.started());
        ASSERT_TRUE(eventually([&] { return !kov::testing::ipv4_port_is_free(m_port); }));
    }
    // Frames into camera 0 at `rate` a second, for ever, until stop_source.
    void start_source(double rate)
    {
        m_source = ChildProcess::start(kov::testing::helper_path("live_frame_source"),
            { "0", std::to_string(rate), "0", kov::testing::camera_picture_path("baseline_640x480.jpg"),
                kov::testing::camera_picture_path("second_640x480.jpg") });
        ASSERT_EQ(m_source.read_line(), "ready");
    }
    void stop_source()
    {
        m_source.end();
    }
    std::string address(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    HttpResponse get(const std::string& path, std::vector<std::string> more = {})
    {
        more.insert(more.end(), { "--user", std::string(kUser) + ":" + kPassword });
        return kov::testing::curl_get("127.0.0.1", m_port, path, more);
    }

    uint16_t m_port { 0 };
    ChildProcess m_server;
    ChildProcess m_source;
};

TEST_F(LivePeersTest, CurlGetsLivePicturesAndAStreamOfNewFrames)
{
    start_server();
    start_source(10);
    auto picture = get("/Cam0/live.jpg");
    ASSERT_EQ(picture.status, 200);
    EXPECT_EQ(picture.header("content-type"), "image/jpeg");
    EXPECT_TRUE(stamp_of(picture.body).has_value());

    // curl reads the stream for a while; no part is older than the one before,
    // and new frames keep coming (a part repeats the last frame only when no
    // new one came within the server's wait, as on a loaded machine).
    auto stream = kov::testing::run_curl({ "--max-time", "3", "--user", std::string(kUser) + ":" + kPassword,
        address("/Cam0/video.cgi") });
    EXPECT_EQ(stream.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(stream.find("Content-Type: multipart/x-mixed-replace; boundary=--myboundary\r\n\r\n"), std::string::npos);
    auto parts = stream_parts(stream);
    ASSERT_GE(parts.size(), 3u) << "frames come ten a second";
    std::optional<uint32_t> last;
    size_t newer = 0;
    for (const auto& part : parts) {
        auto number = stamp_of(part);
        ASSERT_TRUE(number.has_value());
        if (last) {
            EXPECT_GE(*number, *last);
            newer += *number > *last ? 1 : 0;
        }
        last = number;
    }
    EXPECT_GE(newer, 2u) << "the stream shows new frames";
    auto gif = get("/Cam0/live.gif");
    EXPECT_EQ(gif.status, 200);
    EXPECT_EQ(gif.body.substr(0, 6), "GIF89a");
}

TEST_F(LivePeersTest, AnIpCameraWatchingTheStreamIsConnectedOnlyWhileFramesCome)
{
    start_server();
    start_source(10);
    // Camera 1 of this machine, of the type that watches another installation.
    CameraSettings settings;
    settings.SetNumber(1);
    settings.SetName("Watched");
    settings.SetEnabled(1);
    settings.SetIsIpCamera(1);
    settings.SetIpCameraType(8);
    ASSERT_EQ(std::string(settings.IpBlock().UrlPath), "/Cam0/video.cgi");
    settings.SetHostName("127.0.0.1");
    settings.SetPort(m_port);
    settings.SetRequiresLogin(1);
    settings.SetUserName(kUser);
    settings.SetPassword(kPassword);
    settings.SetFramesPerSecond(10);
    settings.SetCameraMode(CameraMode::Alarming);

    // The watched installation tells its alarm information.
    InfoSettings info = default_info_settings();
    info.SendEnabled = 1;
    std::snprintf(info.AlarmPhone, sizeof info.AlarmPhone, "0800 1234");
    SettingsStore store;
    save_info_settings(store, info);
    (void)platform::signal_event_if_exists(kernel_object_name(kNewInfoEventName, KernelObjectKind::Event));

    IpCamera camera(settings);
    camera.SetPreview(true);
    EXPECT_EQ(camera.Check(), 1);
    ASSERT_TRUE(eventually([&] { return camera.comment().find("0800 1234") != std::string::npos; }))
        << camera.comment();

    // New information reaches the watcher with the next pictures.
    std::snprintf(info.AlarmPhone, sizeof info.AlarmPhone, "0800 5678");
    save_info_settings(store, info);
    ASSERT_TRUE(platform::signal_event_if_exists(kernel_object_name(kNewInfoEventName, KernelObjectKind::Event)).ok());
    ASSERT_TRUE(eventually([&] { return camera.comment().find("0800 5678") != std::string::npos; }))
        << camera.comment();

    stop_source();
    // A picture already on its way may still count once; then the check fails.
    EXPECT_TRUE(camera.Check() == 0 || camera.Check() == 0);
    camera.SetPreview(false);
}

TEST_F(LivePeersTest, TheBlockIsKeyedWithTheCookieHeaderTheWatcherSent)
{
    InfoSettings info = default_info_settings();
    info.SendEnabled = 1;
    std::snprintf(info.AlarmPhone, sizeof info.AlarmPhone, "0800 4242");
    SettingsStore store;
    save_info_settings(store, info);
    start_server();
    start_source(10);
    const std::string login = std::string(kUser) + ":" + kPassword;
    auto watch = [&](const std::string& from, std::vector<std::string> more) {
        more.insert(more.end(), { "--user-agent", "KOVRA ALARM" });
        return kov::testing::curl_get(from, m_port, "/Cam0/live.jpg", more);
    };
    // The challenge answered: no credentials first, then the cookie it gave and credentials.
    auto challenged = watch("127.0.7.1", {});
    ASSERT_EQ(challenged.status, 401);
    std::string set_cookie = challenged.header("set-cookie");
    std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
    ASSERT_EQ(cookie.rfind("KOVRASessionID=", 0), 0u) << set_cookie;
    int32_t number = std::atoi(cookie.c_str() + std::strlen("KOVRASessionID="));

    struct Case {
        const char* name;
        std::string from;
        std::string cookie_header; // "" sends none
    };
    const Case cases[] = {
        { "the challenge answered", "127.0.7.1", cookie },
        { "the session among other cookies", "127.0.7.1", "a=1; KOVRASessionID=" + std::to_string(number) },
        { "a stale number", "127.0.7.2", "KOVRASessionID=999" },
        { "no cookie at all", "127.0.7.3", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> more { "--user", login };
        if (!c.cookie_header.empty())
            more.insert(more.end(), { "--header", "Cookie: " + c.cookie_header });
        auto answer = watch(c.from, more);
        ASSERT_EQ(answer.status, 200);
        auto block = info_block_of(answer.body);
        ASSERT_TRUE(block.has_value());
        auto text = open_information_block(std::span(reinterpret_cast<const uint8_t*>(block->data()), block->size()), c.cookie_header);
        ASSERT_TRUE(text.has_value());
        EXPECT_NE(text->find("0800 4242"), std::string::npos) << *text;
    }
}

TEST_F(LivePeersTest, ChromiumShowsTheStreamAndThePhonePicture)
{
    start_server();
    start_source(10);
    std::filesystem::create_directories(machine().install_root() + "/Alarm");
    std::ofstream(machine().install_root() + "/Alarm/watch.html")
        << "<html><head><title>watch</title></head><body><img id=\"live\" src=\"/Cam0/video.cgi\"></body></html>";
    std::ofstream(machine().install_root() + "/Alarm/phone.html")
        << "<html><head><title>phone</title></head><body><img id=\"gif\" src=\"/Cam0/live.gif\"></body></html>";
    std::string credentials = std::string(kUser) + ":" + kPassword + "@";
    auto lines = kov::testing::run_browser({ "http://" + credentials + "127.0.0.1:" + std::to_string(m_port) + "/watch.html#watch-images",
        "http://" + credentials + "127.0.0.1:" + std::to_string(m_port) + "/phone.html" });
    ASSERT_EQ(lines.size(), 2u) << (lines.empty() ? "" : lines[0]);
    // The driver writes its keys sorted.
    EXPECT_NE(lines[0].find("\"changed\": true, \"naturalHeight\": 480, \"naturalWidth\": 640"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"naturalHeight\": 72, \"naturalWidth\": 94"), std::string::npos) << lines[1];
}

// The number N of a "live.jpg?N" address; nothing for any other address.
std::optional<long> live_request_number(const std::string& address)
{
    const std::string marker = std::string(platform::kLivePicture) + "?";
    size_t at = address.rfind(marker);
    if (at == std::string::npos)
        return std::nullopt;
    return std::stol(address.substr(at + marker.size()));
}

TEST_F(LivePeersTest, TheLivePageShowsEverNewPicturesUntilStoppedAndGoesOnWhenStarted)
{
    start_server();
    start_source(10);
    const std::string page = "http://" + std::string(kUser) + ":" + kPassword + "@127.0.0.1:" + std::to_string(m_port)
        + "/Cam0/live.html";
    // The page records each address "videoimage" shows, and counts the
    // picture loop's pending rounds: with none pending and the loop stopped,
    // nothing can ask for another picture.
    auto lines = kov::testing::run_browser({ page,
        "js:window.__shown = [];"
        "setInterval(function () { var s = document.images['videoimage'].src;"
        "  if (window.__shown[window.__shown.length - 1] !== s) window.__shown.push(s); }, 5);"
        "window.__pending = 0; var plain = window.setTimeout;"
        "window.setTimeout = function (f, ms) { if (f !== movie) return plain.call(window, f, ms);"
        "  window.__pending++; return plain.call(window, function () { window.__pending--; f(); }, ms); };"
        "return true;",
        "until:window.__pending > 0 && window.__shown.filter(function (s) { return s.indexOf('live.jpg?') >= 0; }).length >= 5",
        "js:return window.__shown;",
        "js:stop(); return true;",
        "until:window.__pending == 0",
        "js:window.__stopped = [pteller, document.images['videoimage'].src]; return window.__stopped;",
        "js:direction(true); return true;",
        "until:pteller > window.__stopped[0] + 2 && document.images['videoimage'].src != window.__stopped[1]" });
    ASSERT_EQ(lines.size(), 9u) << (lines.empty() ? "" : lines.back());
    std::vector<nlohmann::json> steps;
    for (const auto& line : lines)
        steps.push_back(nlohmann::json::parse(line));
    EXPECT_EQ(steps[2]["value"], true) << lines[2];

    // Every picture shown came from a fresh address, each number above the last.
    std::optional<long> last;
    size_t live = 0;
    for (const auto& shown : steps[3]["value"]) {
        auto number = live_request_number(shown.get<std::string>());
        if (!number)
            continue;
        ++live;
        if (last) {
            EXPECT_GT(*number, *last) << lines[3];
        }
        last = number;
    }
    EXPECT_GE(live, 5u) << lines[3];

    // "O" halts the loop: no round is left to ask for a picture.
    EXPECT_EQ(steps[5]["value"], true) << lines[5];
    EXPECT_TRUE(live_request_number(steps[6]["value"][1].get<std::string>()).has_value()) << lines[6];
    // ">" starts it again.
    EXPECT_EQ(steps[8]["value"], true) << lines[8];
}

} // namespace
} // namespace kov::web::testing
