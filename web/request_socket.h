// One client connection of the web server: it reads one request head, has it
// answered, sends the response and ends. It lives by its own reference count
// (1 from the accept) and destroys itself at the last Release; its request
// lives on in the module's request list. Only the loop's thread touches it.
//
// PascalCase members are the request handling's shared vocabulary (the
// answering and authorising code writes its responses through them);
// snake_case ones are this connection's own plumbing.
#pragma once

#include "platform/async_socket.h"
#include "platform/event_loop.h"
#include "web/connect_session.h"
#include "web/request.h"
#include "web/request_reader.h"
#include "web/response_body.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kov::web {

class HttpServiceModule;

// What a parked response waits with (a live picture's wait for its frame);
// the connection owns it and destroys it when it is resumed or ends, which
// cancels the wait.
class ParkedWork {
public:
    virtual ~ParkedWork() = default;
};

class CRequestSocket {
public:
    CRequestSocket(HttpServiceModule& owner, platform::AsyncSocket socket);
    CRequestSocket(const CRequestSocket&) = delete;
    CRequestSocket& operator=(const CRequestSocket&) = delete;

    // Starts reading: the watch on the loop and the head's time bound.
    platform::Status start();

    void AddRef() { ++m_references; }
    void Release();

    // The loop's notifications.
    void OnReceive();
    void OnSend();
    void OnClose();

    // The response head: the status line and the common headers; one header;
    // a header with a decimal number; the status line, the common headers and
    // the empty line. QueueText appends any text (the empty line ending a head).
    void WriteStatus(int code);
    void WriteHeader(std::string_view name, std::string_view text);
    void WriteNumberHeader(std::string_view name, int64_t number);
    void WriteStatusOnly(int code);
    void QueueText(std::string_view text);
    // What follows the head (dropped for HEAD).
    void SetBody(std::unique_ptr<ResponseBody>);

    // The answer comes later: nothing is written now, and the connection
    // serves nobody's wait (the loop goes on with every other one) until
    // Resume. Also a waiting body's way back to sending.
    void Park(std::unique_ptr<ParkedWork> work = nullptr);
    void Resume();
    bool parked() const { return m_phase == Phase::Parked; }
    bool ended() const { return m_phase == Phase::Ended; }

    // The client's session, held until the response has ended; its cache
    // mode gives the common headers their cache header.
    void SetSession(CConnectSession* session) { m_session = SessionRef(session); }
    CConnectSession* session() const { return m_session.get(); }
    // What the address asks of the session's cache mode; nothing without a session.
    void SetSessionCacheMode(CacheMode mode)
    {
        if (m_session)
            m_session->cache_mode = mode;
    }

    CRequest& request() { return *m_request; }
    const platform::AsyncSocket& socket() const { return m_socket; }
    HttpServiceModule& owner() { return m_owner; }
    bool status_written() const { return m_request->status_code != 0; }
    bool is_head_request() const;

private:
    enum class Phase {
        Reading,
        Parked,      // no head yet: the answer waits
        Sending,
        BodyWaiting, // the body has nothing now, more later
        Lingering, // the response is out; the client's unread bytes are drained
        Ended,
    };

    ~CRequestSocket();
    void on_events(uint32_t events);
    void AnswerRequest();
    void answer_admitted();
    void begin_sending();
    void FillSendBuffer();
    void wait_for_body();
    void discard_while_waiting();
    void begin_lingering();
    void drain();
    void end_connection();
    void restart_progress_timer();
    void cancel_timers();

    HttpServiceModule& m_owner;
    platform::EventLoop& m_loop;
    platform::AsyncSocket m_socket;
    RequestRef m_request;
    RequestReader m_reader;
    std::string m_transfer; // received bytes first, then the bytes to send
    size_t m_sent { 0 };    // of m_transfer, when sending
    std::unique_ptr<ResponseBody> m_body;
    std::unique_ptr<ParkedWork> m_parked;
    SessionRef m_session;
    Phase m_phase { Phase::Reading };
    int m_references { 1 };
    bool m_closed { false };
    std::optional<platform::EventLoop::TimerId> m_head_timer;
    std::optional<platform::EventLoop::TimerId> m_progress_timer;
    std::optional<platform::EventLoop::TimerId> m_linger_timer;
    size_t m_drained { 0 };
};

} // namespace kov::web
