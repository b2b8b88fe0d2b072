/*
 * Checks how an address is split into scheme, host, port and path, how a transfer tells why it
 * ended, which protocols a session will speak, and when a CA file is accepted. The abort cases run
 * a real transfer against a small local server whose handler answers badly in a chosen way, while
 * the test's own thread sits in perform(). Where the run flag is to be cleared, a further thread
 * does it, and two atomics carry the order of events between the threads.
 */
#include "platform/curl_session.h"
#include "platform/tests/test_tcp_server.h"
#include "tests/support/machine_fixture.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>

using namespace kov::platform;
using kov::testing::TestTcpServer;

TEST(SplitUrl, AddressesSplitIntoTheirParts)
{
    struct Case {
        const char* address;
        const char* default_scheme;
        bool ok;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
    };
    // The default scheme counts only when the address names none, so the last accepted row stays
    // http although ftp is the default. The scheme and host come back in lower case, a missing
    // port follows the scheme (ftp 21, http 80) and a missing path becomes "/". Port 99999 is
    // above 65535 and refuses the whole address.
    const Case cases[] = {
        { "ftp://ftp.example.invalid/www", "ftp", true, "ftp", "ftp.example.invalid", 21, "/www" },
        { "ftp.example.invalid/www/site", "ftp", true, "ftp", "ftp.example.invalid", 21, "/www/site" },
        { "ftp.example.invalid:2121", "ftp", true, "ftp", "ftp.example.invalid", 2121, "/" },
        { "central.example.invalid/page.asp", "http", true, "http", "central.example.invalid", 80, "/page.asp" },
        { "HTTP://Central.example.invalid:8080/a?b=1", "http", true, "http", "central.example.invalid", 8080, "/a?b=1" },
        { "http://www.example.invalid/x", "ftp", true, "http", "www.example.invalid", 80, "/x" },
        { "127.0.0.1:99999/x", "http", false, "", "", 0, "" },
        { "ftp:///nohost", "ftp", false, "", "", 0, "" },
        { "", "ftp", false, "", "", 0, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto parts = split_url(c.address, c.default_scheme);
        ASSERT_EQ(parts.ok(), c.ok);
        // A refused address has no parts to read, so the comparisons below must be skipped.
        if (!c.ok)
            continue;
        EXPECT_EQ(parts->scheme, c.scheme);
        EXPECT_EQ(parts->host, c.host);
        EXPECT_EQ(parts->port, c.port);
        EXPECT_EQ(parts->path, c.path);
    }
}

namespace {

class CurlSessionTest : public kov::testing::MachineTest {
protected:
    // Ten-second bounds take 200 ms.
    std::string profile_text() const override { return "time_scale = 50\n"; }
};

void send_text(int fd, const std::string& text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// One read of up to 4096 bytes is enough, since the answer does not depend on what was asked.
void read_request(int fd)
{
    char buffer[4096];
    (void)::recv(fd, buffer, sizeof buffer, 0);
}

} // namespace

TEST_F(CurlSessionTest, TheReasonForAnAbortIsTold)
{
    enum class Server { Silent, FirstPartThenNothing, Trickle };
    struct Case {
        const char* what;
        Server server;
        bool clear_run_flag;
        AbortReason reason;
    };
    const Case cases[] = {
        { "a listener that accepts and never answers", Server::Silent, false, AbortReason::NoAnswer },
        { "a first part, then nothing", Server::FirstPartThenNothing, false, AbortReason::Stalled },
        { "the run flag cleared during a transfer", Server::Trickle, true, AbortReason::Stopped },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> first_part_sent { false };
        TestTcpServer server([&](int fd, const std::atomic<bool>& stop) {
            read_request(fd);
            if (c.server == Server::Silent) {
                TestTcpServer::hold(fd, stop, 60000);
                return;
            }
            // The header promises 100000 bytes but only the ten of "first part" follow, so the
            // client must go on waiting for more. At one byte every 20 ms the trickle would need
            // over half an hour, so that transfer cannot finish before the flag is cleared.
            send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst part");
            first_part_sent = true;
            if (c.server == Server::FirstPartThenNothing) {
                TestTcpServer::hold(fd, stop, 60000);
                return;
            }
            // A byte every 20 ms keeps the inactivity bound from firing.
            while (!stop) {
                send_text(fd, "x");
                TestTcpServer::hold(fd, stop, 20);
            }
        });

        std::atomic<bool> run { true };
        CurlSession session("http");
        ASSERT_TRUE(session.valid());
        // The session is given the address of the flag, which is declared first and so outlives
        // it.
        session.set_run_flag(&run);
        session.set_bounds(Millis(10000), Millis(10000));
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
        curl_easy_setopt(session.handle(), CURLOPT_URL, url.c_str());
        std::thread stopper;
        if (c.clear_run_flag) {
            stopper = std::thread([&] {
                // Waiting for the first part makes the flag fall during the transfer and not
                // before it has begun.
                while (!first_part_sent)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                run = false;
            });
        }
        Status done = session.perform();
        // Only the row that clears the flag starts this thread. Joining one that never started
        // would throw, and destroying one still joinable would end the program.
        if (stopper.joinable())
            stopper.join();
        EXPECT_FALSE(done.ok());
        EXPECT_EQ(session.abort_reason(), c.reason);
        EXPECT_FALSE(session.error_text().empty());
    }
}

TEST_F(CurlSessionTest, OnlyTheNamedProtocolsAreSpoken)
{
    CurlSession session("ftp");
    curl_easy_setopt(session.handle(), CURLOPT_URL, "http://127.0.0.1:1/");
    Status done = session.perform();
    ASSERT_FALSE(done.ok());
    // A refused protocol is neither a bound that ran out nor a stop, so no abort reason is set and
    // only the error text explains it.
    EXPECT_EQ(session.abort_reason(), AbortReason::None);
    // Leaving out the first letter matches both "Protocol" and "protocol".
    EXPECT_NE(session.error_text().find("rotocol"), std::string::npos) << session.error_text();
}

TEST_F(CurlSessionTest, ACaFileThatOthersMayWriteIsIgnored)
{
    if (!kov::testing::running_as_root())
        GTEST_SKIP() << "the CA file must be owned by root";
    const std::string ca = machine().root() + "/ca.pem";
    std::ofstream(ca) << "not really a certificate\n";
    ::chmod(ca.c_str(), 0666);
    machine().write_profile("tls_ca_file = " + ca + "\n");
    std::string refusal;
    EXPECT_EQ(trusted_ca_file(&refusal), "");
    // The refusal must name the file. With mode 0644 the same file is accepted below, which shows
    // that the mode decided and that the text inside is not examined here.
    EXPECT_NE(refusal.find(ca), std::string::npos);
    ::chmod(ca.c_str(), 0644);
    EXPECT_EQ(trusted_ca_file(), ca);
}
