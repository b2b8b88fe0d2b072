// The request engine against the central server peer: what the session makes
// of each way the peer answers (result, message, communication-log line and
// files), the connection it keeps or drops, its proxy choice, its bounds and
// its stop.
#include "foundation/connection_settings.h"
#include "foundation/settings_cipher.h"
#include "foundation/tests/store_test_support.h"
#include "platform/clock.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "tests/support/camera_stand_in.h"
#include "tests/support/central_server_peer.h"
#include "tests/support/fast_clock.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/recording_prompter.h"
#include "tests/support/wait_and_read.h"
#include "uplink/picture_index.h"
#include "uplink/server_session.h"
#include "uplink/uplink_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

using namespace kov;
using kov::testing::CentralServerPeer;
using kov::testing::eventually;
using kov::testing::read_file;
namespace fs = std::filesystem;

namespace {

using kov::testing::FastClock;
using kov::testing::RecordingPrompter;

// Bytes that betray a lost, repeated or swapped stretch. The product i * 7 alone repeats after 256
// bytes, so i >> 8 shifts every further block by one: with seed 3 the data starts 3, 10, 17, and
// byte 256 is 4, not 3 again.
std::vector<uint8_t> pattern_bytes(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(seed + i * 7 + (i >> 8));
    return bytes;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> file_bytes(const std::string& path)
{
    const std::string text = read_file(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The mask the server key set holds now.
std::vector<uint8_t> key_mask()
{
    auto stored = kov::testing::raw_value("KOVRA", "Binary14");
    // A stored value of another length gives an empty mask. Two empty masks compare equal, so a
    // test that expects the mask to stay unchanged must first make sure that there is one.
    if (stored.size() != 208)
        return {};
    // This works on the local copy, so reading the mask leaves the stored value as it is. The
    // offsets below, 56 bytes from 128 on, hold for the bytes after this step.
    SettingsCipher::Shuffle(stored);
    return std::vector<uint8_t>(stored.begin() + 128, stored.begin() + 184);
}

// The tests share one peer, one prompter and the settings of the test machine. A session finds its
// server, proxy and log switch in those settings, so a test changes them before it posts.
class ServerSessionTest : public kov::testing::MachineTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first, because the settings saved below belong to the test
        // machine it sets up. The peer must exist before its address can be saved as the server.
        MachineTest::SetUp();
        peer.emplace();
        set_server(peer->address());
        set_connection([](ConnectionSettings& c) { c.SetCommLog(1); });
        platform::set_prompter(&prompter);
    }
    void TearDown() override
    {
        // The platform was given the address of a member of this fixture, so it has to let go of
        // it before the fixture is destroyed. The rest is undone in the reverse order of SetUp.
        platform::set_prompter(nullptr);
        peer.reset();
        MachineTest::TearDown();
    }

    void set_server(const std::string& address)
    {
        ServerListSettings list;
        list.SetAddress(0, address);
        list.Save();
    }
    void set_connection(const std::function<void(ConnectionSettings&)>& change)
    {
        // The stored record is loaded before the change, so fields that a test does not name keep
        // their values.
        ConnectionSettings record;
        record.Load();
        change(record);
        record.Save();
    }
    std::string server_folder() { return machine().install_root() + "/KOVRA Server"; }
    std::string com_log() { return read_file(machine().install_root() + "/Data/Com.log"); }
    // Gives the path for a "file =" line of a scenario. A second call with the same name
    // overwrites the first file, so the content must be written shortly before the request that
    // fetches it.
    std::string served(const std::vector<uint8_t>& bytes, const std::string& name = "served.bin")
    {
        const std::string path = machine().root() + "/" + name;
        write_bytes(path, bytes);
        return path;
    }
    // A picture index of `records` records, in the "KOVRA Server" folder.
    void make_picture_index(int records)
    {
        fs::create_directories(server_folder());
        PictureIndex index(server_folder() + "/PicDB.idm");
        for (int n = 0; n < records; ++n) {
            // The index object keeps one record buffer between writes; clearing it keeps values of
            // the record before out of this one. DBIndex then tells the records apart: record 0
            // gets 100, record 1 gets 101.
            index.record() = {};
            index.record().DBIndex = uint32_t(100 + n);
            ASSERT_TRUE(index.WriteRecord(uint64_t(n)).ok());
        }
    }
    std::vector<std::string> temporary_pictures()
    {
        std::vector<std::string> found;
        std::error_code ignored;
        // With the error code, a folder that does not exist gives an empty range instead of an
        // exception, so this may be called when nothing was stored. The prefix match is
        // case-sensitive, which leaves out the index file "PicDB.idm".
        for (auto& entry : fs::directory_iterator(server_folder(), ignored))
            if (entry.path().filename().string().starts_with("pic"))
                found.push_back(entry.path().string());
        return found;
    }

    std::optional<CentralServerPeer> peer;
    RecordingPrompter prompter;
};

enum class Call { Hello, Status, FirstIndex, Picture0, Picture1 };

// The hello, status and index calls pass true for the flag that allows a message box. A failing
// case of theirs with an empty message therefore proves that the failure is silent by itself.
int run_call(ServerSession& session, Call call)
{
    switch (call) {
    case Call::Hello: return session.Post(ServerCode::Hello, {}, true);
    case Call::Status: return session.Post(ServerCode::Status, {}, true);
    case Call::FirstIndex: return session.RequestIndexFile(ServerCode::FirstIndex, { 2026, 12, 4, 17, 0, 0, 0, 0 }, true);
    case Call::Picture0: return session.RequestPicture(true, 4711, 0);
    case Call::Picture1: return session.RequestPicture(true, 4711, 1);
    }
    // This differs from both results the table expects, 0 and 1, so a call that is added to the
    // enum but not to the switch fails its case.
    return -1;
}

} // namespace

TEST_F(ServerSessionTest, EachPeerBehaviourGivesItsResultMessageLogLineAndFiles)
{
    kov::testing::RefusingPort refusing;
    const std::string message_32790(server_message_text(kMsgInvalidUrl));
    const std::string message_32792(server_message_text(kMsgNotAccepted));
    const auto index_5000 = pattern_bytes(5000, 3);
    const auto picture = pattern_bytes(3000, 9);
    const std::string index_file = server_folder() + "/PicDB.idm";

    // The members are functions because they must run inside the loop. The index scenarios reuse
    // one served file name, so files written while the table is built would overwrite one another,
    // and what "before" lays out would be lost to the clean-up at the start of each case.
    struct Case {
        const char* what;
        std::function<std::string()> scenario; // peer lines
        std::function<std::string()> address;  // the server list's first address
        std::function<void()> before;
        Call call;
        int result;
        std::string message; // shown (and logged); "" none
        std::function<void()> check;
    };
    const auto peer_address = [this] { return peer->address(); };
    const auto served_index = [this](size_t size) {
        return [this, size] { return "35011.file = " + served(pattern_bytes(size, 3)); };
    };
    // The inner function copies the size, since the parameter is gone by the time the check runs.
    // The path is a local of the test and outlives the table.
    const auto index_holds = [&, this](size_t size) {
        return [&, size] { EXPECT_EQ(file_bytes(index_file), pattern_bytes(size, 3)); };
    };
    // Failures come in two kinds. A refused hello or an unusable address shows a message; a
    // damaged status block, a failing index block, a forged name and a record that does not exist
    // give 0 without one.
    const Case cases[] = {
        { "the id alone answers a hello", [] { return ""; }, peer_address, {}, Call::Hello, 1, "", {} },
        { "an address with its scheme", [] { return ""; }, [this] { return "http://" + peer->address(); }, {},
            Call::Hello, 1, "", {} },
        { "status 404", [] { return "35005.status = 404"; }, peer_address, {}, Call::Hello, 0, message_32792, {} },
        { "a wrong id", [] { return "35005.reply = wrong-id"; }, peer_address, {}, Call::Hello, 0, message_32792, {} },
        { "11 bytes", [] { return "35005.reply = short"; }, peer_address, {}, Call::Hello, 0, message_32792, {} },
        { "a status block with a bad checksum", [] { return "35001.reply = bad-checksum"; }, peer_address, {},
            Call::Status, 0, "", {} },
        { "an empty object path", [] { return ""; }, [this] { return "127.0.0.1:" + std::to_string(peer->port()); },
            {}, Call::Hello, 0, message_32790, {} },
        { "a scheme that is not HTTP", [] { return ""; }, [this] { return "ftp://" + peer->address(); }, {},
            Call::Hello, 0, message_32790, {} },
        { "an index file of 0 bytes", served_index(0), peer_address, {}, Call::FirstIndex, 1, "", index_holds(0) },
        { "an index file of 1020 bytes", served_index(1020), peer_address, {}, Call::FirstIndex, 1, "",
            index_holds(1020) },
        { "an index file of 1021 bytes", served_index(1021), peer_address, {}, Call::FirstIndex, 1, "",
            index_holds(1021) },
        { "an index file of 5000 bytes", served_index(5000), peer_address, {}, Call::FirstIndex, 1, "",
            index_holds(5000) },
        { "a failing block keeps the old file",
            [&, this] { return "35011.file = " + served(index_5000) + "\n35011.bad_block = 2"; }, peer_address,
            [&, this] {
                // An index file from an earlier exchange. Its 77 bytes use another seed than the
                // 5000 served ones, so the comparison notices a replaced file as well as a partly
                // overwritten one.
                fs::create_directories(server_folder());
                write_bytes(index_file, pattern_bytes(77, 1));
            },
            Call::FirstIndex, 0, "", [&] { EXPECT_EQ(file_bytes(index_file), pattern_bytes(77, 1)); } },
        { "a forged name on an index file",
            [&, this] { return "35011.file = " + served(index_5000) + "\n35011.name = ../PicDB.idm"; }, peer_address,
            {}, Call::FirstIndex, 0, "",
            [&, this] {
                // Seen from the "KOVRA Server" folder, the forged name leads to PicDB.idm in the
                // install root. Neither the normal target nor that place outside the folder may be
                // written.
                EXPECT_FALSE(fs::exists(index_file));
                EXPECT_FALSE(fs::exists(machine().install_root() + "/PicDB.idm"));
            } },
        { "a picture goes into a record received before",
            [&, this] { return "35013.file = " + served(picture, "picture.bin"); }, peer_address,
            [this] { make_picture_index(1); }, Call::Picture0, 1, "",
            [&, this] {
                auto pictures = temporary_pictures();
                ASSERT_EQ(pictures.size(), 1u);
                const std::string name = fs::path(pictures[0]).filename().string();
                // "pic", four more characters and ".tmp" make 11.
                EXPECT_EQ(name.size(), 11u) << name;
                EXPECT_TRUE(name.ends_with(".tmp")) << name;
                EXPECT_EQ(file_bytes(pictures[0]), picture);
                PictureIndex index(index_file);
                ASSERT_TRUE(index.ReadRecord(0).ok());
                // The record is what leads to the picture, so it must name the temporary file.
                // DBIndex is still 100, which shows that the record was updated and not replaced
                // by a blank one.
                EXPECT_STREQ(index.record().LocalPath, pictures[0].c_str());
                EXPECT_EQ(index.record().DBIndex, 100u);
            } },
        { "a DBTransIndex past the index",
            [&, this] { return "35013.file = " + served(picture, "picture.bin"); }, peer_address,
            [this] { make_picture_index(1); }, Call::Picture1, 0, "",
            [&, this] {
                // The index holds record 0 alone and the call asks for record 1. No picture may
                // stay behind, and the index must not grow to make room: it still measures one
                // record.
                EXPECT_TRUE(temporary_pictures().empty());
                EXPECT_EQ(fs::file_size(index_file), kPictureIndexRecordSize);
            } },
    };
    // A mask stored before, so that "unchanged" means something.
    ASSERT_EQ(ServerSession().Post(ServerCode::Status, {}, false), 1);
    ASSERT_FALSE(key_mask().empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove_all(server_folder(), ignored);
        fs::remove(machine().install_root() + "/Data/Com.log", ignored);
        // "reset" drops the lines of the case before, such as 35005.status = 404, which would
        // otherwise go on applying to the same request code.
        ASSERT_TRUE(peer->set_scenario("reset\n" + c.scenario()));
        set_server(c.address());
        if (c.before)
            c.before();
        // The prompter gathers texts over the whole test, so a case compares counts instead of
        // expecting an empty list.
        const size_t shown_before = prompter.texts().size();
        const auto mask_before = key_mask();

        ServerSession session;
        EXPECT_EQ(run_call(session, c.call), c.result);

        const auto shown = prompter.texts();
        if (c.message.empty()) {
            EXPECT_EQ(shown.size(), shown_before);
        } else {
            ASSERT_EQ(shown.size(), shown_before + 1);
            EXPECT_EQ(shown.back(), c.message);
            std::string logged = c.message;
            // The log holds the text without its line breaks, so a message "a\r\nb" has to be
            // looked up as "ab".
            std::erase_if(logged, [](char ch) { return ch == '\r' || ch == '\n'; });
            EXPECT_NE(com_log().find(logged), std::string::npos) << com_log();
        }
        // Later payloads are sealed with the stored mask, so a block that fails its checksum must
        // not replace it.
        if (c.call == Call::Status) {
            EXPECT_EQ(key_mask(), mask_before);
        }
        if (c.check)
            c.check();
    }
    (void)refusing;
}

// The text comes from the layer below and has no fixed wording here. The test therefore looks for
// the port number, and expects the log to hold exactly the text that was shown.
TEST_F(ServerSessionTest, NobodyListeningShowsTheLayersErrorText)
{
    kov::testing::RefusingPort refusing;
    set_server("127.0.0.1:" + std::to_string(refusing.port()) + "/kovraserver.asp");
    ServerSession session;
    EXPECT_EQ(session.Post(ServerCode::Hello, {}, true), 0);
    const auto shown = prompter.texts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find(std::to_string(refusing.port())), std::string::npos) << shown[0];
    EXPECT_NE(com_log().find(shown[0]), std::string::npos);
}

TEST_F(ServerSessionTest, RequestsCarryTheHeadersAgentAndReferer)
{
    ServerSession session;
    ASSERT_EQ(session.Post(ServerCode::Hello, {}, false), 1);
    auto line = peer->record().back();
    EXPECT_EQ(line["method"], "POST");
    EXPECT_EQ(line["target"], "/kovraserver.asp");
    EXPECT_EQ(line["user-agent"], "KOVRA ALARM");
    EXPECT_EQ(line["referer"], kServerReferer);
    EXPECT_EQ(line["accept"], "text/*");
    EXPECT_EQ(line["content-type"], "application/x-www-form-urlencoded");
}

TEST_F(ServerSessionTest, AStatusReplyChangesTheMaskThatTheNextPayloadIsSealedWith)
{
    const auto before = key_mask();
    ServerSession session;
    ASSERT_EQ(session.Post(ServerCode::Status, {}, false), 1);
    EXPECT_NE(key_mask(), before);

    ASSERT_EQ(session.Post(ServerCode::TextMessage, text_message_payload(process_filler(), {}, "", "", "after"), false), 1);
    // The peer opens the payload and notes which mask fitted. "current" is the one from the status
    // reply just before, so the session must not go on sealing with a mask it read earlier.
    auto line = peer->record().back();
    EXPECT_EQ(line["payload_good"], true);
    EXPECT_EQ(line["payload_mask"], "current") << "opened with the new mask, not the one stored before";
    EXPECT_EQ(line["text"], "after");
}

// The count lives in the stored settings, not in the session. After two increments Status returns
// 1 without a request, so a skipped status counts as success; after one decrement the same session
// sends it.
TEST_F(ServerSessionTest, StatusIsSentOnlyWhileThisProgramIsTheLinesOneUser)
{
    SettingsStore store;
    store.IncrementDialUpUserCount();
    store.IncrementDialUpUserCount();
    ServerSession session;
    EXPECT_EQ(session.Status(false), 1);
    EXPECT_EQ(peer->requests(), 0);

    store.DecrementDialUpUserCount();
    EXPECT_EQ(session.Status(false), 1);
    EXPECT_EQ(peer->requests(), 1);
    EXPECT_EQ(peer->record().back()["code"], 35001);
}

TEST_F(ServerSessionTest, HelloRetriesSilentlyAndOnlyTheLastAttemptShowsItsMessage)
{
    FastClock fast(20);
    {
        ASSERT_TRUE(peer->set_scenario("reset\n35005.refuse_first = 3"));
        ServerSession session;
        EXPECT_EQ(session.Hello(true), 1);
        EXPECT_TRUE(prompter.texts().empty());
        // Three refused attempts and the accepted one.
        EXPECT_EQ(peer->requests(), 4);
    }
    {
        ASSERT_TRUE(peer->set_scenario("reset\n35005.status = 503"));
        // The same peer has already counted the four requests above, so the second part works with
        // a difference.
        const int before = peer->requests();
        ServerSession session;
        EXPECT_EQ(session.Hello(true), 0);
        const auto shown = prompter.texts();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0], server_message_text(kMsgNotAccepted));
        // 60 s of one-second pauses, then the last attempt.
        EXPECT_GE(peer->requests() - before, 3);
        // The first attempt and one after each of 60 pauses make at most 61 silent ones; the last
        // attempt makes 62.
        EXPECT_LE(peer->requests() - before, 62);
    }
}

TEST_F(ServerSessionTest, AWorkerKeepsItsConnectionTheModuleSessionDoesNotAndAFailureDropsIt)
{
    struct Case {
        const char* what;
        int index;
        std::vector<const char*> scenarios; // one per request, "" a good one
        int connections;
    };
    // In the third case the 404 arrives on the first connection, which is then dropped; requests
    // three and four share a second one, hence 2. The module-wide session opens a connection per
    // request, 3 for 3.
    const Case cases[] = {
        { "a worker session", 0, { "", "", "" }, 1 },
        { "the module-wide session", kModuleSessionIndex, { "", "", "" }, 3 },
        { "a worker after a failure", 2, { "", "35005.status = 404", "", "" }, 2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer.reset();
        peer.emplace();
        set_server(peer->address());
        ServerSession session;
        session.SetIndex(c.index);
        for (const char* scenario : c.scenarios) {
            ASSERT_TRUE(peer->set_scenario(std::string("reset\n") + scenario));
            EXPECT_EQ(session.Post(ServerCode::Hello, {}, false), *scenario ? 0 : 1);
        }
        EXPECT_EQ(peer->connections(), c.connections);
    }
}

TEST_F(ServerSessionTest, TheProxyFollowsTheConnectionRecord)
{
    kov::testing::RefusingPort refusing;
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(refusing.port());
    const std::string via_peer = "http://127.0.0.1:" + std::to_string(peer->port());
    struct Case {
        const char* what;
        int use_modem;
        int proxy_on;
        bool proxy_is_peer;      // else the named proxy is the refusing port
        std::string environment; // http_proxy
        bool server_is_elsewhere; // the server list names a host only a proxy can reach
        const char* form;
    };
    // In each row the wrong choice runs into the refusing port. In the first that is the
    // environment's proxy, in the second both proxies, and in the third the one named in the
    // record, although it is switched on.
    const Case cases[] = {
        { "a LAN proxy", 0, 1, true, nowhere, true, "absolute" },
        { "direct access ignores the environment", 0, 0, false, nowhere, false, "origin" },
        { "a modem connection takes the environment's proxy", 1, 1, false, via_peer, true, "absolute" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_connection([&](ConnectionSettings& record) {
            record.SetUseModem(c.use_modem);
            record.SetHttpProxyOn(c.proxy_on);
            record.SetHttpProxyHost("127.0.0.1");
            record.SetHttpProxyPort(std::to_string(c.proxy_is_peer ? peer->port() : refusing.port()));
        });
        // Names under ".invalid" never resolve, so that request can arrive only through a proxy.
        // The variable is set in both spellings, since programs differ in which they read, and
        // no_proxy is cleared so that it exempts no host.
        set_server(c.server_is_elsewhere ? "central1.example.invalid/kovraserver.asp" : peer->address());
        ::setenv("http_proxy", c.environment.c_str(), 1);
        ::setenv("HTTP_PROXY", c.environment.c_str(), 1);
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
        ServerSession session;
        const int result = session.Post(ServerCode::Hello, {}, false);
        ::unsetenv("http_proxy");
        ::unsetenv("HTTP_PROXY");
        EXPECT_EQ(result, 1) << com_log();
        auto line = peer->record().back();
        // A request to a proxy carries the full URL in its first line ("absolute"), one to the
        // server itself just the path ("origin").
        EXPECT_EQ(line["form"], c.form);
        if (c.server_is_elsewhere) {
            EXPECT_NE(line["target"].get<std::string>().find("central1.example.invalid"), std::string::npos);
        }
    }
}

TEST_F(ServerSessionTest, TheCommunicationLogIsWrittenOnlyWhileItIsSwitchedOn)
{
    ASSERT_TRUE(peer->set_scenario("35005.status = 404"));
    set_connection([](ConnectionSettings& c) { c.SetCommLog(0); });
    ServerSession quiet;
    EXPECT_EQ(quiet.Post(ServerCode::Hello, {}, false), 0);
    EXPECT_EQ(com_log(), "");

    set_connection([](ConnectionSettings& c) { c.SetCommLog(1); });
    ServerSession logging;
    EXPECT_EQ(logging.Post(ServerCode::Hello, {}, false), 0);
    EXPECT_NE(com_log().find(server_message_text(kMsgNotAccepted)), std::string::npos);
    EXPECT_TRUE(prompter.texts().empty()) << "no message box unless asked";
}

TEST_F(ServerSessionTest, AStallBeyondTheBoundFailsWithTheSendLineOfTheSessionNumber)
{
    ASSERT_TRUE(peer->set_scenario("35005.stall_ms = 60000"));
    FastClock fast(10);
    ServerSession session;
    session.SetIndex(2);
    EXPECT_EQ(session.Post(ServerCode::Hello, {}, true), 0);
    // The log counts sessions from one, so index 2 appears as "Session:3". The timeout shows no
    // message box, although the call allows one.
    EXPECT_NE(com_log().find("Session:3, HTTP SendRequest false"), std::string::npos) << com_log();
    EXPECT_TRUE(prompter.texts().empty());
}

TEST_F(ServerSessionTest, AStopEndsAStalledRequestAtOnce)
{
    ASSERT_TRUE(peer->set_scenario("35005.stall_ms = 120000"));
    ServerSession session;
    // A future from std::async waits for its thread when it is destroyed. It is declared after the
    // session, so even after a failed assertion the session outlives the thread that uses it.
    auto result = std::async(std::launch::async, [&] { return session.Post(ServerCode::Hello, {}, false); });
    // Once the peer has noted the request, the stop hits a post in flight. A flag cleared earlier
    // could end the call before anything is sent.
    ASSERT_TRUE(eventually([&] { return !peer->record().empty(); }));
    session.run_flag() = false;
    // A hang guard only: the bound is far beyond the request's own 10 s.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(com_log().find("SendRequest false"), std::string::npos) << "stopped, not timed out: " << com_log();
}

TEST_F(ServerSessionTest, AStopEndsHellosRetriesWithoutTheLastAttempt)
{
    ASSERT_TRUE(peer->set_scenario("35005.status = 503"));
    ServerSession session;
    auto result = std::async(std::launch::async, [&] { return session.Hello(true); });
    // Two requests mean that the first attempt has failed and the retrying has begun, so the stop
    // falls into that phase.
    ASSERT_TRUE(eventually([&] { return peer->requests() >= 2; }));
    session.run_flag() = false;
    // A hang guard only: the retries alone would last a minute.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_TRUE(prompter.texts().empty()) << "no last attempt with its message after a stop";
}

TEST_F(ServerSessionTest, AFileOfTheUpdateServerThatIsNotThereIsNotAccepted)
{
    // The GET requests take their host from this value and not from the server list that SetUp
    // fills, so it has to point at the peer as well.
    ASSERT_TRUE(platform::registry().set_string(platform::Hive::LocalMachine, "Software\\KOVRA\\COMM\\HTTP",
        "UpdateServer", "127.0.0.1:" + std::to_string(peer->port()), platform::Terminator::Included));
    ServerSession session;
    EXPECT_EQ(session.Get(ServerCode::UpdateDescription, true), 0);
    ASSERT_EQ(prompter.texts().size(), 1u);
    EXPECT_EQ(prompter.texts()[0], server_message_text(kMsgNotAccepted));
    auto line = peer->record().back();
    EXPECT_EQ(line["method"], "GET");
    EXPECT_EQ(line["target"], "/Update.xml");
}

TEST(ServerSessionReadTag, TakesTheTextAfterTheFirstOpeningTagUpToTheNextClosingTag)
{
    struct Case {
        const char* text;
        const char* tag;
        const char* value;
    };
    // The match needs the whole tag. "<MsiFileName>" contains "FileName>" but without a "<"
    // directly before it, so that row skips to the second tag and gives "b".
    const Case cases[] = {
        { "<FileName>Update</FileName>", "FileName", "Update" },
        { "<FileName>Update", "FileName", "Update" },                   // no closing tag: to the end
        { "Update</FileName>", "FileName", "" },                        // no opening tag
        { "<Size>1</Size><Size>2</Size>", "Size", "1" },                // the tag twice: the first
        { "<MsiFileName>a</MsiFileName><FileName>b</FileName>", "FileName", "b" },
        { "<Program_Version_String></Program_Version_String>", "Program_Version_String", "" },
        { "<fileName>x</fileName>", "FileName", "" },                   // tags are matched exactly
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ServerSession::ReadTag(c.text, c.tag), c.value);
    }
}

TEST_F(ServerSessionTest, TheDynamicIpRequestSucceedsOnlyWhenThePageArrives)
{
    ASSERT_TRUE(platform::registry().set_string(platform::Hive::LocalMachine, "Software\\KOVRA\\COMM\\HTTP",
        "UpdateServer", "127.0.0.1:" + std::to_string(peer->port()), platform::Terminator::Included));
    std::ofstream(peer->served_folder() + "/DynamicIP.asp") << "<KOVRA_IP_Number>192.0.2.7</KOVRA_IP_Number>";
    ServerSession session;
    EXPECT_EQ(session.Get(ServerCode::DynamicIp, true), 1);
    EXPECT_EQ(ServerSession::ReadTag(session.last_reply(), "KOVRA_IP_Number"), "192.0.2.7");
    auto line = peer->record().back();
    EXPECT_EQ(line["method"], "GET");
    EXPECT_EQ(line["target"], "/DynamicIP.asp");
    EXPECT_EQ(line["user-agent"], "KOVRA ALARM");

    ASSERT_TRUE(peer->set_scenario("35023.status = 404"));
    EXPECT_EQ(session.Get(ServerCode::DynamicIp, true), 0);
    // One text in all: the successful request before showed none.
    ASSERT_EQ(prompter.texts().size(), 1u);
    EXPECT_EQ(prompter.texts()[0], server_message_text(kMsgNotAccepted));
}
