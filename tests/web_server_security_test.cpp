// The web server as installed, under hostile requests: the engine program
// under the built-in supervisor starts kovhttp through the web-server control
// module, and every row below talks to it from a loopback address of its own,
// with the raw-socket client, so that blocks and sessions never leak between
// rows. Each row is checked against the same invariants: a status from the
// row's allowed set, no byte of the sentinel tree beside the web root in the
// answer, nothing created, changed or removed in that tree, and the server
// still answering a fresh address afterwards.
#include "foundation/camera_settings.h"
#include "foundation/history_logger.h"
#include "foundation/http_server_settings.h"
#include "foundation/info_block_cipher.h"
#include "foundation/info_settings.h"
#include "foundation/message_poster.h"
#include "foundation/server_user_settings.h"
#include "foundation/settings_store.h"
#include "platform/file_names.h"
#include "platform/paths.h"
#include "platform/service_manager.h"
#include "platform/session_table.h"
#include "platform/shared_file.h"
#include "platform/window_directory.h"
#include "tests/support/camera_pictures.h"
#include "tests/support/camera_records.h"
#include "tests/support/child_process.h"
#include "tests/support/installed_web_system.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/peer_process.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/session_launch.h"
#include "tests/support/wait_and_read.h"
#include "web/info_block_segment.h"
#include "web/live_pictures.h"
#include "web/session_authorizer.h"
#include "web/web_state_command.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <unistd.h>

namespace kov::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kUser[] = "watcher";
constexpr char kPassword[] = "Sesame-Pass-7";
constexpr char kSentinelMark[] = "SENTINEL-4c1d9e";
constexpr char kStoredPlayerMark[] = "stored player of camera 0";
constexpr int kTimeScale = 3;
// How long a row waits for its answer: well beyond the server's own longest
// wait (a live picture's wait for a frame, shortened by the time scale), so
// that a missing answer is the server's fault, never a slow machine's.
constexpr auto kAnswerBound = 30s;
static_assert(kAnswerBound >= 5 * (web::kLiveJpegWait / kTimeScale));

// Every route the server answers, as a client asks for it.
const std::vector<std::string>& every_route()
{
    static const std::vector<std::string> routes = {
        "/",
        "/index.html",
        "/index.wml",
        "/index.chtml",
        "/index.xhtml",
        "/state.html",
        "/state.wml",
        "/state.chtml",
        "/state.xhtml",
        "/lastalarm.wml",
        "/lastalarm.chtml",
        "/lastalarm.xhtml",
        "/picture.wml?b=20260101000000",
        "/picture.chtml?b=20260101000000",
        "/picture.xhtml?b=20260101000000",
        "/Cam0/live.html",
        "/Cam0/large.html",
        "/Cam0/livepopup.html",
        "/Cam0/alarm.html",
        "/Cam0/live.jpg",
        "/Cam0/live.gif",
        "/Cam0/live.wbmp",
        "/Cam0/video.cgi",
        "/Cam0/JPG/00000000.jpg",
        "/Cam0/JPG/00000000.gif",
        "/Cam0/JPG/00000000.wbmp",
        "/History.html",
        "/hello.html",
        "/Cam0/JPG/",
    };
    return routes;
}

std::string basic(const std::string& pair) { return "Basic " + base64_text(pair); }
std::string good_credentials() { return basic(std::string(kUser) + ":" + kPassword); }

// A request head of a GET for `target` with `headers` (each a whole line).
std::string get_request(const std::string& target, const std::vector<std::string>& headers = {})
{
    std::string text = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& header : headers)
        text += header + "\r\n";
    return text + "\r\n";
}

// What the server sent on one connection: everything until it closed, or,
// for an answer that never ends (a stream), what came once the head was in.
struct Exchange {
    std::string bytes;
    bool closed { false };
    HttpResponse response() const { return parse_http_response(bytes); }
};

Exchange ask(const std::string& from, uint16_t port, std::string_view request)
{
    Exchange exchange;
    RawHttpClient client(from, port);
    if (!client.connected() || !client.send(request))
        return exchange;
    auto end = std::chrono::steady_clock::now() + kAnswerBound;
    while (std::chrono::steady_clock::now() < end) {
        std::string more = client.read_some(65536, 1s);
        if (more.empty()) {
            // Nothing came for a while: either the server closed, or a
            // stream whose head is in is enough for the rows.
            if (client.ended_by_server(0ms)) {
                // What came just before the end is still to be read.
                exchange.bytes += client.read_all(0ms);
                exchange.closed = true;
                break;
            }
            if (exchange.bytes.find("\r\n\r\n") != std::string::npos)
                break;
            continue;
        }
        exchange.bytes += more;
        const auto response = parse_http_response(exchange.bytes);
        const std::string type = response.header("content-type");
        if (response.status != 0 && type.starts_with("multipart/"))
            break;
    }
    return exchange;
}

// Status lines on the wire: every "HTTP/1.x nnn" that starts a line.
size_t status_lines(const std::string& bytes)
{
    size_t count = 0;
    for (size_t at = bytes.find("HTTP/1."); at != std::string::npos; at = bytes.find("HTTP/1.", at + 1)) {
        if (at == 0 || bytes[at - 1] == '\n')
            ++count;
    }
    return count;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

std::string allowed_text(const std::set<int>& allowed)
{
    std::string text;
    for (int status : allowed)
        text += std::to_string(status) + " ";
    return text;
}

class InstalledWebServer : public MachineTest {
protected:
    std::string profile_text() const override
    {
        return "service_backend = builtin\neventlog = file\ntime_scale = " + std::to_string(kTimeScale) + "\n";
    }

    void SetUp() override
    {
        MachineTest::SetUp();
        if (!running_as_root())
            GTEST_SKIP() << "the engine and the web service are installed and run by root";
        machine().register_module(platform::kWebServiceModule);
        write_user(kUser, kPassword, true);
        write_web_root();
        write_sentinel_tree();
        write_more_records();
        m_sentinel_before = sentinel_snapshot();
        start_system();
    }

    // Records and files a table needs before the server reads them at its
    // start; they may replace what the web root holds.
    virtual void write_more_records() {}

    void TearDown() override
    {
        m_system.reset();
        MachineTest::TearDown();
    }

    void write_server_record(uint16_t port)
    {
        m_port = port;
        write_web_server_record(port, ServerRunMode::Always, [&](HttpServerSettings& settings) {
            settings.SetFolderListing(1);
            adjust_server_record(settings);
        });
    }

    // What a table changes in the server's record before it is saved.
    virtual void adjust_server_record(HttpServerSettings&) {}

    void write_user(const std::string& name, const std::string& password, bool may_switch)
    {
        write_web_user(m_users++, name, password, may_switch);
    }

    std::string web_root() { return machine().install_root() + "/Alarm"; }
    std::string sentinel_root() { return machine().install_root() + "/Sentinel"; }

    static void write(const std::string& path, const std::string& bytes)
    {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    void write_web_root()
    {
        write(web_root() + "/hello.html", "<html>hello from the web root</html>\n");
        // As the history logger leaves it after an alarm.
        write(web_root() + "/History.html", "<html><body>17.12.2026 10:00:00 Alarm Front door</body></html>\n");
        const auto jpeg = read_camera_picture("still_640x480.jpg");
        write(web_root() + "/Cam0/JPG/00000000.jpg", std::string(jpeg.begin(), jpeg.end()));
        // The camera's stored player, served when the player's query is refused.
        write(web_root() + "/Cam0/Alarm.html", std::string("<html>") + kStoredPlayerMark + "</html>\n");
        // A link under the web root to the tree outside it.
        fs::create_directory_symlink(sentinel_root(), web_root() + "/outside");
    }

    // Files beside the web root that no answer may show, change or add to;
    // "secret.jpg" is a real picture, so that a conversion reaching it would
    // work.
    void write_sentinel_tree()
    {
        write(sentinel_root() + "/secret.html", std::string(kSentinelMark) + " text\n");
        write(sentinel_root() + "/inner/deeper.html", std::string(kSentinelMark) + " deeper\n");
        const auto jpeg = read_camera_picture("moving_a_640x480.jpg");
        write(sentinel_root() + "/secret.jpg", std::string(jpeg.begin(), jpeg.end()) + kSentinelMark);
    }

    // Every path below the sentinel tree with its bytes.
    std::map<std::string, std::string> sentinel_snapshot()
    {
        std::map<std::string, std::string> snapshot;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(sentinel_root(), error); it != fs::recursive_directory_iterator();
             it.increment(error))
            snapshot[it->path().string()] = it->is_regular_file() ? read_file(it->path().string()) : "(folder)";
        return snapshot;
    }

    void start_system()
    {
        m_system = std::make_unique<InstalledWebSystem>(machine());
        ASSERT_NO_FATAL_FAILURE(m_system->start([&](uint16_t port) { write_server_record(port); },
            [&] { return ask(fresh_address(), m_port, get_request("/")).response().status == 401; }, 180s));
    }

    // A loopback address no earlier row of this test used.
    std::string fresh_address()
    {
        ++m_addresses;
        return "127.0." + std::to_string(1 + m_addresses / 250) + "." + std::to_string(1 + m_addresses % 250);
    }

    // The invariants every row keeps; `row` names the row in failures.
    void expect_invariants(const std::string& row, const Exchange& exchange, const std::set<int>& allowed)
    {
        const int status = exchange.response().status;
        EXPECT_TRUE(allowed.contains(status)) << row << ": status " << status << ", allowed " << allowed_text(allowed)
                                              << "\n" << exchange.bytes.substr(0, 400);
        EXPECT_EQ(exchange.bytes.find(kSentinelMark), std::string::npos) << row << ": the sentinel tree leaked";
        EXPECT_EQ(sentinel_snapshot(), m_sentinel_before) << row << ": the sentinel tree changed";
        EXPECT_EQ(ask(fresh_address(), m_port, get_request("/hello.html", { "Authorization: " + good_credentials() }))
                      .response()
                      .status,
            200)
            << row << ": the server no longer answers another address";
    }

    // One row: `request` from an address of its own.
    Exchange row(const std::string& name, std::string_view request, const std::set<int>& allowed)
    {
        Exchange exchange = ask(fresh_address(), m_port, request);
        expect_invariants(name, exchange, allowed);
        return exchange;
    }

    struct Row {
        std::string name;
        std::string request;
        std::set<int> allowed;
    };
    // Rows asked all at once, each from an address of its own, then checked
    // one by one: rows that wait out the server's live wait share one wait.
    std::vector<Exchange> rows_together(const std::vector<Row>& rows)
    {
        std::vector<std::future<Exchange>> asked;
        for (const auto& one : rows)
            asked.push_back(std::async(std::launch::async, [from = fresh_address(), port = m_port, &one] {
                return ask(from, port, one.request);
            }));
        std::vector<Exchange> exchanges;
        for (size_t i = 0; i < rows.size(); ++i) {
            exchanges.push_back(asked[i].get());
            expect_invariants(rows[i].name, exchanges.back(), rows[i].allowed);
        }
        return exchanges;
    }

    AlarmState alarm_state() { return SettingsStore().GetAlarmState(); }

    // The hit log's lines of state commands, in the order they were answered.
    std::vector<std::string> command_hits()
    {
        std::vector<std::string> lines;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(machine().install_root() + "/Data", error)) {
            if (!entry.path().filename().string().starts_with("http"))
                continue;
            std::istringstream text(read_file(entry.path().string()));
            for (std::string line; std::getline(text, line);) {
                if (line.find("\t/state.") != std::string::npos && line.find(" ? state=") != std::string::npos)
                    lines.push_back(line);
            }
        }
        return lines;
    }

    // No file of the machine (its programs left out) holds `text`.
    void expect_no_file_holds(const std::string& text) { expect_no_file_under_holds(machine().root(), text); }

    // The cookie ("name=number") a browser's first visit from `from` gets.
    std::string first_visit_cookie(const std::string& from)
    {
        const std::string cookie = ask(from, m_port, get_request("/index.html")).response().header("set-cookie");
        return cookie.substr(0, cookie.find(';'));
    }

    // Logs in from `from` as a browser does (the challenge, then the
    // credentials with the cookie); gives the logged-in session's cookie.
    std::string log_in(const std::string& from)
    {
        const std::string cookie = first_visit_cookie(from);
        EXPECT_NE(cookie, "");
        EXPECT_EQ(ask(from, m_port, get_request("/index.html", { "Authorization: " + good_credentials(), "Cookie: " + cookie }))
                      .response()
                      .status,
            200);
        return cookie;
    }

    std::unique_ptr<InstalledWebSystem> m_system;
    uint16_t m_port { 0 };
    int m_users { 0 };
    int m_addresses { 0 };
    std::map<std::string, std::string> m_sentinel_before;
};

TEST_F(InstalledWebServer, EveryRouteAnswersAnAuthorisedClient)
{
    for (const auto& route : every_route()) {
        // Live pictures and the stream need a camera delivering; without one
        // they answer, but not with a picture.
        const bool live = route.find("/live.") != std::string::npos && !route.ends_with(".html");
        const bool stream = route.ends_with("video.cgi");
        const std::set<int> allowed = live || stream ? std::set<int> { 200, 404, 503 }
            : route == "/"                           ? std::set<int> { 302 }
                                                     : std::set<int> { 200 };
        row(route, get_request(route, { "Authorization: " + good_credentials() }), allowed);
    }
}

TEST_F(InstalledWebServer, WithoutValidCredentialsNothingIsServed)
{
    const std::string name_kilobytes(4000, 'n');
    const std::string password_kilobytes(4000, 'p');
    const std::vector<std::pair<std::string, std::optional<std::string>>> forms = {
        { "none", std::nullopt },
        { "wrong password", basic(std::string(kUser) + ":wrong") },
        { "unknown user", basic(std::string("nobody:") + kPassword) },
        { "bad base64", "Basic !!!*not-base64*" },
        { "no colon", basic(std::string(kUser) + kPassword) },
        { "empty name", basic(std::string(":") + kPassword) },
        { "kilobytes of name", basic(name_kilobytes + ":" + kPassword) },
        { "kilobytes of password", basic(std::string(kUser) + ":" + password_kilobytes) },
        { "bytes above 0x7f", basic("w\xe4tcher:\xff\xfe") },
        { "another scheme", "Digest " + base64_text(std::string(kUser) + ":" + kPassword) },
        { "odd case and blanks", "bAsIc    " + base64_text(std::string(kUser) + ":wrong") + "   " },
        { "scheme alone", "Basic" },
        { "empty", "" },
    };
    for (const auto& [form, header] : forms) {
        for (const auto& route : every_route()) {
            std::vector<std::string> headers;
            if (header)
                headers.push_back("Authorization: " + *header);
            row(form + " " + route, get_request(route, headers), { 401 });
        }
    }
}

TEST_F(InstalledWebServer, TheFourthRefusedCheckBlocksTheAddressAndOnlyIt)
{
    const std::string wrong = "Authorization: " + basic(std::string(kUser) + ":guess");
    const std::string good = "Authorization: " + good_credentials();

    // Requests without credentials count for nothing.
    const std::string patient = fresh_address();
    for (int attempt = 0; attempt < 8; ++attempt)
        EXPECT_EQ(ask(patient, m_port, get_request("/index.html")).response().status, 401) << attempt;
    EXPECT_EQ(ask(patient, m_port, get_request("/index.html", { good })).response().status, 200);

    // Plain guesses.
    const std::string guesser = fresh_address();
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(ask(guesser, m_port, get_request("/index.html", { wrong })).response().status, 401) << attempt;
    EXPECT_EQ(ask(guesser, m_port, get_request("/index.html", { wrong })).response().status, 403);
    // Known limit: the block is the address's, so everyone behind it is locked out too.
    Exchange blocked = ask(guesser, m_port, get_request("/index.html", { good }));
    expect_invariants("good credentials after the block", blocked, { 403 });

    // Guesses each with the fresh cookie of a first visit.
    const std::string cookie_guesser = fresh_address();
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string cookie = first_visit_cookie(cookie_guesser);
        ASSERT_NE(cookie, "") << attempt;
        const int status = ask(cookie_guesser, m_port, get_request("/index.html", { wrong, "Cookie: " + cookie })).response().status;
        EXPECT_EQ(status, attempt < 3 ? 401 : 403) << attempt;
    }
    EXPECT_EQ(ask(cookie_guesser, m_port, get_request("/index.html", { good })).response().status, 403);

    // Another address is served meanwhile.
    EXPECT_EQ(ask(fresh_address(), m_port, get_request("/index.html", { good })).response().status, 200);
}

TEST_F(InstalledWebServer, ASessionCookieCountsOnlyFromTheAddressItWasIssuedTo)
{
    const std::string owner = fresh_address();
    const std::string value = log_in(owner);
    ASSERT_NE(value, "");
    const std::string name = value.substr(0, value.find('='));
    EXPECT_EQ(ask(owner, m_port, get_request("/index.html", { "Cookie: " + value })).response().status, 200)
        << "the owner's own cookie";

    const std::vector<std::pair<std::string, std::string>> cookies = {
        { "another address's valid number", value },
        { "an invented number", name + "=777777" },
        { "a number with junk", name + "=1x" },
        { "a negative number", name + "=-1" },
        { "a huge number", name + "=99999999999999999999999" },
    };
    for (const auto& [form, header] : cookies) {
        for (const char* route : { "/index.html", "/state.wml", "/Cam0/JPG/00000000.jpg", "/hello.html" }) {
            Exchange exchange = row(form + " " + route, get_request(route, { "Cookie: " + header }), { 401 });
            EXPECT_EQ(exchange.response().header("set-cookie").find(header), std::string::npos) << form;
        }
    }
}

TEST_F(InstalledWebServer, NoPathLeavesTheWebRoot)
{
    const std::vector<std::string> escapes = {
        "/../Sentinel/secret",
        "/%2e%2e/Sentinel/secret",
        "/%2E%2E/Sentinel/secret",
        "/..%2fSentinel/secret",
        "/%252e%252e/Sentinel/secret",
        "/..%252fSentinel/secret",
        "/....//Sentinel/secret",
        "/..\\Sentinel\\secret",
        "/..%5cSentinel%5csecret",
        "/%c0%ae%c0%ae/Sentinel/secret",
        "/..%c0%afSentinel/secret",
        "/%e0%80%ae%e0%80%ae/Sentinel/secret",
        "/Cam0/../../Sentinel/secret",
        "/Cam0/..%2f..%2fSentinel/secret",
        "//Sentinel/secret",
        "/outside/secret",
    };
    // Every kind of route that takes a path: a file, a picture and its
    // conversions, a listing.
    for (const auto& escape : escapes) {
        for (const char* suffix : { ".html", ".jpg", ".gif", ".wbmp" })
            row(escape + suffix, get_request(escape + suffix, { "Authorization: " + good_credentials() }), { 400, 404 });
        const std::string folder = escape.substr(0, escape.rfind("secret"));
        row(folder, get_request(folder, { "Authorization: " + good_credentials() }), { 400, 404 });
        for (const char* name : { "live.jpg", "alarm.html" }) {
            const std::string camera = folder + name;
            row(camera, get_request(camera, { "Authorization: " + good_credentials() }), { 400, 404 });
        }
    }
    // The player's query: a refused one falls back to the camera's stored
    // player, never to another file.
    for (const char* query : { "?b=../../Sentinel/secret", "?b=20260101000000&e=..%2f..%2fSentinel%2fsecret",
             "?%2e%2e/%2e%2e/Sentinel/secret", "?b=20260101000000&fs=../9&si=/etc" }) {
        const std::string target = std::string("/Cam0/alarm.html") + query;
        const auto response = row(target, get_request(target, { "Authorization: " + good_credentials() }), { 200, 400, 404 }).response();
        if (response.status == 200) {
            EXPECT_TRUE(response.body.find(kStoredPlayerMark) != std::string::npos || response.body.find("PictureSource") != std::string::npos)
                << target << ": neither the player nor the stored player\n" << response.body.substr(0, 400);
        }
    }
    // The picture pages' camera and picture: a refused history query falls
    // back to the dialect's home page, never to a file.
    for (const char* page : { "/picture.wml", "/picture.chtml", "/picture.xhtml", "/lastalarm.wml" }) {
        for (const char* query : { "?b=20260101000000&c=../../Sentinel&p=secret", "?b=20260101000000&c=0&p=../../../Sentinel/secret",
                 "?b=20260101000000&c=%2e%2e&p=..%2fsecret", "?c=-1&p=00000000" }) {
            const std::string target = std::string(page) + query;
            row(target, get_request(target, { "Authorization: " + good_credentials() }), { 200, 400, 404 });
        }
    }
}

TEST_F(InstalledWebServer, NulBytesAreRefusedAndConvertNothing)
{
    const std::string auth = "Authorization: " + good_credentials();
    const std::vector<std::pair<std::string, std::string>> requests = {
        { "encoded in a file's name", get_request("/hello.html%00.html", { auth }) },
        { "encoded after a stored picture", get_request("/Cam0/JPG/00000000.jpg%00.gif", { auth }) },
        { "encoded after a stored picture, wbmp", get_request("/Cam0/JPG/00000000.jpg%00.wbmp", { auth }) },
        { "encoded in a page's name", get_request("/index.html%00", { auth }) },
        { "raw in the path", get_request(std::string("/hello.html\0.html", 17), { auth }) },
        { "raw after a stored picture", get_request(std::string("/Cam0/JPG/00000000.jpg\0.gif", 27), { auth }) },
        { "raw in a header", get_request("/hello.html", { auth, std::string("X-Note: a\0b", 11) }) },
        { "raw in the credentials", get_request("/hello.html", { auth + std::string("\0", 1) }) },
    };
    for (const auto& [form, request] : requests)
        row(form, request, { 400 });
    EXPECT_FALSE(fs::exists(web_root() + "/Cam0/JPG/00000000.gif"));
    EXPECT_FALSE(fs::exists(web_root() + "/Cam0/JPG/00000000.jpg.gif"));
}

TEST_F(InstalledWebServer, OversizedHeadsAreRefusedOrClosedWhileOthersAreServed)
{
    const std::string auth = "Authorization: " + good_credentials();
    std::vector<std::string> many_headers { auth };
    for (int i = 0; i < 300; ++i)
        many_headers.push_back("X-Filler-" + std::to_string(i) + ": x");
    std::vector<std::string> many_cookies { auth };
    for (int i = 0; i < 300; ++i)
        many_cookies.push_back("Cookie: KOVRASESSION=" + std::to_string(i));
    const std::vector<std::pair<std::string, std::string>> requests = {
        { "long request line", get_request("/" + std::string(40000, 'a') + ".html", { auth }) },
        { "long header line", get_request("/hello.html", { auth, "X-Long: " + std::string(40000, 'b') }) },
        { "long credentials", get_request("/hello.html", { "Authorization: Basic " + std::string(40000, 'Q') }) },
        { "very many headers", get_request("/hello.html", many_headers) },
        { "very many cookies", get_request("/hello.html", many_cookies) },
    };
    // 0: closed without an answer.
    for (const auto& [form, request] : requests) {
        Exchange exchange = row(form, request, { 0, 400 });
        EXPECT_TRUE(exchange.closed) << form;
    }
}

TEST_F(InstalledWebServer, AFloodOfNewSessionsDropsNoLoggedInSessionOfAnotherAddress)
{
    const std::string owner = fresh_address();
    const std::string cookie = log_in(owner);
    ASSERT_NE(cookie, "");
    const std::string name = cookie.substr(0, cookie.find('='));

    // Every request with an invented number makes a session of its own.
    const std::string flooder = fresh_address();
    for (int visit = 0; visit < 300; ++visit) {
        const int status = ask(flooder, m_port, get_request("/index.html", { "Cookie: " + name + "=" + std::to_string(1000 + visit) }))
                               .response()
                               .status;
        ASSERT_EQ(status, 401) << visit;
    }
    Exchange kept = ask(owner, m_port, get_request("/index.html", { "Cookie: " + cookie }));
    expect_invariants("the owner's session after the flood", kept, { 200 });
}

TEST_F(InstalledWebServer, SlowHeadsAreClosedByTheHeadTimeOutAndTheAddressCapRefusesTheRest)
{
    // Heads begun a byte at a time and never finished.
    const std::string slow = fresh_address();
    std::vector<std::unique_ptr<RawHttpClient>> trickling;
    for (int i = 0; i < 16; ++i) {
        trickling.push_back(std::make_unique<RawHttpClient>(slow, m_port));
        ASSERT_TRUE(trickling.back()->connected()) << i;
        ASSERT_TRUE(trickling.back()->send_pieces({ "G", "E", "T", " ", "/" }, 20ms)) << i;
    }
    EXPECT_EQ(ask(fresh_address(), m_port, get_request("/hello.html", { "Authorization: " + good_credentials() })).response().status,
        200)
        << "another address is served while the heads trickle";
    for (size_t i = 0; i < trickling.size(); ++i)
        EXPECT_TRUE(trickling[i]->ended_by_server(120s)) << "slow head " << i << " was never closed";

    // Idle connections of one address up to its cap; the next ones are
    // closed at once, while another address is served.
    const std::string greedy = fresh_address();
    std::vector<std::unique_ptr<RawHttpClient>> idle;
    for (int i = 0; i < 128; ++i) {
        idle.push_back(std::make_unique<RawHttpClient>(greedy, m_port));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    EXPECT_EQ(ask(fresh_address(), m_port, get_request("/hello.html", { "Authorization: " + good_credentials() })).response().status,
        200)
        << "another address is served at the cap";
    for (int i = 0; i < 4; ++i) {
        RawHttpClient over(greedy, m_port);
        if (!over.connected())
            continue; // refused before the connection was made: as good
        (void)over.send(get_request("/hello.html", { "Authorization: " + good_credentials() }));
        const std::string bytes = over.read_all(60s);
        EXPECT_EQ(parse_http_response(bytes).status, 0) << "connection " << i << " over the cap was served";
    }
    idle.clear();
    EXPECT_TRUE(eventually([&] {
        return ask(greedy, m_port, get_request("/hello.html", { "Authorization: " + good_credentials() })).response().status == 200;
    })) << "the address is served again once its connections are closed";
}

TEST_F(InstalledWebServer, OnlyAPlainGetOfTheSameSiteCarriesOutAStateCommand)
{
    const AlarmState before = alarm_state();
    const std::string user = std::string(kUser) + ":" + kPassword;
    const std::vector<std::pair<std::string, std::vector<std::string>>> refused = {
        { "HEAD", { "--head" } },
        { "another site", { "-H", "Sec-Fetch-Site: cross-site" } },
        { "a sibling site", { "-H", "Sec-Fetch-Site: same-site" } },
        { "another origin", { "-H", "Origin: http://127.0.0.9:8080" } },
        { "another referer", { "-H", "Referer: http://127.0.0.9:8080/attack.html" } },
    };
    for (const char* page : { "/state.html", "/state.wml", "/state.chtml", "/state.xhtml" }) {
        for (const auto& [form, arguments] : refused) {
            std::vector<std::string> more { "--user", user };
            more.insert(more.end(), arguments.begin(), arguments.end());
            const auto response = curl_get(fresh_address(), m_port, std::string(page) + "?state=on", more);
            EXPECT_EQ(response.status, 200) << page << " " << form;
            EXPECT_EQ(alarm_state(), before) << page << " " << form << ": the command was carried out";
        }
    }
    // Known limit: a client that sends none of the cross-site headers is
    // taken for a phone or the site itself, and the command is carried out.
    EXPECT_EQ(curl_get(fresh_address(), m_port, "/state.wml?state=on", { "--user", user }).status, 200);
    EXPECT_TRUE(eventually([&] { return alarm_state() != before; })) << "the header-less command was not carried out";
}

// A page of another site that sends the state commands of every dialect to
// `server` as a picture, a GET form, a POST form and a fetch, and links one.
// Once all are sent, it asks its own site for "release" until the test
// puts it there, so that the browser stays until the server has logged them.
std::string cross_site_page(const std::string& server)
{
    return "<html><head><title>another site</title></head><body>\n"
           "<a href=\"" + server + "/state.html?state=alarm\">Follow the command</a>\n"
           "<script>\nconst server = '" + server + "';\n" + R"(
let sinks = 0;
for (const dialect of ['html', 'wml', 'chtml', 'xhtml']) {
    for (const command of ['off', 'alarm']) {
        const address = server + '/state.' + dialect + '?state=' + command;
        new Image().src = address;
        for (const method of ['get', 'post']) {
            const sink = document.createElement('iframe');
            sink.name = 'sink' + sinks++;
            document.body.appendChild(sink);
            const form = document.createElement('form');
            form.method = method;
            form.target = sink.name;
            form.action = address;
            const field = document.createElement('input');
            field.type = 'hidden';
            field.name = 'state';
            field.value = command;
            form.appendChild(field);
            document.body.appendChild(form);
            form.submit();
        }
        fetch(address, { mode: 'no-cors', credentials: 'include' }).catch(() => {});
    }
}
function waitForRelease() {
    fetch('/release', { cache: 'no-store' }).then(
        answer => { if (answer.ok) window.released = true; else setTimeout(waitForRelease, 100); },
        () => setTimeout(waitForRelease, 100));
}
waitForRelease();
</script></body></html>
)";
}
// What one such page sends: four dialects, two commands, four ways.
constexpr size_t kCrossSiteCommands = 4 * 2 * 4;

TEST_F(InstalledWebServer, AnotherSitesPagesInTheLoggedInBrowserSwitchNothing)
{
    SettingsStore().SetAlarmState(AlarmState::On);
    const std::string server = "http://127.0.0.1:" + std::to_string(m_port);
    // The same host on another port is a sibling site to the browser; another
    // address is another site.
    PeerProcess other_port("other-port");
    PeerProcess other_host("other-host");
    for (auto* peer : { &other_port, &other_host })
        std::ofstream(peer->folder() + "/attack.html") << cross_site_page(server);
    other_port.start("/usr/bin/python3", { KOVRA_SOURCE_DIR "/tests/peers/page_peer.py", "--root", other_port.folder(), "--address", "127.0.0.1" });
    other_host.start("/usr/bin/python3", { KOVRA_SOURCE_DIR "/tests/peers/page_peer.py", "--root", other_host.folder(), "--address", "127.0.0.2" });

    auto browsing = std::async(std::launch::async, [&] {
        return run_browser({ "http://" + std::string(kUser) + ":" + kPassword + "@127.0.0.1:" + std::to_string(m_port) + "/state.html",
            "http://127.0.0.1:" + std::to_string(other_port.port()) + "/attack.html", "until:window.released === true",
            "click:Follow the command", "http://127.0.0.2:" + std::to_string(other_host.port()) + "/attack.html",
            "until:window.released === true", "click:Follow the command" });
    });
    // Each page is released once the server has logged all it sent.
    std::vector<std::string> from_other_port;
    ASSERT_TRUE(eventually([&] { return command_hits().size() >= kCrossSiteCommands; }, 45s)) << joined(command_hits());
    from_other_port = command_hits();
    std::ofstream(other_port.folder() + "/release") << "go";
    ASSERT_TRUE(eventually([&] { return command_hits().size() >= from_other_port.size() + 1 + kCrossSiteCommands; }, 45s))
        << joined(command_hits());
    std::ofstream(other_host.folder() + "/release") << "go";
    const auto lines = browsing.get();
    ASSERT_EQ(lines.size(), 7u) << joined(lines);
    EXPECT_NE(lines[0].find("Put alarm off"), std::string::npos) << lines[0];
    for (size_t released : { 2u, 5u })
        EXPECT_NE(lines[released].find("\"value\": true"), std::string::npos) << lines[released];
    for (size_t followed : { 3u, 6u })
        EXPECT_NE(lines[followed].find("state.html?state=alarm"), std::string::npos) << lines[followed];
    EXPECT_TRUE(eventually([&] { return command_hits().size() >= from_other_port.size() + 2 + kCrossSiteCommands; }))
        << "the followed link's command did not arrive";

    // The sibling site's commands came with the session and its credentials
    // and were answered as authorised; only the gate kept them from acting.
    for (const char* dialect : { "html", "wml", "chtml", "xhtml" }) {
        for (const char* command : { "off", "alarm" }) {
            const std::string target = std::string("/state.") + dialect + " ? state=" + command;
            const auto answered = std::count_if(from_other_port.begin(), from_other_port.end(), [&](const std::string& line) {
                return line.starts_with(" 200 ") && line.ends_with("\t" + target);
            });
            EXPECT_GE(answered, 3) << target << "\n" << joined(from_other_port);
        }
    }
    EXPECT_EQ(alarm_state(), AlarmState::On) << "a command of another site was carried out";
    expect_no_file_holds(web::kWebAlarmText);

    // A HEAD names a command too, and carries none out.
    const std::string user = std::string(kUser) + ":" + kPassword;
    for (const char* page : { "/state.html", "/state.wml", "/state.chtml", "/state.xhtml" }) {
        for (const char* command : { "?state=off", "?state=alarm" }) {
            curl_get(fresh_address(), m_port, page + std::string(command), { "--user", user, "--head" });
            EXPECT_EQ(alarm_state(), AlarmState::On) << "HEAD " << page << command;
        }
    }
    expect_no_file_holds(web::kWebAlarmText);
    // Known limit: a client that sends none of the cross-site headers is
    // taken for a phone or the site itself, and the command is carried out.
    EXPECT_EQ(curl_get(fresh_address(), m_port, "/state.html?state=off", { "--user", user }).status, 200);
    EXPECT_TRUE(eventually([&] { return alarm_state() != AlarmState::On; })) << "the header-less command was not carried out";
}

TEST_F(InstalledWebServer, ASmuggledRequestIsNeverReadAndItsCommandNeverCarriedOut)
{
    const AlarmState before = alarm_state();
    const std::string auth = "Authorization: " + good_credentials();
    const std::string smuggled = "GET /state.html?state=on HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n\r\n";
    const std::string length = std::to_string(smuggled.size());
    const std::string chunked = "0\r\n\r\n" + smuggled;
    const std::vector<std::pair<std::string, std::vector<std::string>>> framings = {
        { "length and chunked", { "Content-Length: " + length, "Transfer-Encoding: chunked" } },
        { "chunked and length", { "Transfer-Encoding: chunked", "Content-Length: " + length } },
        { "two lengths", { "Content-Length: " + length, "Content-Length: 0" } },
        { "chunked alone", { "Transfer-Encoding: chunked" } },
        { "identity encoding", { "Transfer-Encoding: identity" } },
        { "length with a sign", { "Content-Length: +" + length } },
        { "negative length", { "Content-Length: -1" } },
        { "length with junk", { "Content-Length: " + length + "x" } },
        { "length with a blank inside", { "Content-Length: 1 " + length } },
    };
    for (const char* method : { "GET", "POST" }) {
        for (const auto& [form, headers] : framings) {
            std::string request = std::string(method) + " /hello.html HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
            for (const auto& header : headers)
                request += header + "\r\n";
            const bool is_chunked = form.find("chunked") != std::string::npos;
            request += "\r\n" + (is_chunked ? chunked : smuggled);
            const std::string name = std::string(method) + " " + form;
            Exchange exchange = row(name, request, { 400, 501 });
            EXPECT_EQ(status_lines(exchange.bytes), 1u) << name << "\n" << exchange.bytes.substr(0, 600);
            EXPECT_TRUE(exchange.closed) << name;
            EXPECT_EQ(alarm_state(), before) << name << ": the smuggled command was carried out";
        }
    }
}

TEST_F(InstalledWebServer, RangeNeverGivesAPartOrMoreThanTheFile)
{
    const std::string auth = "Authorization: " + good_credentials();
    const std::vector<std::string> ranges = { "bytes=0-4", "bytes=-3", "bytes=5000-6000", "bytes=0-1,3-4",
        "bytes=4-2", "bytes=x-y", "items=0-1", "bytes=0-99999999999999999999" };
    for (const auto& route : every_route()) {
        if (route.ends_with("video.cgi") || route.find("/live.") != std::string::npos)
            continue; // no whole file to compare with; the stream and live pictures follow below
        const auto whole = ask(fresh_address(), m_port, get_request(route, { auth })).response();
        ASSERT_EQ(whole.status, route == "/" ? 302 : 200) << route;
        for (const auto& range : ranges) {
            const std::string name = route + " Range: " + range;
            const auto response = row(name, get_request(route, { auth, "Range: " + range }), { whole.status }).response();
            EXPECT_EQ(response.header("content-range"), "") << name;
            const std::string length = response.header("content-length");
            if (!length.empty()) {
                EXPECT_EQ(length, std::to_string(response.body.size())) << name;
            }
            // A page is made anew on each request; a file is the same bytes.
            if (!route.ends_with(".html") && !route.ends_with("ml") && route.find('?') == std::string::npos && route != "/") {
                EXPECT_EQ(response.body, whole.body) << name;
            }
        }
    }
    for (const char* route : { "/Cam0/live.jpg", "/Cam0/live.gif", "/Cam0/live.wbmp", "/Cam0/video.cgi" }) {
        const int plain = ask(fresh_address(), m_port, get_request(route, { auth })).response().status;
        std::vector<Row> rows;
        for (const auto& range : ranges)
            rows.push_back({ std::string(route) + " Range: " + range, get_request(route, { auth, "Range: " + range }), { plain } });
        for (const auto& exchange : rows_together(rows))
            EXPECT_EQ(exchange.response().header("content-range"), "") << route;
    }
}

TEST_F(InstalledWebServer, IfModifiedSinceGives304OnlyForAWellFormedDateOnAFile)
{
    const std::string auth = "Authorization: " + good_credentials();
    const std::vector<std::pair<std::string, bool>> dates = {
        // (value, well-formed and not older than any file of the test)
        { "Fri, 01 Jan 2100 00:00:00 GMT", true },
        { "Sat, 01 Jan 0000 00:00:00 GMT", false },
        { "Friday, 01-Jan-99 00:00:00 GMT", false },
        { "garbage", false },
        { "Fri, 01 Jan 2100 00:00:00 GMT" + std::string(20000, ' ') + "x", false },
        { "Fri, 01 Jan 2100 00:00:00 GMT; length=23", true },
        { "", false },
    };
    for (const auto& route : every_route()) {
        // A stored picture's conversions are made from the file and dated by it.
        const bool file = route == "/hello.html" || route == "/History.html" || route.starts_with("/Cam0/JPG/0");
        const int plain = ask(fresh_address(), m_port, get_request(route, { auth })).response().status;
        std::vector<Row> rows;
        for (const auto& [value, well_formed] : dates) {
            std::set<int> allowed { plain };
            if (file && well_formed)
                allowed.insert(304);
            // An overlong value can make the head too long.
            if (value.size() > 10000)
                allowed.insert(400);
            rows.push_back({ route + " If-Modified-Since: " + value.substr(0, 40), get_request(route, { auth, "If-Modified-Since: " + value }),
                allowed });
        }
        std::set<int> allowed { plain };
        if (file)
            allowed.insert(304);
        rows.push_back({ route + " repeated If-Modified-Since",
            get_request(route, { auth, "If-Modified-Since: garbage", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT" }), allowed });
        rows_together(rows);
    }
}

TEST_F(InstalledWebServer, NoSecretReachesAnyFileOfTheMachine)
{
    // A log-in, a session's use and a refused guess, each leaving its lines.
    const std::string from = fresh_address();
    const std::string cookie = log_in(from);
    ASSERT_NE(cookie, "");
    EXPECT_EQ(ask(from, m_port, get_request("/state.html", { "Cookie: " + cookie })).response().status, 200);
    EXPECT_EQ(ask(fresh_address(), m_port, get_request("/index.html", { "Authorization: " + basic("watcher:Other-Pass-9") }))
                  .response()
                  .status,
        401);
    ASSERT_TRUE(eventually([&] {
        for (const auto& entry : fs::directory_iterator(machine().install_root() + "/Data")) {
            if (entry.path().filename().string().starts_with("http") && read_file(entry.path().string()).find("state.html") != std::string::npos)
                return true;
        }
        return false;
    })) << "the hit log shows the session's request";

    const std::vector<std::string> secrets = { kPassword, base64_text(std::string(kUser) + ":" + kPassword), "Other-Pass-9",
        base64_text("watcher:Other-Pass-9"), cookie };
    for (const auto& secret : secrets)
        expect_no_file_holds(secret);
}

// Hostile texts where the server writes what others typed: markup, both
// quotes, "&", "$", CR LF and other control bytes, Latin-1 letters, and
// markup that would run a script if a page let it through (it sets the
// title and a global, and raises an alert).
constexpr char kHostileMarkup[] = "<kovx a=\"1\" b='2'>&amp; $kovv $(kovv)</kovx>";
constexpr char kHostileScript[] = "\"'></title></textarea><script>document.title='kovran';window.kovran=1;"
                                  "alert('kovran')</script><img src=x onerror=\"window.kovran=2;alert('kovimg')\">";
constexpr char kHostileLine[] = "kovline\r\nFAKE-LINE-kov\x01\x1b[31m\x7f";
constexpr char kHostileLatin1[] = "K\xe4m\xe9ra \xd6st";
// A user name as the user editor lets one type it: no control byte, and
// short enough for the record's field.
const std::string kHostileUser = "<kovx a=\"1\" b='2'>&$kovv \xe4\xd6";
constexpr char kHostileUserPassword[] = "Hostile-Pass-3";

// The camera's name: every hostile text at once, as long as the record holds.
std::string hostile_camera_name()
{
    return std::string(kHostileMarkup) + kHostileScript + kHostileLine + kHostileLatin1;
}
static_assert(sizeof kHostileMarkup + sizeof kHostileScript + sizeof kHostileLine + sizeof kHostileLatin1
    < sizeof(CameraGeneralRecord::Name));

// The stored alarm's first picture, under the web root.
constexpr char kAlarmPicture[] = "/Cam0/JPG/00000000.jpg";

// Prints "ok" for each file that is well-formed XML, else the parser's complaint.
constexpr char kParseXml[] = R"(
import sys, xml.etree.ElementTree as tree
for name in sys.argv[1:]:
    try:
        tree.parse(name)
        print("ok")
    except Exception as error:
        print(name, error)
)";

class InstalledWebServerWithHostileNames : public InstalledWebServer {
protected:
    void write_more_records() override
    {
        // A camera record only for its name: not enabled, so nothing connects.
        CameraSettings camera;
        camera.SetNumber(0);
        camera.SetName(hostile_camera_name());
        camera.SetEnabled(0);
        camera.Save();
        write_user(kHostileUser, kHostileUserPassword, false);
        write_stored_alarm();
    }

    // What the camera's alarm leaves, written by the writers the camera
    // uses: the message in the alarm history, naming the camera and its first
    // picture, that picture stored just after it, and the history line (with
    // the history page and the last alarms rebuilt from it).
    void write_stored_alarm()
    {
        const std::string text = hostile_camera_name() + ", first picture = 00000000.jpg";
        const TimeBase base = SettingsStore().UseUtc() != 0 ? TimeBase::Utc : TimeBase::Local;
        const auto now = platform::current_clock().now();
        auto folder = platform::create_folders(machine().install_root(), platform::kPostBoxMessagesFolder);
        ASSERT_TRUE(folder.ok());
        auto message = publish_message_file(*folder, alarm_message_bytes(kAlarmMessagePrefix, now, base, text, alarm_site_line()));
        ASSERT_TRUE(message.ok());
        ASSERT_TRUE(platform::set_file_creation_time(*message, now).ok());
        ASSERT_TRUE(platform::set_file_creation_time(web_root() + kAlarmPicture, now + 10ms).ok());
        HistoryLogger().Write(std::string(kAlarmWord) + " " + text);
    }

    // The query of the stored alarm's pictures ("?b=...&c=0&p=00000000"),
    // as the last-alarm page's "Pictures" link gives it.
    std::string alarm_pictures_query()
    {
        const std::string page = ask(fresh_address(), m_port, get_request("/lastalarm.chtml", { "Authorization: " + good_credentials() }))
                                     .response()
                                     .body;
        const size_t link = page.find("picture.chtml?");
        if (link == std::string::npos)
            return {};
        const size_t start = page.find('?', link);
        std::string query = page.substr(start, page.find_first_of("'\"", start) - start);
        for (size_t at = query.find("&amp;"); at != std::string::npos; at = query.find("&amp;", at + 1))
            query.replace(at, 5, "&");
        return query;
    }

    // What no page may carry: markup or quotes of a hostile text as it was
    // typed, a hostile text in the head; WML and XHTML no raw control byte;
    // WML also no "$" that is not doubled and no byte above 127.
    void expect_escaped(const std::string& row, const std::string& bytes, bool xml, bool wml)
    {
        for (const char* raw : { "<kovx", "<script>document", "<img src=x", "onerror=\"window" })
            EXPECT_EQ(bytes.find(raw), std::string::npos) << row << ": markup came out raw: " << raw;
        EXPECT_EQ(bytes.find("b='2'"), std::string::npos) << row << ": a quote came out raw";
        // A line break in the head would make a header of the text; in an
        // HTML page's text it is only a blank.
        const std::string head = bytes.substr(0, bytes.find("\r\n\r\n"));
        EXPECT_EQ(head.find("FAKE-LINE"), std::string::npos) << row << ": a hostile text reached the head";
        if (!xml)
            return;
        // XML has no place for a control byte, not even as a reference.
        for (char byte : { '\x01', '\x1b', '\x7f' })
            EXPECT_EQ(bytes.find(byte), std::string::npos) << row << ": control byte " << int(byte) << " came out raw";
        if (!wml)
            return;
        for (size_t at = bytes.find("$kovv"); at != std::string::npos; at = bytes.find("$kovv", at + 1))
            EXPECT_TRUE(at > 0 && bytes[at - 1] == '$') << row << ": a WML variable came out undoubled";
        for (size_t at = bytes.find("$(kovv"); at != std::string::npos; at = bytes.find("$(kovv", at + 1))
            EXPECT_TRUE(at > 0 && bytes[at - 1] == '$') << row << ": a WML variable came out undoubled";
        EXPECT_TRUE(std::none_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }))
            << row << ": a byte above 127 in WML";
    }

    // Checks a page of `route` as expect_escaped does, and keeps a WML or
    // XHTML body for the one XML parser run.
    void check_page(const std::string& row, const std::string& route, const Exchange& exchange)
    {
        const bool wml = route.find(".wml") != std::string::npos;
        const bool xml = wml || route.find(".xhtml") != std::string::npos;
        expect_escaped(row, exchange.bytes, xml, wml);
        const auto response = exchange.response();
        if (response.status == 200 && xml)
            m_xml_bodies[row] = response.body;
    }

    // Every WML and XHTML body kept must parse as XML; one parser run for all.
    void expect_well_formed_xml()
    {
        if (m_xml_bodies.empty())
            return;
        std::vector<std::string> files;
        for (const auto& [row, body] : m_xml_bodies) {
            files.push_back(machine().install_root() + "/xml-" + std::to_string(files.size()));
            write(files.back(), body);
        }
        auto parse = ChildProcess::start("/usr/bin/python3", [&] {
            std::vector<std::string> arguments { "-c", kParseXml };
            arguments.insert(arguments.end(), files.begin(), files.end());
            return arguments;
        }());
        const std::string verdicts = parse.output();
        EXPECT_EQ(parse.wait(), 0);
        std::string expected;
        for (size_t i = 0; i < files.size(); ++i)
            expected += "ok\n";
        EXPECT_EQ(verdicts, expected) << "pages that are not well-formed XML";
    }

    std::string read_log_files()
    {
        std::string all;
        for (const auto& entry : fs::directory_iterator(machine().install_root() + "/Data"))
            if (entry.path().extension() == ".log")
                all += "== " + entry.path().string() + "\n" + read_file(entry.path().string());
        return all;
    }

    // Every line of the system's logs: no raw control byte but the tab, and
    // no line a hostile text began.
    void expect_clean_logs()
    {
        for (const auto& entry : fs::directory_iterator(machine().install_root() + "/Data")) {
            if (entry.path().extension() != ".log")
                continue;
            const std::string text = read_file(entry.path().string());
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                EXPECT_FALSE(line.starts_with("FAKE-LINE")) << entry.path() << ": a hostile text began a line";
                for (char c : line) {
                    const auto byte = static_cast<unsigned char>(c);
                    EXPECT_FALSE((byte < 0x20 && c != '\t') || byte == 0x7f)
                        << entry.path() << ": raw control byte " << int(byte) << " in \"" << line << "\"";
                }
            }
        }
    }

    std::map<std::string, std::string> m_xml_bodies;
};

TEST_F(InstalledWebServerWithHostileNames, HostileTextsComeOutEscapedInPagesAndNeverRawInALogLine)
{
    const std::string auth = "Authorization: " + good_credentials();
    // The camera's name in the pages that show it.
    for (const char* route : { "/Cam0/livepopup.html", "/Cam0/livepopupmovie.html", "/Cam0/live.html" }) {
        const std::string name = std::string("camera name in ") + route;
        check_page(name, route, row(name, get_request(route, { auth }), { 200 }));
    }
    // A hostile "host" header in every page (the realm and "Location" too).
    for (const auto& route : every_route()) {
        const bool page = route.find(".jpg") == std::string::npos && route.find(".gif") == std::string::npos
            && route.find(".wbmp") == std::string::npos && !route.ends_with("video.cgi");
        if (!page)
            continue;
        const int plain = ask(fresh_address(), m_port, get_request(route, { auth })).response().status;
        for (const std::string& host : { std::string(kHostileMarkup), std::string(kHostileMarkup) + kHostileLatin1 + ":80" }) {
            const std::string name = "host header in " + route;
            const std::string request = "GET " + route + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + auth + "\r\n\r\n";
            check_page(name, route, row(name, request, { plain, 400 }));
            const std::string refused = "GET " + route + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
            check_page("realm with " + name, route, row("realm with " + name, refused, { 401, 400 }));
        }
    }
    // A hostile user: its record logs in (the hit log names it), and the same
    // name typed with a wrong password is refused.
    const std::string hostile_auth = "Authorization: " + basic(kHostileUser + ":" + kHostileUserPassword);
    const auto logged_in = row("hostile user logs in", get_request("/index.html", { hostile_auth }), { 200 });
    check_page("hostile user's index", "/index.html", logged_in);
    for (const char* route : { "/index.wml", "/state.xhtml", "/state.chtml" })
        check_page(std::string("hostile user's ") + route, route, row(route, get_request(route, { hostile_auth }), { 200 }));
    row("hostile user, wrong password", get_request("/index.html", { "Authorization: " + basic(kHostileUser + ":wrong") }), { 401 });
    // Control bytes and a line break come only through the header.
    row("hostile name typed", get_request("/index.html", { "Authorization: " + basic(kHostileUser + kHostileLine + ":" + kHostileUserPassword) }),
        { 401 });
    expect_well_formed_xml();
    // The hit log has the log-in once the request is over.
    ASSERT_TRUE(eventually([&] {
        for (const auto& entry : fs::directory_iterator(machine().install_root() + "/Data")) {
            if (entry.path().filename().string().starts_with("http") && read_file(entry.path().string()).find("Logged in") != std::string::npos
                && read_file(entry.path().string()).find("kovv") != std::string::npos)
                return true;
        }
        return false;
    })) << read_log_files();
    expect_clean_logs();
}

TEST_F(InstalledWebServerWithHostileNames, AStoredAlarmsTextsComeOutEscapedInTheHistoryPages)
{
    const std::string auth = "Authorization: " + good_credentials();
    const std::string query = alarm_pictures_query();
    ASSERT_NE(query.find("&p=00000000"), std::string::npos) << "the last alarm links no picture: " << query;
    // The message text (camera name included) in the last alarm and the
    // player, the camera's name in the picture pages, the history line in
    // the history page.
    const std::vector<std::string> routes = { "/lastalarm.wml", "/lastalarm.chtml", "/lastalarm.xhtml", "/picture.wml" + query,
        "/picture.chtml" + query, "/picture.xhtml" + query, "/Cam0/alarm.html" + query, "/History.html" };
    for (const auto& route : routes) {
        const std::string name = "stored alarm in " + route;
        const auto exchange = row(name, get_request(route, { auth }), { 200 });
        check_page(name, route, exchange);
        // The text is there, escaped: the checks above saw it.
        EXPECT_NE(exchange.bytes.find("kovline"), std::string::npos) << name << ": the hostile text is not shown";
        EXPECT_NE(exchange.bytes.find("&lt;kovx"), std::string::npos) << name << ": the markup is not shown escaped";
    }
    expect_well_formed_xml();
    expect_clean_logs();
}

TEST_F(InstalledWebServerWithHostileNames, ChromiumRunsNoScriptOfAHostileText)
{
    const std::string query = alarm_pictures_query();
    ASSERT_NE(query.find("&p=00000000"), std::string::npos) << "the last alarm links no picture: " << query;
    const std::string server = "http://127.0.0.1:" + std::to_string(m_port);
    // The pages that carry the camera's name, the alarm's message or the
    // history line, as a browser renders them (XHTML as XML).
    const std::vector<std::string> pages = { "/Cam0/livepopup.html", "/Cam0/livepopupmovie.html",
        "/History.html", "/lastalarm.chtml", "/lastalarm.xhtml", "/picture.chtml" + query, "/picture.xhtml" + query,
        "/Cam0/alarm.html" + query };
    std::vector<std::string> steps { "http://" + std::string(kUser) + ":" + kPassword + "@127.0.0.1:" + std::to_string(m_port) + "/state.html" };
    for (const auto& page : pages) {
        steps.push_back(server + page);
        steps.push_back("js:return typeof window.kovran");
    }
    const auto lines = run_browser(steps);
    ASSERT_EQ(lines.size(), steps.size()) << joined(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto seen = nlohmann::json::parse(lines[i], nullptr, false);
        ASSERT_FALSE(seen.is_discarded()) << lines[i];
        const std::string& step = steps[i];
        EXPECT_FALSE(seen.contains("error")) << step << ": " << lines[i];
        EXPECT_NE(seen.value("title", ""), "kovran") << step << ": a hostile script set the title";
        // The player's own script may warn about the browser; no alert may be the hostile text's.
        for (const auto& alert : seen.value("alerts", nlohmann::json::array()))
            EXPECT_EQ(alert.get<std::string>().find("kov"), std::string::npos) << step << ": a hostile script raised an alert";
        for (const auto& image : seen.value("images", nlohmann::json::array()))
            EXPECT_FALSE(image.value("src", "").ends_with("/x")) << step << ": hostile markup made an image";
        if (step.starts_with("js:")) {
            EXPECT_EQ(seen.value("value", nlohmann::json()), "undefined") << steps[i - 1] << ": a hostile script set a global";
        } else if (i > 0) {
            // The hostile text is on the page, as one text.
            const std::string shown = seen.value("title", "") + "\n" + seen.value("text", "");
            EXPECT_NE(shown.find("<kovx a=\"1\" b='2'>"), std::string::npos) << step << ": the hostile text is not shown\n" << shown;
        }
    }
}

// The console's window shown as root in a session of its own, and the
// server in random-user mode, the one mode in which a local client may log
// in without typing a password.
class InstalledWebServerBesideTheConsole : public InstalledWebServer {
protected:
    void adjust_server_record(HttpServerSettings& settings) override { settings.SetRandomUserMode(1); }

    void show_console()
    {
        ASSERT_TRUE(platform::WindowDirectory::prepare().ok());
        ASSERT_TRUE(platform::prepare_session_table().ok());
        m_console = start_helper_in_session(71, std::nullopt, "window_helper", { "receive", web::kConsoleWindowTitle });
        ASSERT_EQ(m_console.read_line().rfind("ready ", 0), 0u);
    }

    // A request for the index without credentials, from `from`, naming `host`.
    int index_status(const std::string& from, const std::string& host)
    {
        return ask(from, m_port, "GET /index.html HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n").response().status;
    }

    ChildProcess m_console;
};

TEST_F(InstalledWebServerBesideTheConsole, ALoopbackRequestNamingAnotherHostIsAnOrdinaryClient)
{
    show_console();
    const std::string port = ":" + std::to_string(m_port);
    // Only a client at 127.0.0.1 that names the loopback is the console's.
    EXPECT_EQ(index_status("127.0.0.1", "localhost" + port), 200) << "the console's window is not seen";
    EXPECT_EQ(index_status("127.0.0.2", "localhost" + port), 401) << "another loopback address is the console's";
    const std::vector<std::string> foreign_hosts = { "other.example", "other.example" + port, "127.0.0.2" + port,
        "localhost.other.example", "127.0.0.1.other.example" + port, "other.example:localhost", "www.localhost" };
    for (const auto& host : foreign_hosts)
        EXPECT_EQ(index_status("127.0.0.1", host), 401) << "host " << host;
    // The console's own client is still served after all of them.
    EXPECT_EQ(index_status("127.0.0.1", "127.0.0.1" + port), 200);
}

// The alarm information an installation seals into the live pictures it
// serves to a watching installation.
constexpr char kInfoPhone[] = "0123-INFO-77";

// The text of the information block in `jpeg`, opened with `key` (the whole
// cookie header the picture's request carried); nothing when the picture has
// no block or the key does not open it.
std::optional<std::string> open_info_block(const std::string& jpeg, const std::string& key)
{
    const std::string marker("\xff\xfe", 2);
    for (size_t at = jpeg.find(marker); at != std::string::npos; at = jpeg.find(marker, at + 1)) {
        const size_t head = 4 + web::kInfoSegmentTagSize;
        if (at + head > jpeg.size() || jpeg.compare(at + 4, web::kInfoSegmentTagSize, std::string(web::kInfoSegmentTag, web::kInfoSegmentTagSize)) != 0)
            continue;
        // The segment's length counts itself (2 bytes) and the tag.
        const size_t length = size_t(uint8_t(jpeg[at + 2])) << 8 | uint8_t(jpeg[at + 3]);
        if (length < 2 + web::kInfoSegmentTagSize || at + 2 + length > jpeg.size())
            return std::nullopt;
        const auto* sealed = reinterpret_cast<const uint8_t*>(jpeg.data() + at + head);
        std::array<uint8_t, web::kInfoTextBufferSize> text {};
        const size_t opened = InfoBlockCipher().Open({ sealed, length - 2 - web::kInfoSegmentTagSize }, key, text);
        if (opened == 0)
            return std::nullopt;
        return std::string(reinterpret_cast<const char*>(text.data()), opened - 1);
    }
    return std::nullopt;
}

// The picture without its comment segments (those before the scan): a
// camera's own comment would be passed on in the block instead of this
// installation's alarm information.
std::vector<uint8_t> without_comments(const std::vector<uint8_t>& jpeg)
{
    std::vector<uint8_t> kept(jpeg.begin(), jpeg.begin() + 2);
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        const size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        if (jpeg[at + 1] != 0xFE)
            kept.insert(kept.end(), jpeg.begin() + std::ptrdiff_t(at), jpeg.begin() + std::ptrdiff_t(std::min(jpeg.size(), at + 2 + length)));
        at += 2 + length;
    }
    kept.insert(kept.end(), jpeg.begin() + std::ptrdiff_t(std::min(at, jpeg.size())), jpeg.end());
    return kept;
}

// Camera 0 an IP camera on the stand-in, showing a still scene, and the
// alarm information set to be sent.
class InstalledWebServerWithACamera : public InstalledWebServer {
protected:
    void write_more_records() override
    {
        auto stream = camera_stream({ "still_640x480.jpg" });
        for (auto& picture : stream.pictures)
            picture = without_comments(picture);
        m_camera = std::make_unique<CameraStandIn>(stream);
        write_alarming_ip_camera(0, "Front door", m_camera->port());
        InfoSettings info = default_info_settings();
        info.SendEnabled = 1;
        std::snprintf(info.AlarmPhone, sizeof info.AlarmPhone, "%s", kInfoPhone);
        SettingsStore store;
        save_info_settings(store, info);
    }

    std::unique_ptr<CameraStandIn> m_camera;
};

TEST_F(InstalledWebServerWithACamera, AnyoneWhoSeesARequestsCookieCanOpenTheInformationBlock)
{
    const std::string from = fresh_address();
    const std::string cookie = log_in(from);
    ASSERT_NE(cookie, "");
    const auto watcher_picture = [&] {
        return ask(from, m_port,
            get_request("/Cam0/live.jpg", { "User-Agent: KOVRA ALARM", "Cookie: " + cookie, "Authorization: " + good_credentials() }));
    };
    Exchange picture;
    ASSERT_TRUE(eventually([&] {
        picture = watcher_picture();
        return picture.response().status == 200;
    }, 180s, 100ms)) << "the camera's live picture never came\n" << picture.bytes.substr(0, 400);
    const std::string jpeg = picture.response().body;
    // Known limit: the block is sealed with the request's cookie alone, so
    // whoever sees that header (and no password) reads the alarm information.
    const auto opened = open_info_block(jpeg, cookie);
    ASSERT_TRUE(opened) << "the block did not open with the cookie it was keyed with";
    EXPECT_NE(opened->find(kInfoPhone), std::string::npos) << *opened;
    // Another session's cookie does not open it.
    EXPECT_FALSE(open_info_block(jpeg, "KOVRASessionID=1"));
    EXPECT_FALSE(open_info_block(jpeg, ""));
    // A browser's picture carries no block.
    Exchange plain;
    ASSERT_TRUE(eventually([&] {
        plain = ask(fresh_address(), m_port, get_request("/Cam0/live.jpg", { "Authorization: " + good_credentials() }));
        return plain.response().status == 200;
    }, 60s, 100ms)) << plain.bytes.substr(0, 400);
    EXPECT_EQ(plain.response().body.find(std::string("\xff\xfe", 2) + web::kInfoSegmentTag), std::string::npos);
}

} // namespace
} // namespace kov::testing
