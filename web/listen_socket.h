// The web server's listening socket: it accepts every waiting connection into
// a CRequestSocket, within the module's connection limits, and pauses a little
// when the process has run out of descriptors instead of spinning.
#pragma once

#include "platform/async_socket.h"
#include "platform/event_loop.h"

#include <optional>

namespace kov::web {

class HttpServiceModule;

class CListenSocket {
public:
    CListenSocket(HttpServiceModule& owner, platform::AsyncSocket socket);
    ~CListenSocket();
    CListenSocket(const CListenSocket&) = delete;
    CListenSocket& operator=(const CListenSocket&) = delete;

    platform::Status start();
    void OnAccept();
    uint16_t port() const { return m_socket.local_port(); }

private:
    HttpServiceModule& m_owner;
    platform::AsyncSocket m_socket;
    std::optional<platform::EventLoop::TimerId> m_pause;
};

} // namespace kov::web
