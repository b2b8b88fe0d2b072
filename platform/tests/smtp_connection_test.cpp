/*
 * Sends mails through SmtpConnection to an SMTP peer on the loopback address and compares two
 * views of each attempt: the SmtpResult that the sender gets and the records that the peer keeps.
 * A test takes a server built from the peer's port and a common message, changes the fields it is
 * about, sends, and then reads the peer's records by kind, such as "login", "MAIL" or "message".
 * Records add up over a peer's life, so a test that sends several mails to one peer looks at the
 * newest message.
 */
#include "platform/smtp_connection.h"
#include "tests/support/camera_stand_in.h"
#include "tests/support/child_process.h"
#include "tests/support/ftp_peer.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/wait_and_read.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

using namespace kov::platform;
using kov::testing::kSmtpPeerPassword;
using kov::testing::kSmtpPeerUser;
using kov::testing::SmtpPeer;
using kov::testing::SmtpPeerOptions;

namespace {

class SmtpConnectionTest : public kov::testing::MachineTest {
protected:
    // User and password are filled in only when a log-in method is chosen, so a case with None
    // sends without credentials even if it passes a password. The default password is one that the
    // peer accepts.
    static SmtpServer server_of(int port, SmtpAuthMethod auth = SmtpAuthMethod::None,
        const std::string& password = kSmtpPeerPassword)
    {
        SmtpServer server;
        server.host = "127.0.0.1";
        server.port = port;
        server.auth = auth;
        if (auth != SmtpAuthMethod::None) {
            server.user = kSmtpPeerUser;
            server.password = password;
        }
        return server;
    }

    // The peer accepts this message as it stands, so when a test alters one field and the result
    // changes, that field is the cause.
    static MailMessage message()
    {
        MailMessage mail;
        mail.sender = { "Alarm", "alarm@kovra.test" };
        mail.recipients = { { "Owner", "owner@kovra.test" } };
        mail.subject = "KOVRA alarm mail";
        mail.body = "Motion at the garage.\n";
        return mail;
    }

    // Every text a send gives back, for the search for a password.
    static std::string texts_of(const SmtpResult& result)
    {
        // A new text field in SmtpResult has to be joined here too, or the password search will
        // not cover it.
        std::string all = result.error_text + "\n" + result.last_line + "\n" + result.charset_warning;
        for (const auto& command : result.commands)
            all += "\n" + command;
        return all;
    }

    // The one message the peer decoded.
    static nlohmann::json only_message(const SmtpPeer& peer)
    {
        auto messages = peer.lines("message");
        // The non-fatal form is needed because an ASSERT cannot be used in a function that returns
        // a value. The test therefore goes on after a failure, and the empty object keeps it from
        // calling front() on an empty list.
        EXPECT_EQ(messages.size(), 1u);
        return messages.empty() ? nlohmann::json::object() : messages.front();
    }
};

// Hashes with the system's sha256sum, so the expected value does not come from the code under
// test. The tool prints 64 hex digits followed by the file name, hence the cut at 64. Each call
// overwrites the same input file in the folder.
std::string sha256_of(const std::string& bytes, const std::string& folder)
{
    const std::string path = folder + "/sha256-input";
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the child process opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    auto child = kov::testing::ChildProcess::start("/usr/bin/sha256sum", { path });
    const std::string output = child.output();
    child.wait();
    return output.substr(0, 64);
}

} // namespace

// Failures fall into two stages. A refused connection, a missing greeting and a denied log-in end
// at Connect, before MAIL; a rejected RCPT or DATA ends at Send, after the log-in has passed.
TEST_F(SmtpConnectionTest, AuthenticationAndServerBehaviourDecideWhereASendFails)
{
    enum class Peer { Accepting, Refusing, RejectingRcpt, RejectingData, NeverGreeting };
    struct Case {
        const char* name;
        SmtpAuthMethod auth;
        const char* password;
        Peer peer;
        bool ok;
        // Compared only when ok is false; the successful rows carry Connect merely to fill the
        // field.
        SmtpStage stage;
        int curl_code;
        int or_code; // a second code as good as the first, or -1
        const char* last_line; // its start
        std::optional<bool> login_passed; // the peer's record; nullopt: no log-in
        bool mail_sent;
    };
    // Take the "RCPT rejected" row: the log-in passes, so login_passed is true, and MAIL goes out,
    // so mail_sent is true. The peer then answers 550 5.1.1, which becomes the last line, and the
    // send fails at Send with CURLE_SEND_ERROR and no stored message.
    const Case cases[] = {
        { "no log-in", SmtpAuthMethod::None, "", Peer::Accepting, true, SmtpStage::Connect, CURLE_OK, -1, "250", std::nullopt, true },
        { "CRAM-MD5", SmtpAuthMethod::CramMd5, kSmtpPeerPassword, Peer::Accepting, true, SmtpStage::Connect, CURLE_OK, -1, "250", true, true },
        { "AUTH LOGIN", SmtpAuthMethod::Login, kSmtpPeerPassword, Peer::Accepting, true, SmtpStage::Connect, CURLE_OK, -1, "250", true, true },
        { "AUTH PLAIN", SmtpAuthMethod::Plain, kSmtpPeerPassword, Peer::Accepting, true, SmtpStage::Connect, CURLE_OK, -1, "250", true, true },
        { "wrong password, PLAIN", SmtpAuthMethod::Plain, "wrong-guess-1", Peer::Accepting, false, SmtpStage::Connect, CURLE_LOGIN_DENIED, -1, "535", false, false },
        { "wrong password, CRAM-MD5", SmtpAuthMethod::CramMd5, "wrong-guess-1", Peer::Accepting, false, SmtpStage::Connect, CURLE_LOGIN_DENIED, -1, "535", false, false },
        { "refused connection", SmtpAuthMethod::Login, kSmtpPeerPassword, Peer::Refusing, false, SmtpStage::Connect, CURLE_COULDNT_CONNECT, -1, "", std::nullopt, false },
        { "RCPT rejected", SmtpAuthMethod::Login, kSmtpPeerPassword, Peer::RejectingRcpt, false, SmtpStage::Send, CURLE_SEND_ERROR, -1, "550 5.1.1", true, true },
        { "DATA rejected", SmtpAuthMethod::Plain, kSmtpPeerPassword, Peer::RejectingData, false, SmtpStage::Send, CURLE_WEIRD_SERVER_REPLY, -1, "550 5.7.1", true, true },
        { "no greeting", SmtpAuthMethod::Plain, kSmtpPeerPassword, Peer::NeverGreeting, false, SmtpStage::Connect, CURLE_ABORTED_BY_CALLBACK, CURLE_OPERATION_TIMEDOUT, "", std::nullopt, false },
    };
    ::testing::internal::CaptureStderr();
    // Stderr is captured across the whole loop, so that what the sends print can be searched for
    // passwords together with the texts in their results.
    std::string every_text;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeerOptions options;
        options.reject = c.peer == Peer::RejectingRcpt ? SmtpPeerOptions::Reject::Rcpt
            : c.peer == Peer::RejectingData            ? SmtpPeerOptions::Reject::Data
                                                       : SmtpPeerOptions::Reject::None;
        options.hold_greeting = c.peer == Peer::NeverGreeting;
        // A new peer for each row makes its record counts start at zero, which the checks for
        // exactly one log-in and at most one message rely on.
        SmtpPeer peer(options);
        // Declared outside the if so that it lives until the row is done and the port goes on
        // refusing during the send. The peer also runs in this row, but its port is not used, so
        // its records stay empty.
        std::optional<kov::testing::RefusingPort> refusing;
        if (c.peer == Peer::Refusing)
            refusing.emplace();
        SmtpServer server = server_of(refusing ? refusing->port() : peer.port(), c.auth, c.password);
        // With the greeting held back, only a time limit can end this send. Both limits are cut to
        // 300 ms so that the row does not wait for the default ones.
        if (c.peer == Peer::NeverGreeting) {
            server.connect_bound = Millis(300);
            server.inactivity_bound = Millis(300);
        }

        const SmtpResult result = SmtpConnection().send(server, message());
        every_text += texts_of(result);
        EXPECT_EQ(result.ok, c.ok) << result.error_text << " / " << result.last_line;
        if (!c.ok) {
            EXPECT_EQ(result.failed_at, c.stage);
        }
        // The greeting belongs to libcurl's connect phase: its connect
        // time-out and the session's inactivity bound end it alike.
        EXPECT_TRUE(result.curl_code == c.curl_code || result.curl_code == c.or_code)
            << result.curl_code << " " << result.error_text;
        EXPECT_TRUE(result.last_line.starts_with(c.last_line)) << result.last_line;
        // Comparing the two booleans catches both mismatches: a success that still carries an
        // error text and a failure that gives none.
        EXPECT_EQ(result.ok, result.error_text.empty());

        const auto logins = peer.lines("login");
        // A wrong password is still one log-in record, with passed set to false. No value means
        // that the peer saw no attempt, either because the method is None or because the session
        // never got as far as a log-in.
        if (c.login_passed) {
            ASSERT_EQ(logins.size(), 1u);
            EXPECT_EQ(logins[0]["passed"].get<bool>(), *c.login_passed);
            EXPECT_EQ(logins[0]["user"], kSmtpPeerUser);
        } else {
            EXPECT_TRUE(logins.empty());
            EXPECT_TRUE(peer.lines("AUTH").empty()) << "method 0 logs in not at all";
        }
        // MAIL comes before RCPT and DATA, so the two rejected rows have a MAIL record but no
        // finished message. The next line checks that second half.
        EXPECT_EQ(!peer.lines("MAIL").empty(), c.mail_sent);
        EXPECT_EQ(peer.lines("message").size(), c.ok ? 1u : 0u);
        if (c.peer == Peer::NeverGreeting)
            peer.release_greeting(); // lets the peer end
    }
    // Ends the capture, so it has to follow the last send; output printed later would escape the
    // search.
    every_text += ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(every_text.find(kSmtpPeerPassword), std::string::npos) << every_text;
    EXPECT_EQ(every_text.find("wrong-guess-1"), std::string::npos) << every_text;
    // A log-in can carry the password in encoded form, which the two plain searches above would
    // not find.
    EXPECT_EQ(every_text.find("AHVzZXIAc2VjcmV0"), std::string::npos) << "nor in base64";
}

// The texts go in as single bytes, 0xFC for ü and 0xE9 for é, and must arrive as the same letters
// in the declared character set. A known set that lacks a letter gets a question mark without a
// warning: us-ascii turns "Entrée" into "Entr?e". An unknown set falls back to iso-8859-1 and does
// give a warning, but the mail is still sent.
TEST_F(SmtpConnectionTest, TextsArriveInTheMessagesCharacterSet)
{
    struct Case {
        const char* charset;
        const char* declared;
        const char* name;
        const char* body;
        bool warned;
    };
    // The last row hides a line break and a header in the name of the set. It is handled like an
    // unknown name, so the declared set is iso-8859-1 and no Bcc header reaches the peer.
    const Case cases[] = {
        { "iso-8859-1", "iso-8859-1", "Jürgen", "Entrée", false },
        { "utf-8", "utf-8", "Jürgen", "Entrée", false },
        { "us-ascii", "us-ascii", "J?rgen", "Entr?e", false },
        { "x-no-such-set", "iso-8859-1", "Jürgen", "Entrée", true },
        { "utf-8\r\nBcc: x@y", "iso-8859-1", "Jürgen", "Entrée", true },
    };
    SmtpPeer peer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset);
        MailMessage mail = message();
        mail.charset = c.charset;
        mail.recipients = { { "J\xfcrgen", "juergen@kovra.test" } };
        // The literal is split because a hex escape takes in every hex digit that follows it;
        // unsplit, the next "e" would become part of the number.
        mail.body = "Entr\xe9" "e at the door\n";
        const SmtpResult result = SmtpConnection().send(server_of(peer.port()), mail);
        ASSERT_TRUE(result.ok) << result.error_text;
        EXPECT_EQ(!result.charset_warning.empty(), c.warned) << result.charset_warning;
        auto messages = peer.lines("message");
        ASSERT_FALSE(messages.empty());
        // One peer serves all the rows, so the message of this row is the last one in the list.
        const auto& seen = messages.back();
        EXPECT_EQ(seen["charset"], c.declared);
        EXPECT_EQ(seen["to"][0]["name"], c.name);
        // A position of 0 means that the body begins with the expected word; what follows it is
        // not compared.
        EXPECT_EQ(seen["body"].get<std::string>().find(c.body), 0u) << seen["body"];
        for (const auto& header : seen["headers"])
            EXPECT_NE(header, "Bcc");
    }
}

// The priority numbers run against those in the header: 1 becomes "5 (Lowest)", 2 becomes "3
// (Normal)" and 3 becomes "1 (Highest)", while 0 leaves the header out.
TEST_F(SmtpConnectionTest, HeadersCarrySenderRecipientsSubjectAndPriority)
{
    SmtpPeer peer;
    struct Case {
        int priority;
        const char* x_priority; // nullptr: none
        bool html;
        // When this is empty, From holds the bare address without angle brackets, as the second
        // row expects.
        const char* sender_name;
        const char* from;
    };
    const Case cases[] = {
        { 0, nullptr, false, "Alarm", "Alarm <alarm@kovra.test>" },
        { 1, "5 (Lowest)", true, "", "alarm@kovra.test" },
        { 2, "3 (Normal)", false, "Alarm", "Alarm <alarm@kovra.test>" },
        { 3, "1 (Highest)", false, "Alarm", "Alarm <alarm@kovra.test>" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.priority);
        MailMessage mail = message();
        mail.priority = c.priority;
        mail.html = c.html;
        mail.sender.name = c.sender_name;
        // The middle recipient has no name, so the list mixes both forms of address and must still
        // arrive as three entries in the same order.
        mail.recipients = { { "Owner", "owner@kovra.test" }, { "", "guard@kovra.test" }, { "Neighbour", "n@kovra.test" } };
        mail.body = c.html ? "<p>Motion</p>" : "Motion";
        const SmtpResult result = SmtpConnection().send(server_of(peer.port()), mail);
        ASSERT_TRUE(result.ok) << result.error_text;
        const auto seen = peer.lines("message").back();
        EXPECT_EQ(seen["from"], c.from);
        ASSERT_EQ(seen["to"].size(), 3u);
        EXPECT_EQ(seen["to"][0]["address"], "owner@kovra.test");
        EXPECT_EQ(seen["to"][1]["address"], "guard@kovra.test");
        EXPECT_EQ(seen["to"][2]["name"], "Neighbour");
        EXPECT_EQ(seen["subject"], "KOVRA alarm mail");
        EXPECT_TRUE(seen["date"].get<bool>());
        if (c.x_priority) {
            EXPECT_EQ(seen["x_priority"], c.x_priority);
        } else {
            EXPECT_TRUE(seen["x_priority"].is_null());
        }
        EXPECT_EQ(seen["body_type"], c.html ? "text/html" : "text/plain");
        EXPECT_EQ(std::count(seen["headers"].begin(), seen["headers"].end(), "Reply-To"), 0);
    }
    // The four sends above add three recipients each to this list. Only the first entry is looked
    // at, which belongs to the first send, so a lower bound is enough.
    const auto rcpts = peer.lines("RCPT");
    ASSERT_GE(rcpts.size(), 3u);
    EXPECT_EQ(rcpts[0]["argument"], "owner@kovra.test") << "the envelope carries the bare address";
}

TEST_F(SmtpConnectionTest, PicturesArriveWithTheirNamesAndBytes)
{
    SmtpPeer peer;
    MailMessage mail = message();
    // Leaves a mail that consists of attachments only, which must go through as well.
    mail.body.clear();
    for (int i = 0; i < 3; ++i) {
        // The lengths are 40000, 40777 and 41554 bytes, and the patterns start at 0, 7 and 14. No
        // two pictures are equal, so swapped or cut attachments show up in the hashes. As 131 is
        // odd, each pattern runs through all 256 byte values, including zero, CR and LF, before it
        // repeats.
        std::string bytes(40000 + i * 777, '\0');
        for (size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = char((k * 131 + i * 7) % 256);
        mail.attachments.push_back({ "cam" + std::to_string(i + 1) + "_0001.jpg", bytes });
    }
    const SmtpResult result = SmtpConnection().send(server_of(peer.port()), mail);
    ASSERT_TRUE(result.ok) << result.error_text;
    const auto seen = only_message(peer);
    ASSERT_EQ(seen["attachments"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen["attachments"][i]["name"], mail.attachments[i].file_name);
        EXPECT_EQ(seen["attachments"][i]["sha256"], sha256_of(mail.attachments[i].bytes, machine().root()));
    }
}

// Names and addresses are treated differently. A display name may hold a comma, brackets, quotes
// or a line break and must still yield exactly one recipient; an address or host with such
// characters is refused instead of being repaired.
TEST_F(SmtpConnectionTest, HostileNamesStayOneRecipientAndBadAddressesAreRefusedBeforeAnyConnection)
{
    SmtpPeer peer;
    MailMessage mail = message();
    mail.recipients = {
        { "Smith, John", "john@kovra.test" },
        { "Eve <eve@evil.test>", "a@kovra.test" },
        { "The \"boss\"", "b@kovra.test" },
        { "Mallory\r\nBcc: spy@evil.test", "c@kovra.test" },
    };
    const SmtpResult sent = SmtpConnection().send(server_of(peer.port()), mail);
    ASSERT_TRUE(sent.ok) << sent.error_text;
    const auto seen = only_message(peer);
    ASSERT_EQ(seen["to"].size(), 4u) << seen["to"];
    EXPECT_EQ(seen["to"][0]["name"], "Smith, John");
    EXPECT_EQ(seen["to"][1]["name"], "Eve <eve@evil.test>");
    EXPECT_EQ(seen["to"][1]["address"], "a@kovra.test");
    EXPECT_EQ(seen["to"][2]["name"], "The \"boss\"");
    // Only the address is checked for this recipient; what becomes of the line break in the name
    // is left open. The Bcc search below makes sure that it did not start a new header.
    EXPECT_EQ(seen["to"][3]["address"], "c@kovra.test");
    for (const auto& header : seen["headers"])
        EXPECT_NE(header, "Bcc");
    EXPECT_EQ(peer.lines("RCPT").size(), 4u) << "no extra recipient in the envelope";

    struct Bad {
        const char* what;
        std::string host;
        std::string recipient;
        std::string sender;
        // A bad address counts as a Send failure and a bad host as a Connect failure, although in
        // both cases no connection is made.
        SmtpStage stage;
    };
    const Bad bad[] = {
        { "blank in a recipient", "127.0.0.1", "a b@kovra.test", "alarm@kovra.test", SmtpStage::Send },
        { "CR LF in a recipient", "127.0.0.1", "a@kovra.test\r\nRCPT TO:<x@y>", "alarm@kovra.test", SmtpStage::Send },
        { "comma in a recipient", "127.0.0.1", "a@kovra.test,b@kovra.test", "alarm@kovra.test", SmtpStage::Send },
        { "bracket in the sender", "127.0.0.1", "a@kovra.test", "alarm@kovra.test>", SmtpStage::Send },
        { "slash in the host", "127.0.0.1/x", "a@kovra.test", "alarm@kovra.test", SmtpStage::Connect },
        { "at in the host", "user@127.0.0.1", "a@kovra.test", "alarm@kovra.test", SmtpStage::Connect },
    };
    // Shared by all the rows, so a single connection made by one of them fails the check after the
    // loop.
    SmtpPeer untouched;
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        MailMessage one = message();
        one.recipients = { { "X", b.recipient } };
        one.sender.address = b.sender;
        SmtpServer server = server_of(untouched.port());
        server.host = b.host;
        const SmtpResult result = SmtpConnection().send(server, one);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.failed_at, b.stage);
        EXPECT_FALSE(result.error_text.empty());
    }
    EXPECT_TRUE(untouched.lines("connect").empty()) << "no session at the peer";
}

TEST_F(SmtpConnectionTest, StartTlsIsUsedWhenOfferedAndACertificateThatDoesNotVerifyFailsBeforeAuth)
{
    const auto certificates = kov::testing::make_test_certificates(machine().root() + "/certificates");
    // Makes the test authority the one that server certificates are checked against. It has to be
    // written before the sends, or the first certificate would have nothing to verify against.
    machine().write_profile("tls_ca_file = " + certificates.ca + "\n");
    {
        SmtpPeerOptions options;
        options.certificate = certificates.server_certificate;
        options.key = certificates.server_key;
        SmtpPeer trusted(options);
        const SmtpResult result = SmtpConnection().send(server_of(trusted.port(), SmtpAuthMethod::Login), message());
        ASSERT_TRUE(result.ok) << result.error_text;
        const auto auths = trusted.lines("AUTH");
        ASSERT_EQ(auths.size(), 1u);
        EXPECT_TRUE(auths[0]["tls"].get<bool>()) << "TLS before AUTH";
        // MAIL is checked as well as AUTH, so the session must stay encrypted after the log-in.
        EXPECT_TRUE(trusted.lines("MAIL")[0]["tls"].get<bool>());
        EXPECT_NE(std::find(result.commands.begin(), result.commands.end(), "STARTTLS"), result.commands.end());
    }
    {
        // The peer offers STARTTLS again, but with a certificate that the authority in the profile
        // does not vouch for. The send must give up there and not go on in plain text, so neither
        // the log-in nor the sender may reach the peer.
        SmtpPeerOptions options;
        options.certificate = certificates.untrusted_certificate;
        options.key = certificates.untrusted_key;
        SmtpPeer untrusted(options);
        const SmtpResult result = SmtpConnection().send(server_of(untrusted.port(), SmtpAuthMethod::Plain), message());
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.failed_at, SmtpStage::Connect);
        EXPECT_TRUE(untrusted.lines("AUTH").empty());
        EXPECT_TRUE(untrusted.lines("MAIL").empty());
    }
}

TEST_F(SmtpConnectionTest, ClearingTheRunFlagEndsASendThatWaitsForTheGreeting)
{
    SmtpPeerOptions options;
    options.hold_greeting = true;
    SmtpPeer peer(options);
    std::atomic<bool> run { true };
    std::atomic<bool> returned { false };
    // Written by the sending thread and read here only after join, so it needs no lock. The flag
    // above is polled while that thread still runs and therefore has to be atomic.
    SmtpResult result;
    // Bounds far beyond the wait below: only the run flag can end the send.
    SmtpServer server = server_of(peer.port(), SmtpAuthMethod::Plain);
    server.connect_bound = Millis(3600000);
    server.inactivity_bound = Millis(3600000);
    std::thread sending([&] {
        result = SmtpConnection().send(server, message(), &run);
        returned = true;
    });
    // The flag may be cleared only once the peer has the connection. Cleared earlier, it could
    // stop the send before it waits for the greeting, and the test would check something else.
    ASSERT_TRUE(kov::testing::eventually([&] { return !peer.lines("connect").empty(); }));
    run = false;
    const bool ended = kov::testing::eventually([&] { return returned.load(); });
    // The outcome is already stored in ended, so the greeting cannot change it. Releasing it
    // before join lets the thread finish even if the run flag had no effect; otherwise join could
    // block for as long as the bounds allow.
    peer.release_greeting();
    sending.join();
    EXPECT_TRUE(ended) << "the send ended before the greeting came";
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failed_at, SmtpStage::Connect);
    EXPECT_TRUE(peer.lines("MAIL").empty());
}
