// A TCP listener on 127.0.0.1 for tests of network clients that must meet a
// server misbehaving on purpose: it accepts and then runs the test's script on
// each connection, on a thread of its own. Its destructor closes everything.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kov::testing {

class TestTcpServer {
public:
    // `script` gets the accepted socket and the server's stop flag.
    explicit TestTcpServer(std::function<void(int, const std::atomic<bool>&)> script)
        : m_script(std::move(script))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 8);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }

    ~TestTcpServer()
    {
        m_stop = true;
        m_thread.join();
        for (auto& worker : m_workers)
            worker.join();
        ::close(m_listener);
    }

    int port() const { return m_port; }

    // Waits, bounded by the server's stop, until `ms` passed or the client went.
    static void hold(int fd, const std::atomic<bool>& stop, int ms)
    {
        for (int waited = 0; waited < ms && !stop; waited += 20) {
            pollfd p { fd, POLLRDHUP, 0 };
            if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
                return;
        }
    }

private:
    void run()
    {
        while (!m_stop) {
            pollfd p { m_listener, POLLIN, 0 };
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            m_workers.emplace_back([this, fd] {
                m_script(fd, m_stop);
                ::close(fd);
            });
        }
    }

    std::function<void(int, const std::atomic<bool>&)> m_script;
    int m_listener { -1 };
    int m_port { 0 };
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
    std::vector<std::thread> m_workers;
};

} // namespace kov::testing
