// Sessions and log-in: the auth flow over real connections (one loopback
// address per case, as sessions and blocks are per address), fixation and
// address-only sessions, expiry with the fake clock, the session list's
// numbers and references, the web users and the local log-in.
#include "foundation/server_user_settings.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/wait_and_read.h"
#include "web/connect_session.h"
#include "web/request_credentials.h"
#include "web/session_authorizer.h"
#include "web/tests/web_server_fixture.h"
#include "web/web_users.h"

namespace kov::web::testing {
namespace {

using kov::testing::HttpResponse;
using kov::testing::parse_http_response;
using kov::testing::raw_exchange;

// Ends with its own line break, as cookie() does, so the two can be joined in any order and passed
// to get(). The user name must not hold a colon, because the pair is split at the first one.
std::string session_credentials(const std::string& user, const std::string& password)
{
    return "Authorization: Basic " + kov::testing::base64_text(user + ":" + password) + "\r\n";
}

std::string cookie(int32_t number)
{
    return "Cookie: KOVRASessionID=" + std::to_string(number) + "\r\n";
}

// Cuts the attributes off after the first semicolon, so that the cookie parser sees only
// "name=value". A result of 0 means that the response set no usable session cookie.
int32_t cookie_number(const HttpResponse& response)
{
    std::string set = response.header("set-cookie");
    return set.empty() ? 0 : session_cookie_of(set.substr(0, set.find(';')));
}

// `number` is the entry in the stored user list; saving to numbers that are not consecutive leaves
// a gap.
void save_user(int number, const std::string& name, const std::string& password, bool enabled, bool may_switch)
{
    ServerUserSettings user;
    user.SetName(name);
    user.SetPassword(password);
    user.SetEnabled(enabled);
    user.SetMaySwitchAlarm(may_switch);
    user.Save(number);
}

// Uses the real authorizer but keeps the echo answerer, so a test can read the granted right from
// "switch=1" or "switch=0" in the body.
class WebSessions : public WebServerTest {
protected:
    void prepare_settings(HttpServerSettings&) override
    {
        // Alice may switch the alarm and bob may not. Carol has the right but is disabled, so a
        // refusal of her correct password can only come from that.
        save_user(0, "alice", "Secret1", true, true);
        save_user(1, "bob", "pw", true, false);
        save_user(2, "carol", "pw", false, true);
    }
    void prepare_module(HttpServiceModule& module) override { module.set_authorizer(&module.session_authorizer()); }

    // Each header in `headers` must bring its own line break; the last one added here closes the
    // head. No Host header is sent unless the caller gives one.
    HttpResponse get(const std::string& address, const std::string& headers, const std::string& target = "/x")
    {
        return parse_http_response(raw_exchange(address, port(), "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n"));
    }
    // Counted on the loop's thread, because the server changes the list there.
    size_t sessions() { return on_loop([this] { return module().Sessions().size(); }); }
};

TEST_F(WebSessions, TheAuthFlowTable)
{
    const std::string alice = session_credentials("alice", "Secret1");
    const std::string wrong = session_credentials("alice", "guess");

    // Without credentials: 401 with the cookie once, then without it.
    auto first = get("127.0.1.1", "");
    EXPECT_EQ(first.status, 401);
    EXPECT_NE(cookie_number(first), 0);
    EXPECT_EQ(first.header("www-authenticate").rfind("Basic Realm=", 0), 0u);
    auto second = get("127.0.1.1", "");
    EXPECT_EQ(second.status, 401);
    EXPECT_EQ(second.header_count("set-cookie"), 0u);

    // Valid credentials at once: authorised, no cookie handed out.
    auto at_once = get("127.0.1.2", alice);
    EXPECT_EQ(at_once.status, 200);
    EXPECT_EQ(at_once.header_count("set-cookie"), 0u);
    EXPECT_NE(at_once.body.find("switch=1"), std::string::npos);

    // Three refused checks 401, the fourth 403, then 403 whatever comes.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(get("127.0.1.3", wrong).status, 401) << i;
    // The block answers before the credentials count: the right password gets 403 next, with or
    // without a cookie.
    EXPECT_EQ(get("127.0.1.3", wrong).status, 403);
    EXPECT_EQ(get("127.0.1.3", alice).status, 403);
    EXPECT_EQ(get("127.0.1.3", alice + cookie(cookie_number(first))).status, 403);

    // Names and passwords in another case; a disabled user refused.
    EXPECT_EQ(get("127.0.1.4", session_credentials("ALICE", "sECRET1")).status, 200);
    // The password is right, but the account is disabled, and that gets the same 401 as a wrong
    // password.
    EXPECT_EQ(get("127.0.1.5", session_credentials("carol", "pw")).status, 401);

    // Four browser visits: a first request, then its cookie before the
    // password is typed; then the log-in. Nobody is locked out.
    int32_t last = 0;
    // Only refused credentials count towards a block. The four rounds and the request after them
    // make nine 401 answers without a password, and the log-in still succeeds.
    for (int i = 0; i < 4; ++i) {
        auto visit = get("127.0.1.6", "");
        EXPECT_EQ(visit.status, 401);
        last = cookie_number(visit);
        EXPECT_NE(last, 0) << i;
        EXPECT_EQ(get("127.0.1.6", cookie(last)).status, 401);
    }
    EXPECT_EQ(get("127.0.1.6", cookie(last)).status, 401);
    EXPECT_EQ(get("127.0.1.6", cookie(last) + alice).status, 200);
    EXPECT_EQ(get("127.0.1.6", cookie(last)).status, 200); // logged in by its cookie

    // Brute force with a fresh unknown cookie on every guess.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(get("127.0.1.7", cookie(1000 + i) + wrong).status, 401) << i;
    // The refusals are counted by address, not by cookie: 1000, 1001 and 1002 used up the three,
    // so the fourth guess is blocked although its cookie is new.
    EXPECT_EQ(get("127.0.1.7", cookie(2000) + wrong).status, 403);
}

TEST_F(WebSessions, AFloodOfNewSessionsStaysWithinTheBound)
{
    for (int i = 0; i < 70; ++i) {
        auto visit = get("127.0.1.8", "");
        ASSERT_EQ(visit.status, 401);
        // Returning the cookie makes the next cookie-less request a new session.
        EXPECT_EQ(get("127.0.1.8", cookie(cookie_number(visit))).status, 401);
    }
    // Seventy rounds would leave seventy sessions without a bound; the list stops at 64. A valid
    // log-in must still get through when the list is full.
    EXPECT_EQ(sessions(), 64u);
    EXPECT_EQ(get("127.0.1.8", session_credentials("bob", "pw")).status, 200);
}

TEST_F(WebSessions, NoSessionNumberIsAdoptedOrHonouredFromAnotherAddress)
{
    const std::string alice = session_credentials("alice", "Secret1");
    // An invented number is never adopted.
    EXPECT_EQ(get("127.0.1.9", cookie(12345) + alice).status, 200);
    // The log-in succeeded, yet 12345 is still free, so the server did not take over the number
    // the client chose. Otherwise someone could plant a number and share the session after the
    // victim's log-in.
    EXPECT_TRUE(on_loop([this] { return module().Sessions().IsSessionNumberFree(12345); }));

    // A number issued to one address means nothing from another.
    auto issued = get("127.0.1.10", "");
    int32_t number = cookie_number(issued);
    ASSERT_NE(number, 0);
    auto elsewhere = get("127.0.1.11", cookie(number));
    EXPECT_EQ(elsewhere.status, 401);
    // The other address may get a number of its own, but never the one it presented.
    EXPECT_NE(cookie_number(elsewhere), number);

    // Logged in with its cookie, the session still answers 401 elsewhere.
    EXPECT_EQ(get("127.0.1.10", cookie(number) + alice).status, 200);
    EXPECT_EQ(get("127.0.1.10", cookie(number)).status, 200);
    EXPECT_EQ(get("127.0.1.12", cookie(number)).status, 401);
}

TEST_F(WebSessions, ACookielessLogInLendsNothingToAnotherClientOfTheAddress)
{
    // This log-in sends no cookie, so its session is known by the address alone.
    EXPECT_EQ(get("127.0.1.13", session_credentials("alice", "Secret1")).status, 200);
    auto other = get("127.0.1.13", "");
    // Sharing the address is not enough: a request without credentials is refused, and it is
    // handed no cookie either.
    EXPECT_EQ(other.status, 401);
    EXPECT_EQ(other.header_count("set-cookie"), 0u);
    auto own = get("127.0.1.13", session_credentials("bob", "pw"));
    EXPECT_EQ(own.status, 200);
    // Bob gets his own right, not the one alice's session holds on the same address.
    EXPECT_NE(own.body.find("switch=0"), std::string::npos);
}

TEST(SessionCookie, IsFoundByNameAmongAllCookies)
{
    struct Case {
        const char* header;
        int32_t number;
    };
    // The name must match as a whole, and blanks around names and values are dropped. Junk,
    // negative numbers and 2147483648, one more than int32_t can hold, all give 0, the value for
    // no session.
    const Case cases[] = {
        { "KOVRASessionID=42", 42 },
        { "other=1; KOVRASessionID=42", 42 },
        { "KOVRASessionID=42; other=1", 42 },
        { "  a=b ;  KOVRASessionID = 42 ; c=d", 42 },
        { "KOVRASessionID=junk", 0 },
        { "KOVRASessionID=-5", 0 },
        { "KOVRASessionID=2147483648", 0 },
        { "XKOVRASessionID=42", 0 },
        { "", 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(session_cookie_of(c.header), c.number) << c.header;
    // Only the first colon separates, so a password may contain colons.
    EXPECT_EQ(credentials_of("Basic " + kov::testing::base64_text("a:b:c")), std::make_pair(std::string("a"), std::string("b:c")));
    // The scheme is matched in any case, and a text without a colon gives an empty name and
    // password rather than a name alone.
    EXPECT_EQ(credentials_of("basic " + kov::testing::base64_text("nocolon")), std::make_pair(std::string(), std::string()));
}

TEST(SessionList, NumbersAreUniqueAndNeverZeroWhenTheSourceRepeatsItself)
{
    SessionList list;
    // The first session passes over 0 and takes 5. The second must refuse the repeated 5s and
    // 0x80000000, which is no positive int32_t, and ends up with 7.
    std::vector<uint32_t> draws { 0, 5, 5, 0x80000000u, 5, 7 };
    size_t next = 0;
    // The remainder wraps the index, so drawing more often than expected starts over instead of
    // reading past the end.
    list.set_number_source([&] { return draws[next++ % draws.size()]; });
    auto* a = list.CreateSession("10.0.0.1");
    auto* b = list.CreateSession("10.0.0.1");
    EXPECT_EQ(a->number, 5);
    EXPECT_EQ(b->number, 7);
}

TEST(SessionList, ASessionTakenOffTheListLivesUntilItsLastHolderLetsGo)
{
    platform::FakeClock clock;
    // The clock is a local object, so it is taken out of use again at the end; the inner block
    // makes sure that the list and the held reference are gone by then.
    platform::set_clock_for_testing(&clock);
    {
        SessionList list;
        // A second holder besides the list, so that expiry takes the session off the list without
        // freeing it.
        SessionRef held(list.CreateSession("10.0.0.2"));
        clock.advance(std::chrono::seconds(1260));
        int ended = 0;
        list.ExpireSessions([&](CConnectSession&) { ++ended; });
        // The callback hears of the session once, although it is still held elsewhere.
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(list.size(), 0u);
        held->user_name = "still here"; // under ASan: freed only when `held` goes
        EXPECT_EQ(held->peer_address, "10.0.0.2");
    }
    platform::set_clock_for_testing(nullptr);
}

class WebSessionTimes : public WebSessions {
protected:
    bool fake_clock() const override { return true; }
};

TEST_F(WebSessionTimes, BlocksAndSessionsExpireAt1260SecondsAndNotAt1259)
{
    const std::string wrong = session_credentials("alice", "guess");
    // The fake clock stands still between requests, so all the refusals and the block fall at the
    // same moment.
    for (int i = 0; i < 3; ++i)
        get("127.0.1.14", wrong);
    EXPECT_EQ(get("127.0.1.14", wrong).status, 403);
    advance(std::chrono::seconds(1259));
    EXPECT_EQ(get("127.0.1.14", "").status, 403);
    advance(std::chrono::seconds(1));
    // This is 1260 seconds after the block began. The refused request at 1259 did not prolong it,
    // or the answer would still be 403.
    EXPECT_EQ(get("127.0.1.14", "").status, 401);

    auto visit = get("127.0.1.15", "");
    int32_t number = cookie_number(visit);
    EXPECT_EQ(get("127.0.1.15", cookie(number) + session_credentials("bob", "pw")).status, 200);
    advance(std::chrono::seconds(1259));
    EXPECT_EQ(get("127.0.1.15", cookie(number)).status, 200);
    // Waits the full time again, counted from the request just made, so the session is over even
    // if that request renewed it.
    advance(std::chrono::seconds(1260));
    EXPECT_EQ(get("127.0.1.15", cookie(number)).status, 401);
}

// Works on the stored settings alone: a test machine without a server, loop or clock.
class WebUsersLoading : public kov::testing::MachineTest { };

TEST_F(WebUsersLoading, LoadsEveryUserByItsNameAndMovesAnOldEntry)
{
    // Entry 1 is left out, so loading has to go on past a gap to find the later users.
    save_user(0, "u0", "p0", true, false);
    save_user(2, "u2", "p2", true, true);
    {
        ServerUserSettings old;
        old.SetName("u3");
        old.SetPassword("p3");
        old.SetEnabled(true);
        // Writes the record's raw bytes straight into the entry, where save_user would go through
        // Save, to set up the old form of a stored user.
        SettingsStore().WriteValue(std::string(kServerUsersList) + "\\3", "Binary1",
            std::span(reinterpret_cast<const uint8_t*>(&old.record()), sizeof old.record()), KeySetMode::Installation);
    }
    HttpServerSettings settings;
    WebUsers users;
    users.LoadUsers(settings);
    std::vector<std::string> names;
    for (const auto& user : users.users())
        names.push_back(user.name);
    EXPECT_EQ(names, (std::vector<std::string> { "u0", "u2", "u3" }));
    // Name and password match in any case. The value inside is true for u2, who may switch the
    // alarm.
    EXPECT_EQ(users.CheckWebUser("U2", "P2"), std::optional<bool>(true));
    // A refused pair gives no value at all, which must not be confused with a contained false.
    EXPECT_EQ(users.CheckWebUser("u1", ""), std::nullopt);
}

TEST_F(WebUsersLoading, TheRandomUserIsStoredInTheRecordAndRemovedFromIt)
{
    HttpServerSettings settings;
    settings.SetRandomUserMode(1);
    settings.Save();
    WebUsers users;
    users.LoadUsers(settings);
    // No users were saved on this machine, so the single entry is the random one.
    ASSERT_EQ(users.users().size(), 1u);
    const auto& user = users.users()[0];
    EXPECT_EQ(user.name.size(), 8u);
    EXPECT_EQ(user.password.size(), 8u);
    EXPECT_NE(user.name, user.password);
    EXPECT_EQ(user.name.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    // A newly made settings object reads the store, so this shows that LoadUsers saved the pair
    // and did not just change `settings` in memory. The same check follows the removal.
    HttpServerSettings stored;
    EXPECT_EQ(stored.GetRandomUserName(), user.name);
    EXPECT_EQ(stored.GetRandomPassword(), user.password);
    // `user` is read only before this call, because the removal empties the users.
    users.RemoveUsers(settings);
    HttpServerSettings cleared;
    EXPECT_EQ(cleared.GetRandomUserName(), "");
    EXPECT_EQ(cleared.GetRandomPassword(), "");
    EXPECT_TRUE(users.empty());
}

TEST_F(WebUsersLoading, TheLocalPairIsMadeWhenMissingAndKeptWhenPresent)
{
    // Reading does not create the pair; only ensure_local_login_pair does.
    EXPECT_TRUE(read_local_login_pair().name.empty());
    LocalLoginPair made = ensure_local_login_pair();
    EXPECT_EQ(made.name.size(), 16u);
    EXPECT_EQ(made.password.size(), 16u);
    // A second call must return the stored pair, or a client that had already read it would be
    // left with a stale one.
    EXPECT_EQ(ensure_local_login_pair().name, made.name);
    EXPECT_EQ(read_local_login_pair().password, made.password);
    // A pair whose name is empty is made anew.
    std::array<uint8_t, 64> empty {};
    SettingsStore().WriteValue(kHttpServerSettingsSection, kLocalLoginValue, empty, KeySetMode::Installation);
    LocalLoginPair again = ensure_local_login_pair();
    EXPECT_EQ(again.name.size(), 16u);
    // A new random name shows that the pair was generated again and not restored.
    EXPECT_NE(again.name, made.name);
}

// The local log-in's conditions, with the system's answers scripted.
class ScriptedProbe : public LocalLoginProbe {
public:
    // Without a scripted owner there is no window, and any title but the console's finds none. A
    // window found lies in session 3, the one session present_session_owner knows.
    std::optional<platform::WindowAddress> find_window(const std::string& title) override
    {
        if (!window_owner || title != kConsoleWindowTitle)
            return std::nullopt;
        return platform::WindowAddress { title, 3, *window_owner };
    }
    std::optional<uid_t> present_session_owner(uint32_t session) override
    {
        // Account 1000 owns session 3, so a client with that uid counts as the person at the
        // console.
        return session == 3 ? std::optional<uid_t>(1000) : std::nullopt;
    }
    // Ignores the socket and gives the scripted uid, because the test's connections all come from
    // the test's own account.
    std::optional<uid_t> client_uid(const platform::AsyncSocket&) override { return client; }

    std::optional<uid_t> window_owner;
    std::optional<uid_t> client;
};

class LocalLogIn : public WebSessions {
protected:
    // The base call saves the users, and the local pair is made here so that it exists before the
    // module does.
    void prepare_settings(HttpServerSettings& settings) override
    {
        WebSessions::prepare_settings(settings);
        settings.SetRandomUserMode(1);
        ensure_local_login_pair();
    }
    void prepare_module(HttpServiceModule& module) override
    {
        WebSessions::prepare_module(module);
        // The authorizer gets a plain pointer. It stays valid because TearDown destroys the module
        // before the fixture's members go.
        module.session_authorizer().set_probe(&m_probe);
    }
    ScriptedProbe m_probe;
};

TEST_F(LocalLogIn, LogsInOnlyWhenEveryConditionHolds)
{
    // An empty `window_owner` means no console window, and a null `host` means that no Host header
    // is sent.
    struct Case {
        const char* name;
        const char* address;
        std::optional<uid_t> window_owner;
        std::optional<uid_t> client;
        const char* host;
        int status;
    };
    const Case cases[] = {
        { "root_window_root_client", "127.0.0.1", 0, 0, "localhost:16080", 200 },
        { "session_owner_client", "127.0.0.1", 0, 1000, "127.0.0.1", 200 },
        { "other_user_client", "127.0.0.1", 0, 1001, "localhost", 401 },
        { "window_of_another_account", "127.0.0.1", 1000, 1000, "localhost", 401 },
        { "no_window", "127.0.0.1", std::nullopt, 0, "localhost", 401 },
        { "not_127_0_0_1", "127.0.0.2", 0, 0, "localhost", 401 },
        { "rebound_name", "127.0.0.1", 0, 0, "rebind.test:16080", 401 },
        { "no_host", "127.0.0.1", 0, 0, nullptr, 401 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The probe is asked on the loop's thread, so its answers are changed there too.
        on_loop([&] {
            m_probe.window_owner = c.window_owner;
            m_probe.client = c.client;
            return 0;
        });
        std::string headers = c.host ? std::string("Host: ") + c.host + "\r\n" : std::string();
        auto response = get(c.address, headers);
        EXPECT_EQ(response.status, c.status);
        if (c.status == 200) {
            // The local log-in carries the right to switch the alarm.
            EXPECT_NE(response.body.find("switch=1"), std::string::npos);
        }
        // Each case starts without sessions.
        on_loop([&] {
            module().Sessions() = SessionList();
            return 0;
        });
    }
}

} // namespace
} // namespace kov::web::testing
