#include "web/request_socket.h"

#include "platform/clock.h"
#include "platform/name_case.h"
#include "web/decimal_text.h"
#include "web/http_date.h"
#include "web/http_service_module.h"
#include "web/http_status.h"
#include "web/request_host.h"


namespace kov::web {

namespace {

constexpr size_t kReceiveSize = 4096;
constexpr size_t kSendPiece = 64 * 1024;
constexpr size_t kMaxDrained = 1024 * 1024;
constexpr int64_t kMaxContentLength = 0x7FFFFFFF;

// A plain decimal number up to 2^31 - 1; nothing for any other text.
std::optional<int64_t> content_length_of(std::string_view text)
{
    auto value = plain_decimal(text, 10);
    if (!value || *value > kMaxContentLength)
        return std::nullopt;
    return value;
}

} // namespace

CRequestSocket::CRequestSocket(HttpServiceModule& owner, platform::AsyncSocket socket)
    : m_owner(owner)
    , m_loop(owner.loop())
    , m_socket(std::move(socket))
{
    m_owner.connection_started(this, m_socket.peer_address());
}

CRequestSocket::~CRequestSocket()
{
    cancel_timers();
    if (m_socket.is_open()) {
        m_loop.unwatch(m_socket.fd());
        m_socket.close();
    }
    if (m_request)
        m_request->done = true;
    std::string address = m_socket.peer_address();
    m_request.reset();
    m_owner.connection_ended(this, address);
}

platform::Status CRequestSocket::start()
{
    KOV_TRY(m_loop.watch(m_socket.fd(), platform::kReadable, [this](uint32_t events) { on_events(events); }));
    m_head_timer = m_loop.add_timer(m_owner.limits().head_time, [this] {
        // A head not complete in time: closed without a response.
        m_head_timer.reset();
        end_connection();
    });
    return {};
}

void CRequestSocket::Release()
{
    if (--m_references == 0)
        delete this;
}

bool CRequestSocket::is_head_request() const
{
    return m_request && platform::equal_without_case(m_request->method, "HEAD");
}

void CRequestSocket::on_events(uint32_t events)
{
    AddRef(); // the socket may end inside; it is destroyed only at the bottom
    if ((events & platform::kReadable) && m_phase == Phase::Reading)
        OnReceive();
    else if ((events & platform::kReadable) && (m_phase == Phase::Parked || m_phase == Phase::BodyWaiting))
        discard_while_waiting();
    else if ((events & platform::kReadable) && m_phase == Phase::Lingering)
        drain();
    if ((events & platform::kWritable) && m_phase == Phase::Sending)
        OnSend();
    if ((events & platform::kHangUp) && m_phase != Phase::Ended)
        OnClose();
    Release();
}

void CRequestSocket::OnReceive()
{
    if (!m_request) {
        m_request = RequestRef::adopt(new CRequest);
        m_request->request_time = platform::current_clock().now();
    }
    m_transfer.resize(kReceiveSize);
    auto received = m_socket.receive(m_transfer);
    if (!received.ok()) {
        if (!platform::would_block(received.error()))
            end_connection();
        return;
    }
    if (*received == 0) {
        // The client gave up before its head was complete.
        end_connection();
        return;
    }
    RequestReader::Outcome outcome;
    // Bytes after the head (a body, a pipelined request) are never read.
    (void)m_reader.feed(std::string_view(m_transfer.data(), *received), outcome);
    if (outcome == RequestReader::Outcome::NeedMore)
        return;
    m_transfer.clear();
    if (m_head_timer) {
        m_loop.cancel_timer(*m_head_timer);
        m_head_timer.reset();
    }
    AnswerRequest();
    if (m_phase == Phase::Reading)
        begin_sending();
}

void CRequestSocket::AnswerRequest()
{
    CRequest& r = *m_request;
    RequestHead& head = m_reader.head();
    r.peer_address = m_socket.peer_address();
    r.local_address = m_socket.local_address();
    r.method = head.method;
    r.address = head.address;
    r.query = head.query;
    r.version = head.version;
    r.head = head;
    r.host = request_host(r.GetHeader("host"), m_owner.Settings().HostName(), r.local_address);

    if (m_reader.malformed()) {
        WriteStatusOnly(400);
    } else if (auto length_text = r.GetHeader("content-length"); !length_text.empty() && !content_length_of(length_text)) {
        WriteStatusOnly(400);
    } else {
        if (!length_text.empty())
            r.content_length = *content_length_of(length_text);
        answer_admitted();
    }
    m_owner.AddRequest(&r);
}

void CRequestSocket::answer_admitted()
{
    CRequest& r = *m_request;
    if (auto* authorizer = m_owner.authorizer(); authorizer && authorizer->Authorise(*this) == RequestAuthorizer::Outcome::Answered)
        return;
    RequestAnswerer* answerer = m_owner.answerer();
    // A body is never read and no action runs for it.
    bool has_body = r.content_length > 0 || platform::equal_without_case(r.method, "POST") || r.HasHeader("transfer-encoding");
    if (has_body) {
        WriteStatusOnly(answerer && answerer->RefusesAddress(*this) ? 400 : 501);
        return;
    }
    if (!platform::equal_without_case(r.method, "GET") && !platform::equal_without_case(r.method, "HEAD")) {
        WriteStatusOnly(501);
        return;
    }
    if (answerer)
        answerer->Answer(*this);
    if (!status_written() && m_phase == Phase::Reading)
        WriteStatusOnly(404);
}

void CRequestSocket::WriteStatus(int code)
{
    m_request->status_code = code;
    QueueText("HTTP/1.1 ");
    QueueText(status_text(code, m_request->host));
    QueueText("\r\n");
    if (m_session && m_session->cache_mode == CacheMode::Private) {
        WriteHeader("Cache-control", "private");
    } else if (m_session) {
        WriteHeader("Cache-control", "no-cache");
        WriteHeader("Expires", "Thu, 01 Dec 2002 16:00:00 GMT");
    }
    WriteHeader("Date", format_http_date(platform::current_clock().now()));
    // One request per connection: say so, or HTTP/1.1 clients reuse it and see a reset.
    WriteHeader("Connection", "close");
}

void CRequestSocket::WriteHeader(std::string_view name, std::string_view text)
{
    QueueText(name);
    QueueText(": ");
    QueueText(text);
    QueueText("\r\n");
}

void CRequestSocket::WriteNumberHeader(std::string_view name, int64_t number)
{
    WriteHeader(name, std::to_string(number));
}

void CRequestSocket::WriteStatusOnly(int code)
{
    WriteStatus(code);
    QueueText("\r\n");
}

void CRequestSocket::QueueText(std::string_view text)
{
    m_transfer.append(text);
}

void CRequestSocket::SetBody(std::unique_ptr<ResponseBody> body)
{
    m_body = std::move(body);
}

void CRequestSocket::Park(std::unique_ptr<ParkedWork> work)
{
    if (m_phase != Phase::Reading)
        return;
    m_parked = std::move(work);
    m_phase = Phase::Parked;
}

void CRequestSocket::Resume()
{
    if (m_phase == Phase::Parked) {
        // The answer has been written; its wait is over.
        auto parked = std::move(m_parked);
        if (!status_written())
            WriteStatusOnly(404);
        begin_sending();
    } else if (m_phase == Phase::BodyWaiting) {
        m_phase = Phase::Sending;
        if (!m_loop.change_interest(m_socket.fd(), platform::kWritable).ok()) {
            end_connection();
            return;
        }
        restart_progress_timer();
    }
}

void CRequestSocket::wait_for_body()
{
    // Waiting for a picture is no stall of the client's: no progress bound.
    if (m_progress_timer) {
        m_loop.cancel_timer(*m_progress_timer);
        m_progress_timer.reset();
    }
    m_phase = Phase::BodyWaiting;
    if (!m_loop.change_interest(m_socket.fd(), platform::kReadable).ok())
        end_connection();
}

void CRequestSocket::discard_while_waiting()
{
    // Bytes after the head are never answered; a client that has closed its
    // side may still be waiting for its picture, so its end only stops the reading.
    char scratch[kReceiveSize];
    for (;;) {
        auto received = m_socket.receive(scratch);
        if (!received.ok() && platform::would_block(received.error()))
            return;
        if (!received.ok() || (m_drained += *received) > kMaxDrained) {
            end_connection();
            return;
        }
        if (*received == 0) {
            // A stream's client that has closed is gone: a stream never ends by itself.
            if (m_phase == Phase::BodyWaiting || !m_loop.change_interest(m_socket.fd(), platform::kNoInterest).ok())
                end_connection();
            return;
        }
    }
}

void CRequestSocket::begin_sending()
{
    if (is_head_request())
        m_body.reset();
    m_phase = Phase::Sending;
    m_sent = 0;
    FillSendBuffer();
    if (m_phase != Phase::Sending)
        return;
    if (m_transfer.empty() && m_body && m_body->waiting()) {
        wait_for_body();
        return;
    }
    if (!m_loop.change_interest(m_socket.fd(), platform::kWritable).ok()) {
        end_connection();
        return;
    }
    restart_progress_timer();
}

void CRequestSocket::FillSendBuffer()
{
    if (!m_body || m_body->finished() || m_transfer.size() - m_sent >= kSendPiece)
        return;
    if (m_sent > 0) {
        m_transfer.erase(0, m_sent);
        m_sent = 0;
    }
    if (!m_body->fill(m_transfer, kSendPiece - m_transfer.size()).ok()) {
        // The head has gone out already: all the client can learn is the end.
        m_body.reset();
        end_connection();
    }
}

void CRequestSocket::OnSend()
{
    while (m_phase == Phase::Sending) {
        if (m_sent == m_transfer.size()) {
            m_transfer.clear();
            m_sent = 0;
            FillSendBuffer();
            if (m_phase != Phase::Sending)
                return;
            if (m_transfer.empty()) {
                if (m_body && m_body->waiting())
                    wait_for_body();
                else
                    begin_lingering();
                return;
            }
        }
        auto sent = m_socket.send(std::string_view(m_transfer).substr(m_sent));
        if (!sent.ok()) {
            if (!platform::would_block(sent.error()))
                end_connection();
            return;
        }
        m_sent += *sent;
        restart_progress_timer();
    }
}

void CRequestSocket::begin_lingering()
{
    // Closing with unread bytes would reset the connection and could take the
    // response with it: end the sending side, then read and drop what the
    // client still sends, for a bounded time.
    if (m_progress_timer) {
        m_loop.cancel_timer(*m_progress_timer);
        m_progress_timer.reset();
    }
    m_body.reset();
    m_socket.shutdown_sending();
    m_phase = Phase::Lingering;
    if (!m_loop.change_interest(m_socket.fd(), platform::kReadable).ok()) {
        end_connection();
        return;
    }
    m_linger_timer = m_loop.add_timer(m_owner.limits().linger_time, [this] {
        m_linger_timer.reset();
        end_connection();
    });
}

void CRequestSocket::drain()
{
    char scratch[kReceiveSize];
    for (;;) {
        auto received = m_socket.receive(scratch);
        if (!received.ok() && platform::would_block(received.error()))
            return;
        if (!received.ok() || *received == 0 || (m_drained += *received) > kMaxDrained) {
            end_connection();
            return;
        }
    }
}

void CRequestSocket::OnClose()
{
    end_connection();
}

void CRequestSocket::end_connection()
{
    if (m_phase == Phase::Ended)
        return;
    m_phase = Phase::Ended;
    m_closed = true;
    cancel_timers();
    // What waits for a picture stops waiting now, not when the last reference goes.
    m_parked.reset();
    m_body.reset();
    m_loop.unwatch(m_socket.fd());
    m_socket.shutdown_both();
    m_socket.close();
    Release();
}

void CRequestSocket::restart_progress_timer()
{
    if (m_phase != Phase::Sending)
        return;
    if (m_progress_timer)
        m_loop.cancel_timer(*m_progress_timer);
    m_progress_timer = m_loop.add_timer(m_owner.limits().progress_time, [this] {
        // A reader that stopped reading: its response is given up.
        m_progress_timer.reset();
        end_connection();
    });
}

void CRequestSocket::cancel_timers()
{
    for (auto* timer : { &m_head_timer, &m_progress_timer, &m_linger_timer }) {
        if (*timer)
            m_loop.cancel_timer(**timer);
        timer->reset();
    }
}

} // namespace kov::web
