/*
 * Runs the mail client against a local SMTP peer and checks what reached the peer, what was logged
 * and which prompts were shown. A typical test stores the SMTP settings and recipients first,
 * calls one method through a small helper and then reads the peer's record by kind of line, such
 * as "connect", "MAIL" or "message". The client reads its settings at each call, so a test can
 * change them between calls and keep the same client. The last test starts the calls in a separate
 * process, because the account check looks at the account the process runs under.
 */
#include "mail/mail_client.h"
#include "mail/tests/mail_test_support.h"

#include "foundation/dialup_line.h"
#include "foundation/message_poster.h"
#include "platform/clock.h"
#include "tests/support/camera_stand_in.h"
#include "tests/support/child_process.h"
#include "tests/support/ftp_peer.h"
#include "tests/support/smtp_peer.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

using namespace kov;
using namespace kov::testing;

namespace {

// Neither 0 nor 1, the two values the client writes, so a result that was never written stands
// out.
constexpr int32_t kUntouched = 77;

int32_t send_message(MailClient& client, const char* text, int32_t show)
{
    int32_t result = kUntouched;
    client.SendSMTPMessage(text, show, &result);
    return result;
}

int32_t send_pictures(MailClient& client, const std::string& pictures, int32_t show)
{
    int32_t result = kUntouched;
    client.SendSMTPPics(pictures.c_str(), show, &result);
    return result;
}

// Takes no show flag, since a test call shows its failures in any case.
int32_t run_test(MailClient& client)
{
    int32_t result = kUntouched;
    client.Test(&result);
    return result;
}

// Makes repeatable binary content: seed 1 at k = 2 gives (262 + 7) % 256 = 13. As 131 is odd, 256
// bytes in a row hold each value once, so a larger picture contains NUL, CR and LF, which a
// careless transfer would alter. Another seed shifts the pattern, which keeps the pictures of one
// test distinct.
std::string bytes_of(int seed, size_t size)
{
    std::string bytes(size, '\0');
    for (size_t k = 0; k < size; ++k)
        bytes[k] = char((k * 131 + seed * 7) % 256);
    return bytes;
}

// The digest comes from a separate program and is compared with the one the peer reports. The tool
// prints 64 hex digits and then the file name, so the cut leaves just the digest.
std::string sha256_of(const std::string& path)
{
    auto child = ChildProcess::start("/usr/bin/sha256sum", { path });
    const std::string output = child.output();
    child.wait();
    return output.substr(0, 64);
}

class MailClientTest : public MailMachineTest {
protected:
    // Reads the whole log afresh each time, so a test that wants only the new lines has to
    // remember the earlier length.
    std::string com_log() { return read_file(data_file(platform::kComLog)); }
    std::string error_log() { return read_file(data_file(platform::kErrorLog)); }

    std::string write_picture(const std::string& name, const std::string& bytes)
    {
        std::filesystem::create_directories(machine().install_root() + "/Data");
        const std::string path = machine().install_root() + "/Data/" + name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is handed out. Binary mode keeps the bytes as they are.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

} // namespace

// ------------------------------------------------------------ failures

TEST_F(MailClientTest, EachFailureGivesItsTextInTheLogAndABoxOnlyWhenAsked)
{
    // How the server side behaves in a case. Refusing uses a separate port with no server behind
    // it; the others are options of the SMTP peer.
    enum class Peer { Accepting, Refusing, RejectingRcpt, RejectingData, NeverGreeting };
    struct Case {
        const char* name;
        SmtpAuthMethod auth;
        const char* password;
        Peer peer;
        const char* text; // the start of the failure text; nullptr: success
        bool mail_from;   // whether MAIL reached the peer
    };
    // The codes in the texts are curl's: 67 is a denied log-in and 7 a connection that could not
    // be made. A wrong password therefore gives the connect text, with the server's 535 reply as
    // the last response, and MAIL is never sent. The silent server's text stops after "Error:", so
    // its code is left open.
    const Case cases[] = {
        { "no log-in", SmtpAuthMethod::None, "", Peer::Accepting, nullptr, true },
        { "CRAM-MD5", SmtpAuthMethod::CramMd5, kSmtpPeerPassword, Peer::Accepting, nullptr, true },
        { "AUTH LOGIN", SmtpAuthMethod::Login, kSmtpPeerPassword, Peer::Accepting, nullptr, true },
        { "AUTH PLAIN", SmtpAuthMethod::Plain, kSmtpPeerPassword, Peer::Accepting, nullptr, true },
        { "wrong password", SmtpAuthMethod::Plain, "wrong-guess-1", Peer::Accepting,
            "SMTP Couldn't connect to server!, Error:67\nLast Response: 535", false },
        { "refused connection", SmtpAuthMethod::Login, kSmtpPeerPassword, Peer::Refusing,
            "SMTP Couldn't connect to server!, Error:7\nLast Response: ", false },
        { "RCPT rejected", SmtpAuthMethod::Login, kSmtpPeerPassword, Peer::RejectingRcpt,
            "SMTP Couldn't send message!\nLast Response:550", true },
        { "DATA rejected", SmtpAuthMethod::Plain, kSmtpPeerPassword, Peer::RejectingData,
            "SMTP Couldn't send message!\nLast Response:550", true },
        { "no greeting", SmtpAuthMethod::Plain, kSmtpPeerPassword, Peer::NeverGreeting,
            "SMTP Couldn't connect to server!, Error:", false },
    };
    recipient(0, "Owner", "owner@kovra.test");
    ::testing::internal::CaptureStderr();
    // Collects prompts, peer records, logs and captured stderr over all the cases, to be searched
    // for passwords at the end.
    std::string every_text;
    for (const Case& c : cases) {
        // Each case runs twice: result and log must be the same, and only the prompt may depend on
        // the flag.
        for (int32_t show : { 0, 1 }) {
            SCOPED_TRACE(std::string(c.name) + (show ? ", shown" : ", not shown"));
            SmtpPeerOptions options;
            options.reject = c.peer == Peer::RejectingRcpt ? SmtpPeerOptions::Reject::Rcpt
                : c.peer == Peer::RejectingData            ? SmtpPeerOptions::Reject::Data
                                                           : SmtpPeerOptions::Reject::None;
            options.hold_greeting = c.peer == Peer::NeverGreeting;
            SmtpPeer peer(options);
            // The ordinary peer is still running in this case but its port is not used, so the
            // checks on its record below also hold for a refused connection.
            std::optional<RefusingPort> refusing;
            if (c.peer == Peer::Refusing)
                refusing.emplace();
            smtp([&](SmtpSettings& settings) {
                settings.SetPort(refusing ? refusing->port() : peer.port());
                settings.SetAuthMethod(int32_t(c.auth));
                settings.SetUserName(c.auth == SmtpAuthMethod::None ? "" : kSmtpPeerUser);
                settings.SetPassword(c.password);
            });
            // A silent server is given up at the connect bound, shortened here.
            std::optional<platform::ScaledSystemClock> fast;
            if (c.peer == Peer::NeverGreeting) {
                // At a factor of 300 the connect bound of 30000 ms passes in about 100 ms.
                fast.emplace(300.0);
                platform::set_clock_for_testing(&*fast);
            }
            // Earlier cases have written to the same log; its length now marks where this case's
            // lines begin.
            const std::string log_before = com_log();
            m_prompter.clear();
            MailClient client;
            const int32_t result = send_message(client, "Motion at the garage.", show);
            // The real clock is put back before the first check, because a failing ASSERT leaves
            // the test at once and would leave a pointer to the destroyed clock behind.
            platform::set_clock_for_testing(nullptr);

            EXPECT_EQ(result, c.text ? 0 : 1);
            const std::string logged = com_log().substr(log_before.size());
            const auto boxes = m_prompter.shown();
            if (!c.text) {
                EXPECT_EQ(logged, "");
                EXPECT_TRUE(boxes.empty());
            } else {
                std::string one_line = c.text;
                // The log holds the text without its line breaks, so they are taken out of the
                // expected text before the search.
                one_line.erase(std::remove(one_line.begin(), one_line.end(), '\n'), one_line.end());
                EXPECT_NE(logged.find(one_line), std::string::npos) << logged;
                // ASSERT and not EXPECT, as the lines below index the first box.
                ASSERT_EQ(boxes.size(), show ? 1u : 0u);
                if (show) {
                    EXPECT_EQ(boxes[0].title, "Error");
                    EXPECT_EQ(boxes[0].icon, platform::PromptIcon::Error);
                    // rfind with position 0 can only match at the start, which makes this a prefix
                    // test: the server's own wording may follow.
                    EXPECT_EQ(boxes[0].text.rfind(c.text, 0), 0u) << boxes[0].text;
                    every_text += boxes[0].text;
                }
            }
            // Tells a failure before the envelope from one after it: a rejected RCPT has MAIL on
            // record, a denied log-in does not.
            EXPECT_EQ(!peer.lines("MAIL").empty(), c.mail_from);
            EXPECT_EQ(peer.lines("message").size(), c.text ? 0u : 1u);
            // The peer is still holding its greeting here, so it is let go before its record is
            // read and it is destroyed.
            if (c.peer == Peer::NeverGreeting)
                peer.release_greeting();
            for (const auto& line : peer.record())
                every_text += line.dump();
        }
    }
    // The stored record is searched as well, so the password must not be readable there either.
    every_text += com_log() + error_log() + read_file(record_path()) + ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(every_text.find(kSmtpPeerPassword), std::string::npos) << "a password reached a text or log";
    EXPECT_EQ(every_text.find("wrong-guess-1"), std::string::npos) << "a password reached a text or log";
}

TEST_F(MailClientTest, ACertificateThatDoesNotVerifyGivesTheConnectText)
{
    const auto certificates = make_test_certificates(machine().root() + "/certificates");
    // The profile is written whole, so the old content is read back and the new line added to it.
    machine().write_profile(read_file(machine().state_dir() + "/profile") + "tls_ca_file = " + certificates.ca + "\n");
    SmtpPeerOptions options;
    // The peer presents a certificate that the configured CA does not vouch for, so the session
    // has to end during the TLS handshake.
    options.certificate = certificates.untrusted_certificate;
    options.key = certificates.untrusted_key;
    SmtpPeer peer(options);
    smtp([&](SmtpSettings& settings) {
        settings.SetPort(peer.port());
        settings.SetAuthMethod(int32_t(SmtpAuthMethod::Plain));
        settings.SetUserName(kSmtpPeerUser);
        settings.SetPassword(kSmtpPeerPassword);
    });
    recipient(0, "Owner", "owner@kovra.test");
    MailClient client;
    EXPECT_EQ(send_message(client, "Motion", 1), 0);
    const auto boxes = m_prompter.shown();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.rfind("SMTP Couldn't connect to server!, Error:", 0), 0u) << boxes[0].text;
    // No AUTH line means the user name and password were not offered to a server that failed
    // verification.
    EXPECT_TRUE(peer.lines("AUTH").empty());
    EXPECT_TRUE(peer.lines("MAIL").empty());
}

// ------------------------------------------------------------ recipients and messages

TEST_F(MailClientTest, EveryEnabledRecipientGetsASessionOfItsOwnAndTheLineIsDialledOnce)
{
    SmtpPeer peer;
    smtp([&](SmtpSettings& settings) {
        settings.SetPort(peer.port());
        settings.SetAutoConnect(true);
    });
    connection(0, 1);
    recipient(0, "Owner", "owner@kovra.test");
    // The disabled recipient sits between enabled ones, and numbers 3 and 4 are left out, so
    // neither a disabled entry nor a gap may end the walk through the list.
    recipient(1, "Guard", "guard@kovra.test", false);
    recipient(2, "Neighbour", "n@kovra.test");
    recipient(5, "Office", "office@kovra.test");
    MailClient client;
    EXPECT_EQ(send_message(client, "Motion at the garage.", 0), 1);

    const auto messages = peer.lines("message");
    ASSERT_EQ(messages.size(), 3u);
    // Three connections for three messages show that the recipients do not share a session.
    ASSERT_EQ(peer.lines("connect").size(), 3u);
    const std::pair<const char*, const char*> expected[] = { { "Owner", "owner@kovra.test" },
        { "Neighbour", "n@kovra.test" }, { "Office", "office@kovra.test" } };
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(messages[i]["to"].size(), 1u);
        EXPECT_EQ(messages[i]["to"][0]["name"], expected[i].first);
        EXPECT_EQ(messages[i]["to"][0]["address"], expected[i].second);
        EXPECT_EQ(messages[i]["subject"], "KOVRA alarm mail");
        EXPECT_EQ(messages[i]["body"].get<std::string>().rfind("Motion at the garage.", 0), 0u);
    }
    // Three sends but one dial: the first send takes the line and the later ones find it already
    // tried.
    EXPECT_EQ(dial_record_count("dial"), 1u);
    // By now the call has ended and given its use back, so no user is left and the link is down.
    EXPECT_EQ(line_users(), 0);
    EXPECT_FALSE(link_up());
}

TEST_F(MailClientTest, TheRecordsCharsetCarriesTheDisplayName)
{
    SmtpPeer peer;
    smtp([&](SmtpSettings& settings) {
        settings.SetPort(peer.port());
        settings.SetCharset("utf-8");
    });
    // The name is stored in a single-byte code page, where 0xFC is "ü". The same letter is the two
    // bytes C3 BC in UTF-8, which the check below expects.
    recipient(0, "J\xfcrgen", "juergen@kovra.test");
    MailClient client;
    // The literal is split because a hex escape takes every hex digit that follows: written
    // together, the "e" would become part of the escape.
    EXPECT_EQ(send_message(client, "Entr\xe9" "e", 0), 1);
    const auto messages = peer.lines("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["charset"], "utf-8");
    EXPECT_EQ(messages[0]["to"][0]["name"], "J\xc3\xbcrgen");
    EXPECT_EQ(messages[0]["body"].get<std::string>().rfind("Entr\xc3\xa9" "e", 0), 0u);
}

TEST_F(MailClientTest, AnHtmlMailCarriesTheTextEscaped)
{
    SmtpPeer peer;
    smtp([&](SmtpSettings& settings) {
        settings.SetPort(peer.port());
        settings.SetHtmlMessages(true);
    });
    recipient(0, "Owner", "owner@kovra.test");
    MailClient client;
    // The text holds each case the body has to convert: angle brackets, an ampersand and a "\r\n"
    // pair, which must become one "<br>" and not two.
    EXPECT_EQ(send_message(client, "Loop <1> & door\r\nCam 2", 0), 1);
    const auto messages = peer.lines("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["body_type"], "text/html");
    EXPECT_EQ(messages[0]["body"].get<std::string>().rfind("Loop &lt;1&gt; &amp; door<br>Cam 2", 0), 0u)
        << messages[0]["body"];
}

TEST_F(MailClientTest, AnAddressRcptCannotCarryFailsOnlyItsOwnSend)
{
    SmtpPeer peer;
    smtp_port(peer.port());
    recipient(0, "Owner", "owner@kovra.test");
    // A space cannot stand unquoted in an address, and the line break in the next one would start
    // an SMTP command of its own if it were passed through.
    recipient(1, "Blank", "a b@kovra.test");
    recipient(2, "Injected", "x@kovra.test\r\nRCPT TO:<y@kovra.test>");
    recipient(3, "Office", "office@kovra.test");
    MailClient client;
    EXPECT_EQ(send_message(client, "Motion", 1), 0);
    const auto boxes = m_prompter.shown();
    // One box for each bad address. The result is 0 although two mails went out, since one failed
    // send is enough to make it so.
    ASSERT_EQ(boxes.size(), 2u);
    for (const auto& box : boxes)
        EXPECT_EQ(box.text.rfind("SMTP Couldn't send message!", 0), 0u) << box.text;
    const auto messages = peer.lines("message");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["to"][0]["address"], "owner@kovra.test");
    EXPECT_EQ(messages[1]["to"][0]["address"], "office@kovra.test");
    // Four enabled recipients but two connections: the bad addresses are turned down before a
    // connection is made.
    EXPECT_EQ(peer.lines("connect").size(), 2u) << "no session for a refused address";
    for (const auto& rcpt : peer.lines("RCPT"))
        EXPECT_NE(rcpt["argument"], "y@kovra.test");
}

// ------------------------------------------------------------ pictures

TEST_F(MailClientTest, PicturesGoToEveryPictureRecipientInOneMessage)
{
    SmtpPeer peer;
    smtp_port(peer.port());
    // The last two arguments are the enabled flag and the picture flag. All combinations but
    // off/off appear, and only the two recipients with both flags set may get the mail.
    recipient(0, "Owner", "owner@kovra.test", true, true);
    recipient(1, "Guard", "guard@kovra.test", true, false);
    recipient(2, "Office", "office@kovra.test", true, true);
    recipient(3, "Away", "away@kovra.test", false, true);
    std::vector<std::string> paths;
    // Sizes of 30000, 30101 and 30202 bytes with different seeds, so swapped or cut attachments
    // would show in the digests.
    for (int i = 0; i < 3; ++i)
        paths.push_back(write_picture("cam" + std::to_string(i) + "_0001.jpg", bytes_of(i, 30000 + i * 101)));
    MailClient client;
    // The list splits into five pieces: three paths, one of them with a blank after it, and two
    // empty pieces, from ",," and from the trailing comma. Only the three paths may become
    // attachments.
    EXPECT_EQ(send_pictures(client, paths[0] + ", " + paths[1] + " ,, " + paths[2] + ", ", 0), 1);

    const auto messages = peer.lines("message");
    ASSERT_EQ(messages.size(), 1u);
    // One message with two addresses, where a text would have gone out as two messages.
    ASSERT_EQ(messages[0]["to"].size(), 2u);
    EXPECT_EQ(messages[0]["to"][0]["address"], "owner@kovra.test");
    EXPECT_EQ(messages[0]["to"][1]["address"], "office@kovra.test");
    EXPECT_EQ(messages[0]["subject"], "KOVRA alarm mail");
    const auto& attachments = messages[0]["attachments"];
    ASSERT_EQ(attachments.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(attachments[i]["name"], "cam" + std::to_string(i) + "_0001.jpg");
        EXPECT_EQ(attachments[i]["sha256"], sha256_of(paths[i]));
    }
}

TEST_F(MailClientTest, NothingToSendIsSuccessAndAnUnreadablePictureSendsNothing)
{
    SmtpPeer peer;
    smtp_port(peer.port());
    const std::string picture = write_picture("cam0.jpg", bytes_of(1, 1000));
    MailClient client;

    recipient(0, "Owner", "owner@kovra.test", true, false);
    // Show is on in these calls, so the empty prompter below proves that no failure was reported,
    // not merely that it was kept quiet.
    EXPECT_EQ(send_pictures(client, picture, 1), 1) << "no picture recipient";
    recipient(0, "Owner", "owner@kovra.test", true, true);
    // Both pieces of " , " are blank, so the list is empty although the string is not.
    EXPECT_EQ(send_pictures(client, " , ", 1), 1) << "no picture";
    EXPECT_TRUE(m_prompter.shown().empty());
    EXPECT_TRUE(peer.lines("connect").empty());

    // The readable picture comes first, so this also shows that pictures already read are not sent
    // without the missing one.
    EXPECT_EQ(send_pictures(client, picture + ", " + picture + ".missing", 1), 0);
    const auto boxes = m_prompter.shown();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.rfind("SMTP Couldn't send message!", 0), 0u);
    EXPECT_TRUE(peer.lines("connect").empty()) << "nothing of that send goes out";
    // The prompt does not name the file; the path is found only in the error log.
    EXPECT_NE(error_log().find(picture + ".missing"), std::string::npos);
}

// ------------------------------------------------------------ the test mails

TEST_F(MailClientTest, TheTestMailsGoOutOnlyWhenTheFirstSucceeded)
{
    MailClient client;
    {
        SCOPED_TRACE("no enabled recipient");
        SmtpPeer peer;
        smtp_port(peer.port());
        // The picture flag is on but the recipient is disabled, so no text is made and the result
        // stays 0.
        recipient(0, "Owner", "owner@kovra.test", false, true);
        EXPECT_EQ(run_test(client), 0);
        EXPECT_TRUE(peer.lines("connect").empty());
    }
    // Written where Test() looks for it, under the data folder of the install root.
    const std::string picture = write_picture(platform::kTestPicture, bytes_of(3, 5000));
    {
        SCOPED_TRACE("a picture recipient");
        SmtpPeer peer;
        smtp_port(peer.port());
        recipient(0, "Owner", "owner@kovra.test", true, true);
        EXPECT_EQ(run_test(client), 1);
        const auto messages = peer.lines("message");
        // The text goes first and the picture second, in two separate messages.
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_NE(messages[0]["body"].get<std::string>().find("test email to Owner !"), std::string::npos);
        EXPECT_TRUE(messages[0]["attachments"].empty());
        ASSERT_EQ(messages[1]["attachments"].size(), 1u);
        EXPECT_EQ(messages[1]["attachments"][0]["name"], platform::kTestPicture);
        EXPECT_EQ(messages[1]["attachments"][0]["sha256"], sha256_of(picture));
    }
    {
        SCOPED_TRACE("a failed first mail");
        SmtpPeerOptions options;
        // The peer refuses at DATA, so MAIL is still recorded and the attempts can be counted.
        options.reject = SmtpPeerOptions::Reject::Data;
        SmtpPeer peer(options);
        smtp_port(peer.port());
        m_prompter.clear();
        EXPECT_EQ(run_test(client), 0);
        // The recipient from the block above still has its picture flag on, so a second MAIL line
        // would mean the picture had been tried.
        EXPECT_EQ(peer.lines("MAIL").size(), 1u) << "one attempt, no picture mail";
        ASSERT_EQ(m_prompter.shown().size(), 1u) << "the test always shows its failures";
    }
}

TEST_F(MailClientTest, TheTestTextIsStampedInTheSystemsTimeBase)
{
    SmtpPeer peer;
    smtp_port(peer.port());
    recipient(0, "Owner", "owner@kovra.test");
    recipient(1, "Guard", "guard@kovra.test");
    MailClient client;
    // UTC runs first and local time second, against the same peer and client, so the setting has
    // to be read anew for each test call.
    for (int32_t utc : { 1, 0 }) {
        SCOPED_TRACE(utc ? "UTC" : "local time");
        SettingsStore().SetUseUtc(utc);
        const TimeBase base = utc ? TimeBase::Utc : TimeBase::Local;
        // The stamp is taken on both sides of the call because the clock may move on to the next
        // one in between; the body must carry one of the two.
        const std::string before = alarm_message_time_stamp(platform::current_clock().now(), base);
        EXPECT_EQ(run_test(client), 1);
        const std::string after = alarm_message_time_stamp(platform::current_clock().now(), base);
        const auto messages = peer.lines("message");
        ASSERT_GE(messages.size(), 2u);
        // The last enabled recipient names the text, and every enabled recipient gets it.
        for (size_t i = messages.size() - 2; i < messages.size(); ++i) {
            const std::string body = messages[i]["body"].get<std::string>();
            EXPECT_TRUE(body.rfind("KOVRA Alarm " + before + "test email to Guard !", 0) == 0
                || body.rfind("KOVRA Alarm " + after + "test email to Guard !", 0) == 0)
                << body;
            // The stamp names its base: " UTC " must be there in the first round and missing in
            // the second.
            EXPECT_EQ(body.find(" UTC ") != std::string::npos, utc == 1);
        }
    }
}

// ------------------------------------------------------------ guards

TEST_F(MailClientTest, EditShowsTheDialogOnlyWhileBothAreLoggedIn)
{
    struct Case {
        int32_t administrator, user;
        bool shown;
    };
    // Each login is missing once while the other is present, so a check of just one of them would
    // fail here.
    for (const Case& c : { Case { 1, 1, true }, Case { 0, 1, false }, Case { 1, 0, false } }) {
        SCOPED_TRACE(std::to_string(c.administrator) + "/" + std::to_string(c.user));
        SettingsStore store;
        store.SetAdministratorLoggedIn(c.administrator);
        store.SetUserLoggedIn(c.user);
        bool shown = false;
        // The dialog is only a callback here, so setting a flag is enough to see whether it was
        // asked for.
        MailClient().Edit([&] { shown = true; });
        EXPECT_EQ(shown, c.shown);
    }
}

TEST_F(MailClientTest, AnotherAccountIsRefusedAndTheResultsStayUntouched)
{
    if (!running_as_root())
        GTEST_SKIP() << "starting a process as another user needs root";
    SmtpPeer peer;
    smtp_port(peer.port());
    // Recipient and picture are set up so that each sending method would have something to mail;
    // only the account stands in the way.
    recipient(0, "Owner", "owner@kovra.test", true, true);
    const std::string picture = write_picture("cam0.jpg", bytes_of(1, 100));
    // 65534 is the usual id of the "nobody" user and group, and the empty braces give it no
    // further groups.
    const Identity nobody { 65534, 65534, {} };
    for (const char* method : { "message", "pictures", "test", "edit" }) {
        SCOPED_TRACE(method);
        auto [status, output] = run_helper("smtp_caller", { method, picture }, nobody);
        EXPECT_EQ(status, 0);
        // The helper starts its result at 77, so this output shows that no method wrote it and
        // that the dialog was not requested. The exit status of 0 shows that the method name was
        // recognised.
        EXPECT_EQ(output, "result=77 dialog=0\n");
    }
    EXPECT_TRUE(peer.lines("connect").empty());
}
