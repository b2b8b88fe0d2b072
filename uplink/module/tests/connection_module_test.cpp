// The connection module as its callers meet it: registered on the test
// machine, created through the component runtime, talking to the central
// server peer, the FTP peer and, for mail through the owner's server, the
// SMTP peer through the registered mail client; the line on the scripted
// dial-up back-end. Its methods serve the system account, so these tests run
// as root; the guards are seen from a helper that drops to other identities.
#include "foundation/ftp_settings.h"
#include "foundation/message_poster.h"
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "mail/tests/mail_test_support.h"
#include "platform/component.h"
#include "platform/registry.h"
#include "tests/support/central_server_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/ftp_peer.h"
#include "tests/support/report_records.h"
#include "tests/support/smtp_peer.h"
#include "uplink/picture_index.h"
#include "uplink/server_list_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

using namespace kov;
using namespace kov::platform;
using namespace kov::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// These three texts must match the module's own copies character for character, the doubled "the"
// included, because the boxes are compared as whole strings.
constexpr char kNotSent[] = "No message is send.\r\nPlease check your connection.";
constexpr char kEmailSent[] = "KOVRA alarm test email send.\r\nPlease check your email.";
constexpr char kSmsSent[] = "KOVRA alarm test SMS send.\r\nPlease check the the mobile phone.";
constexpr char kSite[] = "s1te0001";

// A start time as the history viewer passes it: 16 bytes of a SYSTEMTIME.
constexpr uint8_t kStartTime[16] = { 0xea, 0x07, 12, 0, 5, 0, 4, 0 };

// Byte i is seed * 31 + i * 7 + i / 256, cut to 8 bits. With seed 5, byte 0 is 155, byte 1 is 162
// and byte 256 is 156: the last term keeps one block of 256 from repeating the one before, so a
// lost or swapped block shows up in a comparison.
std::vector<uint8_t> pattern_bytes(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(seed * 31 + i * 7 + (i >> 8));
    return bytes;
}

// The parent folder is made first because an output stream does not create one. The stream is a
// temporary, so the file is closed, and complete for its reader, when the call returns.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A file that cannot be opened gives an empty vector, so a comparison with the expected pattern
// fails instead of throwing.
std::vector<uint8_t> file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class ConnectionModuleTest : public MailMachineTest {
protected:
    // The order matters: the peer must be running before its address and port can go into the
    // settings, and the settings must be in place before the first object loads the module.
    void SetUp() override
    {
        MailMachineTest::SetUp();
        // The skip returns from here with no peer and no apartment, and TearDown still runs, so
        // its steps have to cope with both being absent.
        if (!running_as_root())
            GTEST_SKIP() << "the connection module serves the system account only";
        machine().write_profile("dialup_backend = scripted\ndialup_script = " + script_path()
            + "\ndialup_record = " + record_path() + "\ntime_scale = 5\n");
        peer.emplace();
        ServerListSettings list;
        list.SetAddress(0, peer->address());
        list.Save();
        // The update check asks the same peer as the uploads, so peer->requests() counts its calls
        // too.
        ASSERT_TRUE(registry().set_string(Hive::LocalMachine, "Software\\KOVRA\\COMM\\HTTP", "UpdateServer",
            "127.0.0.1:" + std::to_string(peer->port()), Terminator::Included));
        // The picture the module attaches to an e-mail test. Size and seed must agree with the
        // pattern the first test expects in the peer's stored copy.
        write_bytes(data_file("Test.jpg"), pattern_bytes(900, 5));
        set_console_user(true);
    }

    // The module goes first, while the peer and the machine settings it works with still exist.
    void TearDown() override
    {
        release_module();
        peer.reset();
        MailMachineTest::TearDown();
    }

    // Creates the object at the first call and again after release_module or a reset of m_connect,
    // so a test may drop it at any point and simply call on. EXPECT is used because ASSERT returns
    // without a value and compiles only in a void function.
    ICONNECT* connect()
    {
        enter_apartment();
        if (!m_connect) {
            EXPECT_TRUE(succeeded(component_runtime().create_instance(CLSID_CONNECT, m_connect)));
        }
        return m_connect.get();
    }
    IFTP* ftp()
    {
        enter_apartment();
        if (!m_ftp) {
            EXPECT_TRUE(succeeded(component_runtime().create_instance(CLSID_FTP, m_ftp)));
        }
        return m_ftp.get();
    }
    // The objects released and the module unloaded, so that the next test's
    // machine loads it afresh.
    void release_module()
    {
        // The interfaces are let go before the unload, since live objects keep a module loaded,
        // and before the thread leaves its apartment, since they must not be used after that.
        m_connect = {};
        m_ftp = {};
        component_runtime().free_unused_libraries();
        if (m_apartment)
            component_runtime().uninitialize_thread();
        m_apartment = false;
    }
    bool module_loaded()
    {
        auto loaded = component_runtime().loaded_libraries();
        return std::any_of(loaded.begin(), loaded.end(),
            [](const std::string& path) { return path.ends_with("/kovcom.so"); });
    }

    // The module counts the console user as logged in only when both flags are set, so the two are
    // moved together.
    void set_console_user(bool logged_in)
    {
        SettingsStore store;
        store.SetAdministratorLoggedIn(logged_in ? 1 : 0);
        store.SetUserLoggedIn(logged_in ? 1 : 0);
    }
    // Writes entry 0, the one TestSMSNumber loads. An empty name, an empty number or a disabled
    // entry makes that method return before it dials.
    void sms_entry(const std::string& name, const std::string& number, bool enabled = true)
    {
        SmsSettings entry;
        entry.SetName(name);
        entry.SetPhoneNumber(number);
        entry.SetEnabled(enabled);
        entry.Save(0);
    }
    // Picks the branch of TestEmailAddress: true goes through the central server and needs the
    // console user, false hands the test to the mail client.
    void mail_via_server(bool via_server)
    {
        smtp([via_server](SmtpSettings& settings) { settings.SetMailViaServer(via_server); });
    }

    // Returns copies in the order of the peer's record. A line without a code counts as 0 and so
    // never matches a real request code.
    std::vector<json> posts(int code)
    {
        std::vector<json> found;
        for (const json& line : peer->record())
            if (line.value("code", 0) == code)
                found.push_back(line);
        return found;
    }
    std::string server_folder() { return machine().install_root() + "/KOVRA Server"; }
    // A file for the peer to serve, outside the installation.
    std::string served(const std::vector<uint8_t>& bytes, const std::string& name)
    {
        const std::string path = machine().root() + "/" + name;
        write_bytes(path, bytes);
        return path;
    }
    // The peer's scenario for the history viewer: an index of one record,
    // the history file, a picture.
    void serve_history(const std::vector<uint8_t>& history, const std::vector<uint8_t>& picture)
    {
        const std::string index_path = machine().root() + "/index.idm";
        {
            // The block ends the index object's life before the peer is told to serve its file.
            PictureIndex index(index_path);
            index.record() = {};
            // The picture test asks for this same number; the record is otherwise blank, so it
            // names no local picture yet.
            index.record().DBIndex = 4711;
            // In a helper, a failed ASSERT leaves only the helper: the calling test is marked
            // failed but carries on.
            ASSERT_TRUE(index.WriteRecord(0).ok());
        }
        ASSERT_TRUE(peer->set_scenario("35011.file = " + index_path + "\n35012.file = " + served(history, "history.bin")
            + "\n35013.file = " + served(picture, "picture.bin")));
    }

    // Optional so that SetUp can make it late, a case can replace it with a fresh one, and
    // TearDown can end it before the machine.
    std::optional<CentralServerPeer> peer;
    InterfacePtr<ICONNECT> m_connect;
    InterfacePtr<IFTP> m_ftp;
    // True only after a successful initialize_thread, so that release_module undoes exactly what
    // was done. After a failure it stays false and the next connect() or ftp() tries again.
    bool m_apartment { false };

private:
    void enter_apartment()
    {
        if (!m_apartment)
            m_apartment = succeeded(component_runtime().initialize_thread(ApartmentKind::SingleThreaded));
    }
};

} // namespace

// The test texts at the central server, the picture only after the text and
// only for a recipient who takes pictures, and the box the editor shows.
TEST_F(ConnectionModuleTest, TheTestsOfAnSmsNumberAndAnEmailAddressAtTheCentralServer)
{
    enum class Test { Sms, Email };
    struct Case {
        const char* what;
        Test test;
        std::function<void()> setup;
        std::string scenario;
        std::string text_end; // "" when no text is posted
        bool picture;
        // The exact list of boxes, with one exception: where a text is posted but this list is
        // empty, the server refuses it and just the last box is checked.
        std::vector<std::string> boxes;
    };
    // Returns a second function so that the settings are written when the case runs, not when the
    // table is built. `pictures` is captured by value because the outer call has ended by then.
    const auto email_entry = [this](bool pictures) {
        return [this, pictures] {
            mail_via_server(true);
            recipient(0, "Bob", "bob@kovra.test", true, pictures);
        };
    };
    const Case cases[] = {
        { "an SMS number", Test::Sms, [this] { sms_entry("Ann", "0612345678"); }, "", "test SMS to Ann !", false,
            { kSmsSent } },
        { "an e-mail address that takes pictures", Test::Email, email_entry(true), "", "test email to Bob !", true,
            { kEmailSent } },
        { "an e-mail address without pictures", Test::Email, email_entry(false), "", "test email to Bob !", false,
            { kEmailSent } },
        { "a text the server refuses sends no picture", Test::Email, email_entry(true), "35003.status = 404",
            "test email to Bob !", false, {} },
        { "an SMS the server refuses", Test::Sms, [this] { sms_entry("Ann", "0612345678"); }, "35003.status = 404",
            "test SMS to Ann !", false, {} },
        { "a dial that fails", Test::Sms,
            [this] {
                sms_entry("Ann", "0612345678");
                // Overrides the connection(0, 0) the loop sets just before the setup. The scripted
                // 7 makes the module's connect() non-zero, so it shows kNotSent and opens no
                // session.
                connection(0, 1);
                write_script(std::string(kDialEntry) + " 7\n");
            },
            "", "", false, { kNotSent } },
        { "a console user not logged in", Test::Sms,
            [this] {
                sms_entry("Ann", "0612345678");
                set_console_user(false);
            },
            "", "", false, {} },
        { "a disabled e-mail entry", Test::Email,
            [this] {
                mail_via_server(true);
                recipient(0, "Bob", "bob@kovra.test", false);
            },
            "", "", false, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new peer starts with an empty record, so posts() sees this case alone; its address may
        // differ, hence the list is saved again.
        peer.emplace();
        ServerListSettings list;
        list.SetAddress(0, peer->address());
        list.Save();
        ASSERT_TRUE(peer->set_scenario(c.scenario));
        connection(0, 0);
        set_console_user(true);
        // The module stamps its text in UTC when this setting is not 0, which the search for " UTC
        // " below depends on.
        SettingsStore().SetUseUtc(1);
        m_prompter.clear();
        // Taken before the call, as the check is that the count returns to this value, not that it
        // is zero.
        const int32_t users = line_users();
        c.setup();

        // S_OK comes back also when the module refuses or the send fails, so the real outcome is
        // read from the peer's record and the boxes.
        EXPECT_EQ(c.test == Test::Sms ? connect()->TestSMSNumber() : connect()->TestEmailAddress(), S_OK);

        const auto texts = posts(35003);
        if (c.text_end.empty()) {
            EXPECT_TRUE(texts.empty());
        } else {
            ASSERT_FALSE(texts.empty());
            const std::string text = texts.back().value("text", "");
            // Searching backwards from position 0 can match only at the start, so this is a test
            // of the prefix.
            EXPECT_EQ(text.rfind("KOVRA Alarm ", 0), 0u) << text;
            EXPECT_NE(text.find(" UTC "), std::string::npos) << text;
            EXPECT_TRUE(text.ends_with(c.text_end)) << text;
            if (c.test == Test::Sms) {
                EXPECT_NE(texts.back().value("sms_list", "").find("0612345678"), std::string::npos);
            }
        }
        // The picture follows only a text that was accepted. The refused e-mail case has pictures
        // switched on and still expects none here, which proves that order.
        const auto pictures = posts(35015);
        EXPECT_EQ(pictures.size(), c.picture ? 1u : 0u);
        if (c.picture) {
            EXPECT_TRUE(pictures[0]["pictures"][0].value("crc_good", false));
            EXPECT_EQ(file_bytes(pictures[0]["pictures"][0].value("stored", "")), pattern_bytes(900, 5));
        }
        auto boxes = m_prompter.texts();
        if (c.boxes.empty() && !c.text_end.empty()) {
            // The refused text: the request engine's message, then ours.
            ASSERT_FALSE(boxes.empty());
            EXPECT_EQ(boxes.back(), kNotSent);
        } else {
            EXPECT_EQ(boxes, c.boxes);
        }
        EXPECT_EQ(line_users(), users) << "the closing hang-up gives the use back";
        // Unloading ends the module's shared line holder and session, so no case inherits state
        // from the one before.
        release_module();
    }
}

// With mail through the owner's server the mail client tests, without the
// console user logged in.
TEST_F(ConnectionModuleTest, AnEmailTestThroughTheOwnersServerNeedsNoLogIn)
{
    // Declared before the settings are written because they need its port.
    SmtpPeer smtp_peer;
    smtp([&](SmtpSettings& settings) {
        settings.SetMailViaServer(false);
        settings.SetPort(smtp_peer.port());
    });
    recipient(0, "Bob", "bob@kovra.test");
    set_console_user(false);

    EXPECT_EQ(connect()->TestEmailAddress(), S_OK);

    const auto messages = smtp_peer.lines("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0]["body"].get<std::string>().find("test email to Bob !"), std::string::npos);
    EXPECT_EQ(m_prompter.texts(), std::vector<std::string> { kEmailSent });
    // Zero requests show that the central server had no part in this test.
    EXPECT_EQ(peer->requests(), 0);
}

// The history viewer: an index at every refresh on the line the first one
// dialled, a picture on that line, one hang-up at its close.
TEST_F(ConnectionModuleTest, TheViewersCallsShareOneUseOfTheLine)
{
    // Different sizes and seeds, so that a history file and a picture stored in each other's place
    // would be noticed.
    const auto history = pattern_bytes(300, 2);
    const auto picture = pattern_bytes(2500, 9);
    serve_history(history, picture);
    connection(0, 1);
    const int32_t users = line_users();

    // NewIndex writes 0 or 1, so a 7 left here would mean that the guard refused the call.
    int32_t result = 7;
    EXPECT_EQ(connect()->NewIndex(kStartTime, &result), S_OK);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(file_bytes(server_folder() + "/DBHistory.log"), history);
    EXPECT_TRUE(fs::exists(server_folder() + "/PicDB.idm"));
    // NewIndex does not hang up. The extra use stays for the picture requests, which do not dial
    // themselves.
    EXPECT_EQ(line_users(), users + 1);
    EXPECT_TRUE(link_up());

    result = 7;
    EXPECT_EQ(connect()->NewIndex(kStartTime, &result), S_OK);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(line_users(), users + 1) << "a refresh takes no second use";
    // The module's one line holder already has its use, so the second connect neither dials nor
    // counts again.
    EXPECT_EQ(dial_record_count("dial"), 1u);

    EXPECT_EQ(connect()->SendAskPic(0, 4711, 0), S_OK);
    // Read only after the request: the served record was blank, so a path found in it now was put
    // there by fetching the picture.
    PictureIndex index(server_folder() + "/PicDB.idm");
    ASSERT_TRUE(index.ReadRecord(0).ok());
    const std::string stored = index.record().LocalPath;
    EXPECT_EQ(file_bytes(stored), picture);
    EXPECT_EQ(fs::path(stored).parent_path(), fs::path(server_folder()));

    EXPECT_EQ(connect()->HangUp(), S_OK);
    EXPECT_EQ(line_users(), users);
    EXPECT_FALSE(link_up());
    EXPECT_EQ(dial_record_count("hangup"), 1u);
    // A hang-up after a record that was empty and never connected.
    EXPECT_EQ(connect()->HangUp(), S_OK);
    EXPECT_EQ(line_users(), users);
}

// Refreshes and hang-ups of two windows at once, again and again, leave the
// count where it was after one last hang-up.
TEST_F(ConnectionModuleTest, IndexesAndHangUpsFromTwoThreadsLeaveTheCountAsItWas)
{
    serve_history(pattern_bytes(100, 1), pattern_bytes(100, 2));
    connection(0, 1);
    const int32_t users = line_users();
    constexpr int kRounds = 8;
    // The second window has an apartment and an object of its own. The interface is declared after
    // the apartment scope and so is released before that scope ends.
    std::thread other([] {
        ApartmentScope apartment(ApartmentKind::SingleThreaded);
        InterfacePtr<ICONNECT> second;
        ASSERT_TRUE(succeeded(component_runtime().create_instance(CLSID_CONNECT, second)));
        for (int round = 0; round < kRounds; ++round)
            second->HangUp();
    });
    for (int round = 0; round < kRounds; ++round) {
        int32_t result = 7;
        EXPECT_EQ(connect()->NewIndex(kStartTime, &result), S_OK);
        // The other thread may hang up between the dial and the requests, so either 0 or 1 is
        // right; all that is checked is that the call answered.
        EXPECT_NE(result, 7);
    }
    // The join comes before the last hang-up and the count, so that no call of the other thread is
    // still changing the line when it is read.
    other.join();
    EXPECT_EQ(connect()->HangUp(), S_OK);
    EXPECT_EQ(line_users(), users);
    EXPECT_FALSE(link_up());
}

TEST_F(ConnectionModuleTest, ThePictureIsNotFetchedWithoutTheConsoleUser)
{
    serve_history(pattern_bytes(100, 1), pattern_bytes(700, 2));
    int32_t result = 7;
    EXPECT_EQ(connect()->NewIndex(kStartTime, &result), S_OK);
    // Without this success first, the missing picture request below could come from a broken
    // set-up rather than from the log-in check.
    ASSERT_EQ(result, 1);
    set_console_user(false);
    EXPECT_EQ(connect()->SendAskPic(0, 4711, 0), S_OK);
    EXPECT_TRUE(posts(35013).empty());
    result = 7;
    EXPECT_EQ(connect()->NewIndex(kStartTime, &result), S_OK);
    // A logged-out console user gets a written 0, unlike a caller who is not the system account,
    // whose value is left alone.
    EXPECT_EQ(result, 0);
    // HangUp does not look at the console user, so the use taken by the first index can still be
    // given back.
    EXPECT_EQ(connect()->HangUp(), S_OK);
}

TEST_F(ConnectionModuleTest, TheDynamicIpReportTellsWhetherItReachedTheServer)
{
    struct Case {
        const char* what;
        std::string script; // the dial's result
        int32_t show;
        int32_t result;
        std::vector<std::string> boxes;
    };
    const Case cases[] = {
        { "reported", " 0\n", 1, 1, {} },
        { "a dial that fails, with messages", " 7\n", 1, 0, { kNotSent } },
        { "a dial that fails, silent", " 7\n", 0, 0, {} },
    };
    fs::create_directories(peer->served_folder());
    std::ofstream(peer->served_folder() + "/DynamicIP.asp") << "<KOVRA_IP_Number>10.1.2.3</KOVRA_IP_Number>";
    connection(0, 1);
    const int32_t users = line_users();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The script is rewritten for each case: a 0 lets the module go on to the server, a 7
        // stops it before any request.
        write_script(kDialEntry + c.script);
        m_prompter.clear();
        int32_t result = 7;
        EXPECT_EQ(connect()->DynamicIP(c.show, &result), S_OK);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(m_prompter.texts(), c.boxes);
        // DynamicIP hangs up itself after a good dial and a failed one alike, so the count is
        // level after each case.
        EXPECT_EQ(line_users(), users);
    }
}

// Whatever the caller asks, the update check dials and shows its messages.
TEST_F(ConnectionModuleTest, TheUpdateCheckDialsAndShowsItsMessages)
{
    ASSERT_TRUE(peer->set_scenario("35007.status = 404"));
    connection(0, 1);
    int32_t result = 7;
    // Both zeros are ignored: the module runs the check with messages and dialling on, which the
    // one dial and the boxes below confirm. The peer's 404 accounts for the result of 0.
    EXPECT_EQ(connect()->DoUpDate(0, 0, &result), S_OK);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(dial_record_count("dial"), 1u);
    EXPECT_FALSE(m_prompter.texts().empty());
    EXPECT_EQ(line_users(), 0);
}

TEST_F(ConnectionModuleTest, TheAlarmSiteIsRemovedOnlyWhenTheOwnerSaysYes)
{
    struct Case {
        const char* what;
        PromptAnswer answer;
        bool logged_in;
        bool removed;
        std::vector<std::string> boxes;
    };
    // "yes" has to come last, as it deletes the site the first two cases must find untouched. The
    // logged-out case answers Yes, so that only the log-in check can be what stops it.
    const Case cases[] = {
        { "no", PromptAnswer::No, true, false, { "Clear your alarms on your website too ?" } },
        { "the console user not logged in", PromptAnswer::Yes, false, false, {} },
        { "yes", PromptAnswer::Yes, true, true, { "Clear your alarms on your website too ?", "Files removed !" } },
    };
    FtpPeer ftp_peer;
    homepage_on(ftp_peer, kSite, true);
    const std::string site = ftp_peer.root() + "/www/" + kSite;
    fs::create_directories(site + "/Cam0/JPG");
    std::ofstream(site + "/index.html") << "index";
    std::ofstream(site + "/Cam0/JPG/00000001.jpg") << "picture";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_prompter.clear();
        m_prompter.answer_questions(c.answer);
        set_console_user(c.logged_in);
        // The FTP peer keeps its record across the cases, so each one compares with the length it
        // started from.
        const size_t commands = ftp_peer.record().size();

        EXPECT_EQ(ftp()->RemoveFTPDir(), S_OK);

        EXPECT_EQ(m_prompter.texts(), c.boxes);
        EXPECT_EQ(fs::exists(site), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(ftp_peer.record().size(), commands) << "no connection";
        }
    }
    // Only the site's own folder goes; the parent, which may hold the rest of the homepage, must
    // stay.
    EXPECT_TRUE(fs::is_directory(ftp_peer.root() + "/www"));
}

// Until the wizard and the FTP setup dialog exist, both say so after their
// checks.
TEST_F(ConnectionModuleTest, TheWizardAndTheFtpSetupSayTheyAreNotAvailable)
{
    const std::string wizard = "Connection wizard is not available on this computer";
    const std::string ftp_setup = "FTP setup is not available on this computer";
    // The connection object's Edit checks just for the system account, the FTP object's also for
    // the console user. Logged out, the first must write its line to the log and the second must
    // not.
    set_console_user(false);
    EXPECT_EQ(connect()->Edit(), S_OK);
    EXPECT_EQ(ftp()->Edit(), S_OK);
    EXPECT_NE(read_file(data_file("Error.log")).find(wizard), std::string::npos);
    EXPECT_EQ(read_file(data_file("Error.log")).find(ftp_setup), std::string::npos) << "the console user is out";
    set_console_user(true);
    EXPECT_EQ(ftp()->Edit(), S_OK);
    EXPECT_NE(read_file(data_file("Error.log")).find(ftp_setup), std::string::npos);
}

// The alarm worker's thread outlives StartAlarm: the module stays loaded
// until StopAlarm has ended it, and a second start makes no second worker.
TEST_F(ConnectionModuleTest, OneAlarmWorkerFromTheFirstStartToTheStop)
{
    EXPECT_EQ(connect()->StartAlarm(), S_OK);
    EXPECT_EQ(connect()->StartAlarm(), S_OK);
    // With no object left, only the hold taken by StartAlarm can keep the module loaded.
    m_connect = {};
    component_runtime().free_unused_libraries();
    EXPECT_TRUE(module_loaded()) << "a running alarm keeps the module";

    // connect() makes a new object here. It can stop the alarm because the worker belongs to the
    // module's shared state, not to the object that started it.
    EXPECT_EQ(connect()->StopAlarm(), S_OK);
    m_connect = {};
    component_runtime().free_unused_libraries();
    EXPECT_FALSE(module_loaded()) << "one stop ends the one worker";
}

// The guards, seen from a helper that creates the objects as root and then
// calls as the caller: a refused call leaves its out-parameter as the
// caller set it (7) and reaches no peer.
TEST_F(ConnectionModuleTest, OnTheNtFamilyTheGuardsServeOnlyTheirCallers)
{
    // Named in the machine profile as an administrators' group and passed to the helper as a group
    // of its caller, which makes an administrator who is not the system account.
    constexpr gid_t kAdminGroup = 64123;
    constexpr char kNt[] = "platform = nt\nmajor = 5\nminor = 1\n";
    constexpr char kNineX[] = "platform = 9x\nmajor = 4\nminor = 10\n";
    struct Case {
        const char* what;
        const char* family;
        std::vector<std::string> caller; // "drop" arguments; empty: root
        std::vector<std::string> calls;
        std::string output;
    };
    const std::vector<std::string> other { "drop", "65534", "65534" };
    const std::vector<std::string> admin { "drop", "65534", "65534", std::to_string(kAdminGroup) };
    // With the console user logged out, an index the guard lets through
    // answers 0; the update check fails against the peer's 404.
    const std::vector<std::string> out_calls { "index", "update" };
    // "index" is for the system account and "update" for administrators, so on NT the
    // administrator gets index=7, refused, but update=0, run and failed. On 9x both guards are off
    // and another user gets 0 for both.
    const Case cases[] = {
        { "nt, root", kNt, {}, out_calls, "index=0\nupdate=0\n" },
        { "nt, another user", kNt, other, out_calls, "index=7\nupdate=7\n" },
        { "nt, an administrator", kNt, admin, out_calls, "index=7\nupdate=0\n" },
        { "9x, another user", kNineX, other, out_calls, "index=0\nupdate=0\n" },
        { "nt, another user: the calls without results", kNt, other,
            { "edit", "start", "stop", "email", "sms", "askpic", "ftpedit", "remove", "hangup" }, "" },
    };
    ASSERT_TRUE(peer->set_scenario("35007.status = 404"));
    // Entries a test would send to, were it let through.
    sms_entry("Ann", "0612345678");
    mail_via_server(true);
    recipient(0, "Bob", "bob@kovra.test");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        machine().write_profile(std::string(c.family) + "admin_groups = " + std::to_string(kAdminGroup)
            + "\ntime_scale = 5\n");
        // Only the case without results runs logged in, so that the account guard and not the
        // log-in check has to stop its calls. The others run logged out, which lets "index" answer
        // 0 without asking the server.
        set_console_user(c.output.empty());
        const int requests = peer->requests();
        std::vector<std::string> arguments = c.caller;
        arguments.insert(arguments.end(), c.calls.begin(), c.calls.end());

        auto [status, output] = run_helper("kovcom_caller", arguments);

        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output, c.output);
        // Picks the cases where every call was refused. The administrator's is left out because
        // its update check does reach the peer.
        if (c.output.empty() || c.output.find("update=7") != std::string::npos) {
            EXPECT_EQ(peer->requests(), requests) << "a refused caller reaches no peer";
        }
    }
}

// A message whose mail failed in one alarm is mailed, and not posted again,
// in the next: the module's sessions remember what each file's legs did.
TEST_F(ConnectionModuleTest, AMessageIsPostedOnceAndMailedOnceAcrossTwoAlarms)
{
    // Refusing the recipient makes the mail fail while the post to the central server still
    // succeeds, which leaves the message half done.
    SmtpPeerOptions refusing;
    refusing.reject = SmtpPeerOptions::Reject::Rcpt;
    std::optional<SmtpPeer> mail_peer(std::in_place, refusing);
    smtp([&](SmtpSettings& settings) {
        settings.SetMailViaServer(false);
        settings.SetPort(mail_peer->port());
    });
    recipient(0, "Bob", "bob@kovra.test");
    const std::string post_box = machine().install_root() + "/PostBox";
    fs::create_directories(post_box);
    auto message = publish_message_file(post_box, "KOVRA Alarm motion in the hall\r\n");
    ASSERT_TRUE(message.ok());

    EXPECT_EQ(connect()->StartAlarm(), S_OK);
    // Waits for both halves, the post and the refused recipient; stopping earlier could end the
    // alarm before the mail had been tried.
    ASSERT_TRUE(eventually([&] { return posts(35003).size() == 1 && !mail_peer->lines("RCPT").empty(); }))
        << read_file(data_file("Com.log"));
    // StopAlarm joins the worker's thread, so nothing is still handling the file when its
    // existence is checked.
    EXPECT_EQ(connect()->StopAlarm(), S_OK);
    EXPECT_TRUE(fs::exists(*message)) << "kept while its mail is missing";

    // The new peer accepts mail and may have another port, so the settings are written again.
    // m_connect is kept between the alarms, which keeps the module, and what it remembers, loaded.
    mail_peer.emplace();
    smtp([&](SmtpSettings& settings) { settings.SetPort(mail_peer->port()); });
    EXPECT_EQ(connect()->StartAlarm(), S_OK);
    // The file disappears once its mail has gone out too, so its absence is the sign that the
    // second alarm has finished with it.
    EXPECT_TRUE(eventually([&] { return !fs::exists(*message); })) << read_file(data_file("Com.log"));
    EXPECT_EQ(connect()->StopAlarm(), S_OK);

    // The central server peer was not replaced, so this one post covers both alarms; the mail
    // count below covers the accepting peer alone.
    EXPECT_EQ(posts(35003).size(), 1u);
    const auto mails = mail_peer->lines("message");
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].value("body", std::string()).find("motion in the hall"), std::string::npos);
}
