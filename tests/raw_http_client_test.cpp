// The raw-socket client the web server's tables read answers with: an answer
// that comes just before the server's end must never be lost, or a row sees
// "no answer" where the server gave one.
#include "tests/support/raw_http_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kov::testing;
using namespace std::chrono_literals;

namespace {

// A listening socket on a free loopback port; its peer answers by hand.
class HandPeer {
public:
    HandPeer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_listener, 4) == 0
            && ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~HandPeer()
    {
        if (m_accepted >= 0)
            ::close(m_accepted);
        ::close(m_listener);
    }
    uint16_t port() const { return m_port; }
    // The connection the client made (it is queued already: connect returned).
    bool accept() { return (m_accepted = ::accept(m_listener, nullptr, nullptr)) >= 0; }
    // Sends `bytes` and closes, as a server does after its last answer.
    void answer_and_close(std::string_view bytes)
    {
        (void)!::send(m_accepted, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::close(m_accepted);
        m_accepted = -1;
    }

private:
    int m_listener { -1 };
    int m_accepted { -1 };
    uint16_t m_port { 0 };
};

TEST(RawHttpClient, AnAnswerThatCameJustBeforeTheEndIsStillRead)
{
    constexpr std::string_view kAnswer = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\n";
    HandPeer peer;
    ASSERT_NE(peer.port(), 0);
    RawHttpClient client("127.0.0.1", peer.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(peer.accept());
    // Nothing yet: a read slice ends empty, as the row's reader sees it.
    EXPECT_EQ(client.read_some(65536, 0ms), "");
    peer.answer_and_close(kAnswer);
    EXPECT_TRUE(client.ended_by_server(30s));
    EXPECT_EQ(client.read_all(0ms), kAnswer);
}

} // namespace

// A port handed to a server before it starts must not be one the kernel gives
// to outgoing connections meanwhile: with thousands of them in the suite, one
// took a server's port now and then, and that server never answered.
TEST(FreeIpv4Port, IsBelowTheKernelsLocalRangeAndFreeForAListener)
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    range >> low;
    if (low < 21000)
        GTEST_SKIP() << "the local range starts at " << low << ": no room below it";
    for (int i = 0; i < 20; ++i) {
        uint16_t port = free_ipv4_port();
        EXPECT_GE(port, 20000);
        EXPECT_LT(port, low);
        EXPECT_TRUE(ipv4_port_is_free(port)) << port;
    }
}
