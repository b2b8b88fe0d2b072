// The run loop's timed rules and the daily log, in process on the fake
// clock: hit and session lines, the run-time limit's stop request, the random
// web user, and what the last session's expiry releases.
#include "foundation/object_names.h"
#include "foundation/server_user_settings.h"
#include "foundation/settings_store.h"
#include "platform/named_event.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/wait_and_read.h"
#include "web/session_authorizer.h"
#include "web/tests/web_server_fixture.h"
#include "web/web_log.h"

#include <ctime>
#include <filesystem>
#include <fstream>

namespace kov::web::testing {
namespace {

using kov::testing::parse_http_response;
using kov::testing::raw_exchange;
using kov::testing::read_file;

// 2026-03-14 15:09:26 UTC: a time whose every field differs.
const platform::SystemTime kSomeTime = platform::SystemTime(std::chrono::seconds(1773500966));

// Formats in the local time zone, because the log's file names, headings and line times are
// compared in local time. A result that does not fit the 128 bytes makes strftime return 0, which
// gives an empty string.
std::string local_text(platform::SystemTime time, const char* format)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm fields {};
    ::localtime_r(&seconds, &fields);
    char text[128];
    return std::string(text, std::strftime(text, sizeof text, format, &fields));
}

std::string credentials(const std::string& user, const std::string& password)
{
    // The line brings its own CRLF, so get() can put it straight after the request line.
    return "Authorization: Basic " + kov::testing::base64_text(user + ":" + password) + "\r\n";
}

// Keeps the server on the fake clock and gives the rule tests their helpers. The clock is read and
// set through on_loop(), and log files are read from the machine's Data folder.
class WebServerRules : public WebServerTest {
protected:
    bool fake_clock() const override { return true; }

    void set_now(platform::SystemTime time)
    {
        on_loop([&] {
            m_clock->set_now(time);
            // on_loop() hands back the callable's result, as now() uses it, so this callable
            // returns a dummy value.
            return 0;
        });
    }
    platform::SystemTime now()
    {
        return on_loop([&] { return m_clock->now(); });
    }
    int get(const std::string& from, const std::string& target, const std::string& headers = "")
    {
        // The target goes into the request line unchanged, so an escape such as %0A is sent as
        // written. Extra headers must each end in CRLF, since the last CRLF here is the empty line
        // that closes the head.
        return parse_http_response(raw_exchange(from, port(), "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n")).status;
    }
    std::string daily_log(platform::SystemTime day)
    {
        // The local day picks the file: where local time is UTC, kSomeTime gives http20260314.log.
        return read_file(machine().install_root() + "/Data/" + local_text(day, "http%Y%m%d.log"));
    }
    std::string head_of(platform::SystemTime day) { return "Hit Log for " + local_text(day, "%A, %B %d, %Y") + "\n\n"; }
    // The next tick, once every connection has ended (its request is done
    // only when the client has closed its end too).
    void tick_after_the_connections()
    {
        // This waits in real time while the fake clock stands still. Without it the tick could
        // come before the last request is done, and that request's line would be missing.
        EXPECT_TRUE(kov::testing::eventually([&] { return connections() == 0; }));
        advance(kRunLoopTick);
    }
};

TEST_F(WebServerRules, EachFinishedRequestGetsItsHitLineOnTheNextTick)
{
    set_now(kSomeTime);
    const std::string at = local_text(kSomeTime, "%m/%d/%y %H:%M:%S");
    // A query is set off by " ? ", and a path without one ends in a space. Escaped spaces in a
    // path are logged as spaces, but line breaks, tabs, 0x7F and percent signs stay escaped, so a
    // request cannot start a line of its own. The query is not decoded: its percent sign is
    // escaped, which turns %0A into %250A.
    struct Case {
        std::string from;
        std::string target;
        std::string line; // "" when the request is not logged
    } cases[] = {
        { "127.0.2.1", "/a.html", " 200  \t127.0.2.1\t" + at + "\t/a.html \n" },
        { "127.0.2.2", "/status/404", " 404  \t127.0.2.2\t" + at + "\t/status/404 \n" },
        { "127.0.2.3", "/Cam1/?a=1&b=2", " 200  \t127.0.2.3\t" + at + "\t/Cam1/ ? a=1&b=2\n" },
        { "127.0.2.4", "/x%0A%20200%20forged", " 200  \t127.0.2.4\t" + at + "\t/x%0A 200 forged \n" },
        { "127.0.2.5", "/p%25q?r=%0A", " 200  \t127.0.2.5\t" + at + "\t/p%25q ? r=%250A\n" },
        { "127.0.2.6", "/t%09ab%7F", " 200  \t127.0.2.6\t" + at + "\t/t%09ab%7F \n" },
        { "127.0.2.7", "/Cam0/live.jpg", "" },
        { "127.0.2.8", "/Cam0/live.jpg?x=1", "" },
    };
    std::string expected = head_of(kSomeTime);
    for (const auto& c : cases) {
        get(c.from, c.target);
        // Requests run one after the other, so the lines are expected in this order. The two
        // live.jpg cases add nothing.
        expected += c.line;
    }
    tick_after_the_connections();
    EXPECT_EQ(daily_log(kSomeTime), expected);
    // The tick that writes the lines also lets go of the finished requests.
    EXPECT_EQ(on_loop([this] { return module().request_count(); }), 0u);

    // A request of the next day goes into that day's file, under its own head.
    auto tomorrow = kSomeTime + std::chrono::hours(24);
    set_now(tomorrow);
    get("127.0.2.1", "/b.html");
    tick_after_the_connections();
    EXPECT_EQ(daily_log(tomorrow),
        head_of(tomorrow) + " 200  \t127.0.2.1\t" + local_text(tomorrow, "%m/%d/%y %H:%M:%S") + "\t/b.html \n");
    // The first day's file is compared again in full, to show that the later request added nothing
    // to it.
    EXPECT_EQ(daily_log(kSomeTime), expected);
}

class WebServerHitsOff : public WebServerRules {
protected:
    void prepare_settings(HttpServerSettings& settings) override { settings.SetLogHits(0); }
};

TEST_F(WebServerHitsOff, NothingIsLoggedWhenTheHitLogIsOff)
{
    set_now(kSomeTime);
    get("127.0.2.1", "/a.html");
    tick_after_the_connections();
    // Not even the heading may be written, so the file itself must be absent.
    EXPECT_FALSE(std::filesystem::exists(machine().install_root() + "/Data/" + local_text(kSomeTime, "http%Y%m%d.log")));
}

class SessionLines : public WebServerRules {
protected:
    void prepare_settings(HttpServerSettings&) override
    {
        // The second name holds a percent sign and the byte 0x7F, so its log line shows whether
        // names are escaped as paths are.
        for (auto [number, name] : { std::pair { 0, "alice" }, std::pair { 1, "o%k\x7f" } }) {
            ServerUserSettings user;
            user.SetName(name);
            user.SetPassword("pw");
            user.SetEnabled(true);
            user.Save(number);
        }
    }
    // Makes the module ask its own session authorizer, so the stored names and passwords decide
    // who gets in.
    void prepare_module(HttpServiceModule& module) override { module.set_authorizer(&module.session_authorizer()); }
};

TEST_F(SessionLines, LogInBlockAndExpiryEachWriteTheirLine)
{
    set_now(kSomeTime);
    const std::string at = local_text(kSomeTime, "%m/%d/%y %H:%M:%S") + " UTC \t";
    EXPECT_EQ(get("127.0.3.1", "/x", credentials("alice", "pw")), 200);
    EXPECT_EQ(get("127.0.3.2", "/x", credentials("o%k\x7f", "pw")), 200);
    for (int i = 0; i < 4; ++i)
        get("127.0.3.3", "/x", credentials("alice", "guess"));
    // No tick is made before this read: session lines must be in the file already, unlike hit
    // lines. Blanks fill the column where a hit line has its status.
    std::string log = daily_log(kSomeTime);
    EXPECT_NE(log.find("      \t127.0.3.1\t" + at + "alice Logged in\n"), std::string::npos) << log;
    EXPECT_NE(log.find("      \t127.0.3.2\t" + at + "o%25k%7F Logged in\n"), std::string::npos) << log;
    EXPECT_NE(log.find("      \t127.0.3.3\t" + at + "Blocked IP no: 127.0.3.3 for the next 20 minutes\n"),
        std::string::npos)
        << log;
    // Several lines went into the file, but the heading is written once.
    EXPECT_EQ(kov::testing::count_of(log, "Hit Log for"), 1u);

    // 1260 seconds are 21 minutes, the moment a session without further requests ends. The next
    // test pins the same limit to the second.
    advance(std::chrono::seconds(1260));
    const std::string later = local_text(now(), "%m/%d/%y %H:%M:%S") + " UTC \t";
    log = daily_log(kSomeTime);
    // The comparison is exact, so the spelling here has to stay the same as the server's text.
    EXPECT_NE(log.find("      \t127.0.3.1\t" + later + "alice Sesssion Expired\n"), std::string::npos) << log;
}

TEST_F(SessionLines, TheLastSessionsExpiryDeletesTheLiveFilesAndEndsThePreviewRequest)
{
    EXPECT_EQ(get("127.0.3.4", "/x", credentials("alice", "pw")), 200);
    const std::string alarm = machine().install_root() + "/Alarm/";
    // Three cameras and three file types, so a clean-up that handled one folder or one extension
    // would fail.
    std::vector<std::string> live { "Cam0/live.jpg", "Cam5/live.wbmp", "Cam31/live.gif" };
    for (const auto& file : live) {
        std::filesystem::create_directories(std::filesystem::path(alarm + file).parent_path());
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the clock moves.
        std::ofstream(alarm + file) << "picture";
    }
    // Shares a folder with a live picture, to show that the clean-up picks files by name and does
    // not empty folders. The loop above has already created Cam0.
    std::ofstream(alarm + "Cam0/other.jpg") << "kept";
    SettingsStore().SetWebPreviewRequested(1);

    // One second short of the limit: files and preview request must still be there.
    advance(std::chrono::seconds(1259));
    for (const auto& file : live)
        EXPECT_TRUE(std::filesystem::exists(alarm + file)) << file;
    EXPECT_EQ(SettingsStore().GetWebPreviewRequested(), 1);

    advance(std::chrono::seconds(1));
    EXPECT_EQ(on_loop([this] { return module().Sessions().size(); }), 0u);
    for (const auto& file : live)
        EXPECT_FALSE(std::filesystem::exists(alarm + file)) << file;
    EXPECT_TRUE(std::filesystem::exists(alarm + "Cam0/other.jpg"));
    EXPECT_EQ(SettingsStore().GetWebPreviewRequested(), 0);
}

class RunTimeLimit : public WebServerRules {
protected:
    void prepare_settings(HttpServerSettings& settings) override
    {
        // Two hours are 120 minutes, and the limit counts whole minutes that must exceed them. At
        // 120:59 the count is still 120, so the stop comes at 121:00.
        settings.SetRunMode(int32_t(ServerRunMode::AfterAlarm));
        settings.SetRunHours(2);
    }
};

TEST_F(RunTimeLimit, TheStopRequestComesAfter121WholeMinutesAndThenEveryTenSeconds)
{
    // The engine holds the event, as it waits on it.
    auto stop = platform::NamedEvent::open(kernel_object_name(kStopHttpServerEvent, KernelObjectKind::Event),
        platform::OpenMode::OpenOrCreate);
    ASSERT_TRUE(stop.ok());
    advance(std::chrono::minutes(120));
    EXPECT_FALSE(stop->is_set());
    advance(std::chrono::seconds(59));
    EXPECT_FALSE(stop->is_set());
    advance(std::chrono::seconds(1));
    EXPECT_TRUE(stop->is_set());

    // The test clears the event itself, so finding it set again at 121:10 proves a second request
    // and not a leftover of the first.
    ASSERT_TRUE(stop->reset().ok());
    advance(std::chrono::seconds(9));
    EXPECT_FALSE(stop->is_set());
    advance(std::chrono::seconds(1));
    EXPECT_TRUE(stop->is_set());
}

class RandomWebUser : public WebServerRules {
protected:
    void prepare_settings(HttpServerSettings& settings) override
    {
        // Turns the random user on with a life of two hours, which ends at 121 whole minutes like
        // the run-time limit.
        settings.SetRandomUserMode(1);
        settings.SetPasswordExpiryHours(2);
    }
    std::vector<WebUser> users()
    {
        // The lambda returns by value, so the list is copied on the loop's side and the test holds
        // no reference into the module.
        return on_loop([this] { return module().Users().users(); });
    }
    void enter(AlarmState state)
    {
        // Storing the state is not enough: the run loop acts on it at its next tick.
        SettingsStore().SetAlarmState(state);
        advance(kRunLoopTick);
    }
};

TEST_F(RandomWebUser, AnAlarmMakesOneUserThatExpiresAndComesBackOnlyWithTheNextAlarm)
{
    // The guarding state alone makes no user.
    enter(AlarmState::On);
    EXPECT_TRUE(users().empty());

    enter(AlarmState::Alarm);
    auto made = users();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].name.size(), 8u);
    EXPECT_EQ(made[0].password.size(), 8u);
    EXPECT_EQ(made[0].name.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    EXPECT_TRUE(made[0].enabled);
    EXPECT_FALSE(made[0].may_switch_alarm);
    {
        // A new settings object reads the stored values again, hence the short scopes here and
        // below.
        HttpServerSettings stored;
        EXPECT_EQ(stored.GetRandomUserName(), made[0].name);
        EXPECT_EQ(stored.GetRandomPassword(), made[0].password);
    }

    // Two hours of alarm: at 121 whole minutes both go, and stay gone in this alarm.
    advance(std::chrono::minutes(120));
    EXPECT_EQ(users().size(), 1u);
    advance(std::chrono::minutes(1));
    EXPECT_TRUE(users().empty());
    {
        HttpServerSettings stored;
        EXPECT_EQ(stored.GetRandomUserName(), "");
        EXPECT_EQ(stored.GetRandomPassword(), "");
    }
    // Still the same alarm, so half an hour more must not bring a new user.
    advance(std::chrono::minutes(30));
    EXPECT_TRUE(users().empty());

    // The next alarm makes a new one.
    enter(AlarmState::Off);
    // Leaving the alarm makes no user either, but it is needed for the next Alarm state to count
    // as a new alarm.
    EXPECT_TRUE(users().empty());
    enter(AlarmState::Alarm);
    auto next = users();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next[0].name, made[0].name);
    EXPECT_EQ(HttpServerSettings().GetRandomUserName(), next[0].name);
}

TEST_F(RandomWebUser, AUserOfAnEndedAlarmStaysAndItsClockRestartsWithTheNextAlarm)
{
    enter(AlarmState::Alarm);
    auto made = users();
    ASSERT_EQ(made.size(), 1u);
    // 100 minutes stay below the limit, so the user is still there when the alarm ends.
    advance(std::chrono::minutes(100));
    enter(AlarmState::Off);
    EXPECT_EQ(users().size(), 1u);
    enter(AlarmState::Alarm);
    // 200 minutes have passed since the user was made, yet it remains, because its time is counted
    // from the second alarm.
    advance(std::chrono::minutes(100));
    auto kept = users();
    ASSERT_EQ(kept.size(), 1u);
    // The same name shows that the second alarm kept the user and did not replace it.
    EXPECT_EQ(kept[0].name, made[0].name);
    // 100 and 21 make 121 minutes of the second alarm, the point where the user goes.
    advance(std::chrono::minutes(21));
    EXPECT_TRUE(users().empty());
}

} // namespace
} // namespace kov::web::testing
