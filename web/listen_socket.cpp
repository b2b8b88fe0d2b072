#include "web/listen_socket.h"

#include "web/http_service_module.h"
#include "web/request_socket.h"

namespace kov::web {

CListenSocket::CListenSocket(HttpServiceModule& owner, platform::AsyncSocket socket)
    : m_owner(owner)
    , m_socket(std::move(socket))
{
}

CListenSocket::~CListenSocket()
{
    if (m_pause)
        m_owner.loop().cancel_timer(*m_pause);
    m_owner.loop().unwatch(m_socket.fd());
}

platform::Status CListenSocket::start()
{
    return m_owner.loop().watch(m_socket.fd(), platform::kReadable, [this](uint32_t) { OnAccept(); });
}

void CListenSocket::OnAccept()
{
    for (;;) {
        auto accepted = m_socket.accept();
        if (!accepted.ok()) {
            if (platform::out_of_descriptors(accepted.error())) {
                // The waiting connection stays queued; try again a little later
                // instead of being woken for it at once, again and again.
                (void)m_owner.loop().change_interest(m_socket.fd(), platform::kNoInterest);
                m_pause = m_owner.loop().add_timer(m_owner.limits().accept_pause, [this] {
                    m_pause.reset();
                    (void)m_owner.loop().change_interest(m_socket.fd(), platform::kReadable);
                });
            }
            // Would-block ends the round; a connection that failed before its
            // accept (reset, aborted) is simply gone.
            return;
        }
        platform::AsyncSocket connection = std::move(*accepted);
        if (!m_owner.admit_connection(connection.peer_address())) {
            connection.abort();
            continue;
        }
        auto* socket = new CRequestSocket(m_owner, std::move(connection));
        if (!socket->start().ok())
            socket->Release();
    }
}

} // namespace kov::web
