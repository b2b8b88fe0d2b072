// A worker session's jobs against the central server peer and, for mail
// through the owner's server, the registered mail client against the SMTP
// peer: the recipient lists, the alarm messages of the PostBox with the web
// link, picture-mail batches and which session takes a job, the delivery of
// each file once on each way across calls and sessions, and the stop.
#include "foundation/http_server_settings.h"
#include "foundation/message_poster.h"
#include "foundation/upload_job.h"
#include "mail/tests/mail_test_support.h"
#include "platform/named_event.h"
#include "platform/shared_file.h"
#include "tests/support/central_server_peer.h"
#include "tests/support/fast_clock.h"
#include "tests/support/smtp_peer.h"
#include "uplink/server_list_settings.h"
#include "uplink/server_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>

using namespace kov;
using namespace kov::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Odd strings that occur nowhere else in these tests, so a hit in a log can only stem from the web
// link.
constexpr char kWebUser[] = "w7k2q9zz";
constexpr char kWebPassword[] = "pq83xk1m";

EmailRecord email(const std::string& name, bool enabled = true, bool pictures = false)
{
    EmailSettings entry;
    entry.SetName(name);
    entry.SetAddress(name + "@kovra.test");
    entry.SetEnabled(enabled);
    entry.SetAttachPictures(pictures);
    return entry.record();
}

SmsRecord sms(const std::string& number, bool enabled = true)
{
    SmsSettings entry;
    entry.SetName("Phone " + number);
    entry.SetPhoneNumber(number);
    entry.SetEnabled(enabled);
    return entry.record();
}

// Replaces the whole list, so an empty vector clears it. Each entry is one value with the raw
// bytes of its record. Callers name the vector type, because the template cannot deduce Record
// from a bare braced list.
template<typename Record>
void replace_list(const char* list, const std::vector<Record>& records)
{
    std::vector<SettingsStore::ListEntry> entries;
    for (const Record& record : records) {
        const auto bytes = record_bytes(record);
        entries.push_back({ { "", kRecordValueName, std::vector<uint8_t>(bytes.begin(), bytes.end()) } });
    }
    ASSERT_TRUE(SettingsStore().replace_numbered_list(list, entries));
}

// The seed moves the start, so pictures with neighbouring numbers differ from their first byte:
// number 1 starts with 31, number 2 with 62. The shifted term keeps a long picture from repeating
// every 256 bytes throughout.
std::vector<uint8_t> picture_bytes(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(seed * 31 + i * 13 + (i >> 9));
    return bytes;
}

std::string file_text(const std::string& path)
{
    // A file that does not exist reads as an empty text, so a log can be searched before anything
    // was written to it.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pads the number to eight digits, so 31 gives "Cam1_00000031.ipr". The tens digit of this number
// decides which session takes the job.
std::string job_name(unsigned long number)
{
    char name[32];
    std::snprintf(name, sizeof name, "Cam1_%8.8lu.ipr", number);
    return name;
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A worker session with its thread, stopped and destroyed at the end of scope.
struct RunningSession {
    explicit RunningSession(int index)
    {
        // The number and the ready state are set before the thread starts, so its first pass
        // already knows which jobs are its own and that it may send.
        session.SetIndex(index);
        session.SetReady(1);
        session.StartThread();
    }
    // The destructor body runs before the member is destroyed, so the thread has ended by the time
    // its session goes away.
    ~RunningSession() { session.StopThread(); }
    ServerSession session;
};

class SessionJobsTest : public MailMachineTest {
protected:
    void SetUp() override
    {
        MailMachineTest::SetUp();
        // The skip leaves SetUp at once and the test body does not run, but TearDown still does.
        // It must therefore cope with a peer that was never made, which resetting an empty
        // optional allows.
        if (!running_as_root())
            GTEST_SKIP() << "the mail client serves the system account only";
        new_peer();
        fs::create_directories(post_box());
        fs::create_directories(picture_folder());
    }
    void TearDown() override
    {
        // The hook belongs to the class and not to a session. A test's hook refers to local
        // variables of that test, so it must not survive into the next one.
        ServerSession::set_message_open_hook_for_testing(nullptr);
        peer.reset();
        MailMachineTest::TearDown();
    }

    void new_peer()
    {
        // A new peer starts with an empty record, so a case can count its own posts from zero. The
        // server list has to follow, or sessions would go on using the address of the old peer.
        peer.reset();
        peer.emplace();
        ServerListSettings list;
        list.SetAddress(0, peer->address());
        list.Save();
    }

    std::string post_box() { return machine().install_root() + "/PostBox"; }
    std::string picture_folder() { return machine().install_root() + "/Alarm/Cam1/JPG"; }
    std::string com_and_error_logs() { return file_text(data_file("Com.log")) + file_text(data_file("Error.log")); }

    std::string message(const std::string& text)
    {
        auto path = publish_message_file(post_box(), text);
        // An EXPECT, because the ASSERT macros work only in functions without a return value. On
        // failure the caller gets an empty path.
        EXPECT_TRUE(path.ok());
        return path.ok() ? *path : std::string();
    }

    // May be called while a session is running: the repair tests move the mail to another port
    // this way and expect the next attempt to go there.
    void mail_via_owner(int port)
    {
        smtp([port](SmtpSettings& settings) {
            settings.SetMailViaServer(false);
            settings.SetPort(port);
        });
    }

    void web_random_user(bool on)
    {
        HttpServerSettings web;
        web.SetEnabled(1);
        web.SetNameMode(int32_t(ServerNameMode::FixedName));
        web.SetDnsName("alarm.kovra.test");
        web.SetPort(16080);
        web.SetRandomUserMode(on ? 1 : 0);
        web.SetRandomUserName(kWebUser);
        web.SetRandomPassword(kWebPassword);
        web.Save();
    }

    // A picture-mail job of camera "Cam1" for picture `number`, with its
    // picture (none when `size` is 0).
    std::string job(unsigned long number, size_t size)
    {
        char name[32];
        std::snprintf(name, sizeof name, "%8.8lu.jpg", number);
        const std::string picture = picture_folder() + "/" + name;
        // With size 0 the job still names the picture, but there is no such file; that is how a
        // test makes an orphaned job.
        if (size) {
            const auto bytes = picture_bytes(size, uint8_t(number));
            std::ofstream(picture, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
        UploadJob record;
        EXPECT_TRUE(record.SetFileName(name).ok());
        EXPECT_TRUE(record.SetCameraName("Cam1").ok());
        EXPECT_TRUE(record.SetLocalPath(picture).ok());
        record.SetTime({ 2026, 12, 4, 17, 20, 15, 0, 0 });
        record.SetSize(int32_t(size));
        // The job is written last, because a running session may take it as soon as it appears,
        // and its picture must be complete by then.
        EXPECT_TRUE(record.Write(post_box(), job_name(number)).ok());
        return post_box() + "/" + job_name(number);
    }

    // An answer of 0 matches every status. Posts of a code with answer 200 are the deliveries;
    // without an answer the refused attempts count as well.
    std::vector<json> posts(int code, int answer = 0)
    {
        std::vector<json> found;
        for (const json& line : peer->record())
            if (line.value("code", 0) == code && (answer == 0 || line.value("answer", 0) == answer))
                found.push_back(line);
        return found;
    }

    std::optional<CentralServerPeer> peer;
};

// ---------------------------------------------------------------- lists

TEST_F(SessionJobsTest, TheRecordsAndTheMailWayMakeTheListsThatArePosted)
{
    struct Case {
        const char* what;
        std::vector<EmailRecord> emails;
        std::vector<SmsRecord> numbers;
        bool via_server;
        std::string text;
        bool posted;
        std::string email_list;
        std::string sms_list;
    };
    const std::vector<EmailRecord> three_emails { email("ann"), email("bob", false), email("cid") };
    const std::vector<SmsRecord> three_numbers { sms("0611"), sms("0622", false), sms("0633") };
    // A disabled entry drops out together with its comma: of ann, bob and cid with bob off,
    // "ann<...>,cid<...>" remains. An empty text without e-mail recipients is not posted even
    // though numbers exist, and still gives 1; a text with no recipients at all is posted.
    const Case cases[] = {
        { "disabled entries leave no stray comma", three_emails, three_numbers, true, "Motion", true,
            "ann<ann@kovra.test>,cid<cid@kovra.test>", "0611,0633" },
        { "a disabled first entry", { email("ann", false), email("cid") }, { sms("0611", false), sms("0633") },
            true, "Motion", true, "cid<cid@kovra.test>", "0633" },
        { "mail through the owner's server posts no e-mail list", three_emails, three_numbers, false, "Motion",
            true, "", "0611,0633" },
        { "an empty text with no e-mail list", {}, three_numbers, true, "", false, "", "" },
        { "a text with both lists empty", {}, {}, true, "Motion", true, "", "" },
    };
    const SystemTimeFields time { 2026, 12, 4, 17, 20, 15, 7, 0 };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        new_peer();
        replace_list(kEmailList, c.emails);
        replace_list(kSmsList, c.numbers);
        smtp([&](SmtpSettings& settings) { settings.SetMailViaServer(c.via_server); });
        ServerSession session;
        EXPECT_EQ(session.SendTextMessage(c.text, false, time), 1);
        const auto sent = posts(35003);
        ASSERT_EQ(sent.size(), c.posted ? 1u : 0u);
        if (!c.posted)
            continue;
        EXPECT_TRUE(sent[0].value("payload_decoded", false));
        // The "?" stands for a field that is absent from the peer's line, so an empty list that
        // was sent is not confused with one that was not.
        EXPECT_EQ(sent[0].value("email_list", "?"), c.email_list);
        EXPECT_EQ(sent[0].value("sms_list", "?"), c.sms_list);
        EXPECT_EQ(sent[0].value("text", "?"), c.text);
        EXPECT_EQ(sent[0]["message_time"], json({ 2026, 12, 4, 17, 20, 15, 7, 0 }));
    }
}

// ---------------------------------------------------------------- messages

TEST_F(SessionJobsTest, TheWebLinkTravelsOnceAndNeverReachesTheFileOrALog)
{
    web_random_user(true);
    const std::string link = std::string("http://alarm.kovra.test:16080 User name: ") + kWebUser
        + " Password: " + kWebPassword;
    // One file lacks the link and the other already has it. The session must add it to the first
    // and leave the second alone, which is why both delivered texts are expected to hold it
    // exactly once.
    const std::string plain = message("KOVRA Alarm motion at the door\r\n");
    const std::string carrying = message("KOVRA Alarm motion at the gate\r\n" + link);
    const std::string plain_bytes = file_text(plain);
    ASSERT_TRUE(peer->set_scenario("35003.status = 500"));
    ServerSession session;
    session.SetIndex(0);
    EXPECT_EQ(session.SendPostBoxMessages(), 0);
    EXPECT_EQ(file_text(plain), plain_bytes) << "the link is never written into the message file";

    ASSERT_TRUE(peer->set_scenario("reset"));
    EXPECT_EQ(session.SendPostBoxMessages(), 1);
    EXPECT_FALSE(fs::exists(plain));
    EXPECT_FALSE(fs::exists(carrying));
    const auto sent = posts(35003, 200);
    ASSERT_EQ(sent.size(), 2u);
    for (const json& line : sent)
        EXPECT_EQ(count_of(line.value("text", ""), link), 1u) << line.value("text", "");
    EXPECT_EQ(com_and_error_logs().find(kWebPassword), std::string::npos) << com_and_error_logs();
}

TEST_F(SessionJobsTest, AMessageCarriesItsFilesTimeAndWithoutAConnectionCountsAsDelivered)
{
    const std::string path = message("KOVRA Alarm motion\r\n");
    // 9 March 2026, 08:07:06. The posted fields put the day of the week after the month, so the
    // expected list reads 2026, 3, then 1 for Monday, then 9.
    const auto when = std::chrono::sys_days(std::chrono::year(2026) / 3 / 9) + std::chrono::hours(8)
        + std::chrono::minutes(7) + std::chrono::seconds(6);
    ASSERT_TRUE(platform::set_file_creation_time(path, std::chrono::time_point_cast<platform::SystemTime::duration>(when)).ok());
    ServerSession session;
    session.SetIndex(0);
    EXPECT_EQ(session.SendPostBoxMessages(), 1);
    const auto sent = posts(35003, 200);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["message_time"], json({ 2026, 3, 1, 9, 8, 7, 6, 0 }));

    // From here on there is no connection. The same session must notice the change, return 1 and
    // delete the file, so that alarm messages do not pile up on a machine that cannot send them.
    connection(1, 0);
    const std::string unsent = message("KOVRA Alarm motion again\r\n");
    EXPECT_EQ(session.SendPostBoxMessages(), 1);
    EXPECT_FALSE(fs::exists(unsent));
    EXPECT_EQ(posts(35003).size(), 1u) << "nothing leaves the computer without a connection";
}

TEST_F(SessionJobsTest, ARefusingServerGetsOneRoundOfFourPostsPerFileAndCall)
{
    ASSERT_TRUE(peer->set_scenario("35003.status = 503"));
    const std::string first = message("KOVRA Alarm one\r\n");
    const std::string second = message("KOVRA Alarm two\r\n");
    ServerSession session;
    session.SetIndex(0);
    EXPECT_EQ(session.SendPostBoxMessages(), 0);
    // Two files with four posts each. A refusal of the first file does not keep the second from
    // being tried in the same call.
    EXPECT_EQ(posts(35003).size(), 8u);
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
    EXPECT_EQ(session.SendPostBoxMessages(), 0);
    EXPECT_EQ(posts(35003).size(), 16u) << "the next call tries each file again";
}

TEST_F(SessionJobsTest, AMessageDeletedBetweenTheListingAndTheOpenEndsItsHandling)
{
    const std::string vanishing = message("KOVRA Alarm one\r\n");
    const std::string staying = message("KOVRA Alarm two\r\n");
    // The hook runs after the folder has been listed and before the file is opened, so the session
    // holds a name whose file is gone. That must count as settled, with result 1 and no log line,
    // and must not stop the other message.
    ServerSession::set_message_open_hook_for_testing([&](const std::string& path) {
        if (path == vanishing)
            fs::remove(path);
    });
    ServerSession session;
    session.SetIndex(0);
    EXPECT_EQ(session.SendPostBoxMessages(), 1);
    EXPECT_FALSE(fs::exists(staying));
    const auto sent = posts(35003, 200);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value("text", ""), "KOVRA Alarm two\r\n");
    EXPECT_EQ(file_text(data_file("Com.log")).find("Could not open msgfile."), std::string::npos);
}

TEST_F(SessionJobsTest, MessagesHeldByAnotherProgramEndTheCallAfterThreeFailedOpens)
{
    const FastClock fast(10); // the lock waits
    std::vector<platform::SharedFile> held;
    for (const char* text : { "one", "two", "three", "four" }) {
        // Sharing nothing makes every other open fail while the handle lives, and the vector keeps
        // all four handles until the test ends. Four files but three log lines show that the call
        // gives up after the third failure and leaves the fourth alone.
        auto file = platform::SharedFile::open(message(std::string("KOVRA Alarm ") + text + "\r\n"),
            platform::FileAccess::ReadWrite, platform::FileShare::None, platform::FileDisposition::OpenExisting);
        ASSERT_TRUE(file.ok());
        held.push_back(std::move(*file));
    }
    ServerSession session;
    session.SetIndex(0);
    EXPECT_EQ(session.SendPostBoxMessages(), 0);
    EXPECT_EQ(count_of(file_text(data_file("Com.log")), "Could not open msgfile."), 3u);
    EXPECT_TRUE(posts(35003).empty());
}

// ---------------------------------------------------------------- pictures

TEST_F(SessionJobsTest, PicturesGoInBatchesOfFiveOrAsSoonAsTheyPassTheSizeLimit)
{
    struct Case {
        const char* what;
        std::vector<size_t> sizes; // pictures 1, 2, ... of session 0
        std::vector<size_t> batches; // pictures per post
    };
    // The size is looked at after a picture has been added. One of 20000 bytes stays within the
    // limit and the second passes it, so the batch closes with two and the third goes alone. Six
    // small pictures meet the count first: five, then one.
    const Case cases[] = {
        { "six small pictures", { 900, 901, 902, 903, 904, 905 }, { 5, 1 } },
        { "large pictures", { 20000, 20000, 20000 }, { 2, 1 } },
    };
    // Picture mail needs an entry that is enabled and wants pictures. Bob fails the second
    // condition and cid the first, which leaves ann and dan.
    replace_list(kEmailList,
        std::vector<EmailRecord> { email("ann", true, true), email("bob"), email("cid", false, true), email("dan", true, true) });
    const std::string recipients = "ann<ann@kovra.test>,dan<dan@kovra.test>";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        new_peer();
        std::vector<std::string> jobs;
        for (size_t i = 0; i < c.sizes.size(); ++i)
            jobs.push_back(job(i + 1, c.sizes[i]));
        ServerSession session;
        session.SetIndex(0);
        EXPECT_EQ(session.SendPictureMail(), 1);
        const auto sent = posts(35015, 200);
        ASSERT_EQ(sent.size(), c.batches.size());
        // Runs on across the batches, so the comparison also proves that the pictures are sent in
        // the order of their numbers with none left out.
        size_t number = 1;
        for (size_t b = 0; b < sent.size(); ++b) {
            EXPECT_EQ(sent[b].value("recipients", "?"), recipients);
            const json& pictures = sent[b]["pictures"];
            ASSERT_EQ(pictures.size(), c.batches[b]);
            for (size_t p = 0; p < pictures.size(); ++p, ++number) {
                EXPECT_TRUE(pictures[p].value("crc_good", false));
                const auto expected = picture_bytes(c.sizes[number - 1], uint8_t(number));
                EXPECT_EQ(file_text(pictures[p].value("stored", "")), std::string(expected.begin(), expected.end()));
                // The recipients travel with the first picture of a post and hold for the whole
                // batch; the others carry a list of length 0.
                EXPECT_EQ(pictures[p].value("recipient_list_length", -1), p == 0 ? int(recipients.size()) : 0);
                EXPECT_EQ(pictures[p].value("camera_name", ""), "Cam1");
            }
        }
        for (const std::string& path : jobs)
            EXPECT_FALSE(fs::exists(path)) << path;
    }
}

TEST_F(SessionJobsTest, EachSessionTakesThePicturesOfItsTensDigits)
{
    // The tens digit modulo 5 gives the session: 1287 has tens digit 8, so session 3 takes it
    // along with 31; 5 has tens digit 0 and goes to session 0 along with 50.
    const std::pair<unsigned long, int> cases[] = {
        { 31, 3 }, { 1287, 3 }, { 12, 1 }, { 64, 1 }, { 5, 0 }, { 50, 0 }, { 99, 4 }, { 42, 4 }, { 27, 2 },
    };
    for (const auto& [number, session] : cases)
        job(number, 600);
    for (int index = 0; index < 5; ++index) {
        SCOPED_TRACE(index);
        ServerSession session;
        session.SetIndex(index);
        EXPECT_EQ(session.SendPictureMail(), 1);
        // The sessions run in rising order, so after session 2 just the jobs of sessions 3 and 4
        // may be left. A session that took a foreign job would remove it too early.
        for (const auto& [number, owner] : cases)
            EXPECT_EQ(fs::exists(post_box() + "/" + job_name(number)), owner > index) << number;
    }
    EXPECT_EQ(peer->pictures().size(), std::size(cases));
}

TEST_F(SessionJobsTest, WithoutAConnectionOrPictureUploadJobsAreDeletedAndNothingIsPosted)
{
    const std::function<void()> settings[] = {
        [this] { connection(1, 0); },
        [] { ServerListSettings().SetNoPictureUpload(true); },
    };
    for (size_t i = 0; i < std::size(settings); ++i) {
        SCOPED_TRACE(i);
        settings[i]();
        const std::string path = job(3 + i, 700);
        ServerSession session;
        session.SetIndex(0);
        EXPECT_EQ(session.SendPictureMail(), 1);
        EXPECT_FALSE(fs::exists(path));
        // Both settings are put back, so the next case tests its own setting alone.
        connection(0, 0);
        ServerListSettings().SetNoPictureUpload(false);
    }
    EXPECT_TRUE(posts(35015).empty());
}

TEST_F(SessionJobsTest, AJobWhosePictureIsMissingIsDeletedAndTheOthersWaitForTheNextCall)
{
    // The orphan ends the first call before anything is posted, and the good job is sent by the
    // second. Deleting the orphan is what lets that call get past it.
    const std::string orphan = job(1, 0);
    const std::string waiting = job(2, 800);
    ServerSession session;
    session.SetIndex(0);
    session.SendPictureMail();
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_TRUE(posts(35015).empty());
    EXPECT_EQ(session.SendPictureMail(), 1);
    EXPECT_FALSE(fs::exists(waiting));
    ASSERT_EQ(posts(35015, 200).size(), 1u);
}

TEST_F(SessionJobsTest, TheTestPictureIsOnePostOfItsCameraAndTime)
{
    replace_list(kEmailList, std::vector<EmailRecord> { email("ann", true, true), email("bob") });
    fs::create_directories(machine().install_root() + "/Data");
    const std::string path = machine().install_root() + "/Data/Test.jpg";
    const auto bytes = picture_bytes(1500, 4);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    ASSERT_TRUE(peer->set_scenario("35015.status = 500"));
    ServerSession session;
    EXPECT_EQ(session.SendTestPicture(path, false), 0);
    // A test picture gets a single attempt, unlike a message file with its round of four posts.
    EXPECT_EQ(posts(35015).size(), 1u) << "posted once";
    ASSERT_TRUE(peer->set_scenario("reset"));
    EXPECT_EQ(session.SendTestPicture(path, false), 1);
    const auto sent = posts(35015, 200);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value("recipients", ""), "ann<ann@kovra.test>");
    const json& picture = sent[0]["pictures"][0];
    EXPECT_EQ(picture.value("file_name", ""), "Test.jpg");
    EXPECT_EQ(picture.value("camera_name", ""), "Test bericht");
    EXPECT_TRUE(picture.value("crc_good", false));
    // The clock moves on between the send and this line, so the comparison stops at the year.
    EXPECT_EQ(picture["time"][0], system_time_fields(platform::current_clock().now(), TimeBase::Utc).year);
}

// ---------------------------------------------------------------- the thread

TEST_F(SessionJobsTest, WorkWakesTheConnectionAndIsSentOnlyOnceTheSessionIsReady)
{
    // The event is opened before the session starts, so the test can watch it. A session that
    // finds work but is not ready sets it and leaves the files alone until SetReady.
    auto wake = platform::NamedEvent::open("KOVRAStartConnection", platform::OpenMode::OpenOrCreate);
    ASSERT_TRUE(wake.ok());
    const std::string path = job(73, 900); // tens digit 7: session 2
    ServerSession session;
    session.SetIndex(2);
    session.StartThread();
    EXPECT_TRUE(eventually([&] { return wake->is_set(); }));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(posts(35015).empty());
    session.SetReady(1);
    EXPECT_TRUE(eventually([&] { return !fs::exists(path); }));
    EXPECT_EQ(posts(35015, 200).size(), 1u);

    // The picture job has already set the event. Without the reset, the wait below would pass
    // before the message session has done anything.
    ASSERT_TRUE(wake->reset().ok());
    const std::string text = message("KOVRA Alarm motion\r\n");
    ServerSession messages;
    messages.SetIndex(0); // session 0 alone watches the messages
    messages.StartThread();
    EXPECT_TRUE(eventually([&] { return wake->is_set(); }));
    EXPECT_TRUE(fs::exists(text));
    messages.SetReady(1);
    EXPECT_TRUE(eventually([&] { return !fs::exists(text); }));
    EXPECT_EQ(posts(35003, 200).size(), 1u);
}

// Each message file is posted once and mailed once, whichever leg failed at
// first, and kept until both went out; also when the sessions of one alarm
// end and those of the next are made.
TEST_F(SessionJobsTest, AMessageIsPostedOnceAndMailedOnceAcrossCallsAndSessions)
{
    struct Case {
        bool post_ok;
        bool mail_ok;
        bool new_sessions; // the first alarm's sessions end before the repair
    };
    // The rows cover each mix of a working and a failing way. The last one also ends the session
    // between failure and repair, so the note that the post went out must outlast the session
    // object.
    const Case cases[] = {
        { true, true, false },
        { true, false, false },
        { false, true, false },
        { false, false, false },
        { true, false, true },
    };
    replace_list(kEmailList, std::vector<EmailRecord> { email("ann") });
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "post " << c.post_ok << ", mail " << c.mail_ok << ", new sessions "
                                        << c.new_sessions);
        new_peer();
        if (!c.post_ok) {
            ASSERT_TRUE(peer->set_scenario("35003.status = 500"));
        }
        SmtpPeerOptions failing;
        if (!c.mail_ok)
            failing.reject = SmtpPeerOptions::Reject::Rcpt;
        SmtpPeer first_mail(failing);
        mail_via_owner(first_mail.port());
        const std::string path = message("KOVRA Alarm motion in the hall\r\n");

        auto session = std::make_unique<RunningSession>(0);
        // Two calls at least have run: a leg that failed was tried again.
        ASSERT_TRUE(eventually([&] {
            // One call makes four posts for a refused file, so a fifth belongs to a second call. A
            // rejected recipient comes after the MAIL command, so each mail attempt leaves one
            // such line, and two lines mean two attempts.
            const bool posts_done = c.post_ok ? posts(35003, 200).size() >= 1 : posts(35003).size() >= 5;
            const bool mails_done = c.mail_ok ? first_mail.lines("message").size() >= 1
                                              : first_mail.lines("MAIL").size() >= 2;
            return posts_done && mails_done;
        }));
        if (c.post_ok && c.mail_ok) {
            EXPECT_TRUE(eventually([&] { return !fs::exists(path); }));
        } else {
            EXPECT_TRUE(fs::exists(path)) << "kept while a leg is missing";
            if (c.new_sessions)
                session.reset();
            ASSERT_TRUE(peer->set_scenario("reset"));
            SmtpPeer repaired;
            mail_via_owner(repaired.port());
            // A session that was kept has to pick up the repaired server and mail port by itself.
            // In the last case the pointer is empty here, and a new session must finish what the
            // old one began.
            if (!session)
                session = std::make_unique<RunningSession>(0);
            EXPECT_TRUE(eventually([&] { return !fs::exists(path); }));
            // With the thread stopped, the counts below are final, and a second delivery that was
            // still under way would be included.
            session.reset();
            EXPECT_EQ(repaired.lines("message").size(), c.mail_ok ? 0u : 1u);
        }
        session.reset();
        EXPECT_EQ(posts(35003, 200).size(), 1u);
        if (c.mail_ok) {
            EXPECT_EQ(first_mail.lines("message").size(), 1u);
        }
        for (const json& line : posts(35003))
            EXPECT_EQ(line.value("email_list", "?"), "");
    }
}

TEST_F(SessionJobsTest, APictureIsPostedOnceAndOnlyPicturesNotYetMailedAreMailedAgain)
{
    replace_list(kEmailList, std::vector<EmailRecord> { email("ann", true, true) });
    SmtpPeerOptions failing;
    failing.reject = SmtpPeerOptions::Reject::Rcpt;
    SmtpPeer first_mail(failing);
    mail_via_owner(first_mail.port());
    // Both jobs exist before the session starts, so the first call finds them together and sends
    // them in one post.
    const std::string jobs[] = { job(1, 700), job(2, 800) };
    RunningSession running(0);
    ASSERT_TRUE(eventually([&] { return first_mail.lines("MAIL").size() >= 2; }));
    EXPECT_EQ(posts(35015, 200).size(), 1u);
    for (const std::string& path : jobs)
        EXPECT_TRUE(fs::exists(path)) << "kept until mailed";

    const std::string later = job(3, 900);
    SmtpPeer repaired;
    mail_via_owner(repaired.port());
    EXPECT_TRUE(eventually([&] { return !fs::exists(jobs[0]) && !fs::exists(jobs[1]) && !fs::exists(later); }));
    const auto sent = posts(35015, 200);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["pictures"].size(), 2u);
    ASSERT_EQ(sent[1]["pictures"].size(), 1u) << "only the picture the server has not taken";
    EXPECT_EQ(sent[1]["pictures"][0].value("file_name", ""), "00000003.jpg");
    // How the mails are divided is left open, so the attachments are added up: three pictures give
    // three, and a picture mailed twice would make it four.
    size_t attachments = 0;
    for (const json& mail : repaired.lines("message"))
        attachments += mail["attachments"].size();
    EXPECT_EQ(attachments, 3u) << "each picture mailed once";
}

TEST_F(SessionJobsTest, WithoutTheMailClientTheServerAloneDelivers)
{
    // Without the module the mail leg drops out and does not count as missing. The files must go
    // once the server has them, or they would be kept for a mail that can never be sent.
    machine().unregister_module(platform::kMailModule);
    SmtpPeer mail;
    mail_via_owner(mail.port());
    const std::string text = message("KOVRA Alarm motion\r\n");
    const std::string picture_job = job(4, 700);
    RunningSession running(0);
    EXPECT_TRUE(eventually([&] { return !fs::exists(text) && !fs::exists(picture_job); }));
    EXPECT_EQ(posts(35003, 200).size(), 1u);
    EXPECT_EQ(posts(35015, 200).size(), 1u);
    EXPECT_TRUE(mail.lines("connect").empty());
}

TEST_F(SessionJobsTest, AStopEndsAStalledPostOrMailAtOnce)
{
    replace_list(kEmailList, std::vector<EmailRecord> { email("ann") });
    {
        SCOPED_TRACE("a stalled post");
        ASSERT_TRUE(peer->set_scenario("35003.stall_ms = 120000"));
        const std::string path = message("KOVRA Alarm one\r\n");
        auto running = std::make_unique<RunningSession>(0);
        ASSERT_TRUE(eventually([&] { return !posts(35003).empty(); }));
        // The destructor stops the thread and waits for it, so it runs on a thread of its own
        // here; that lets the test put a bound on the wait and fail instead of hanging on the
        // stalled post.
        auto stopped = std::async(std::launch::async, [&] { running.reset(); });
        // A hang guard only: the stall lasts two minutes.
        ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(file_text(data_file("Com.log")).find("SendRequest false"), std::string::npos)
            << "stopped, not timed out";
        EXPECT_TRUE(fs::exists(path));
        // Removed so that the session of the second part does not find this message as well.
        fs::remove(path);
    }
    {
        SCOPED_TRACE("a stalled mail");
        ASSERT_TRUE(peer->set_scenario("reset"));
        SmtpPeerOptions silent;
        // The peer accepts the connection but withholds the greeting, which an SMTP client has to
        // await before it may send anything.
        silent.hold_greeting = true;
        SmtpPeer mail(silent);
        mail_via_owner(mail.port());
        const std::string path = message("KOVRA Alarm two\r\n");
        auto running = std::make_unique<RunningSession>(0);
        ASSERT_TRUE(eventually([&] { return !mail.lines("connect").empty(); }));
        auto stopped = std::async(std::launch::async, [&] { running.reset(); });
        // Well within the mail client's own connect bound.
        const bool ended_first = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        // The outcome is noted first and the greeting released afterwards in either case. A stop
        // that did not cancel the mail can then still finish, so the wait below returns and the
        // test fails with its message.
        mail.release_greeting();
        stopped.wait();
        EXPECT_TRUE(ended_first) << "the stop cancelled the mail send";
        EXPECT_TRUE(fs::exists(path)) << "the mail leg is still missing";
    }
}

} // namespace
