// An HTTP camera for tests, in the test process on 127.0.0.1 with a port of
// the system's choice: it accepts connection after connection (a thread each)
// and answers every GET with one of its pictures, or with a multipart stream
// of them, as the options say: boundary quoted or not, header names in lower
// case, with or without Content-Length, chunked or not, the answer written in pieces of
// chosen sizes, a stall after a chosen number of bytes, a Basic log-in to
// demand, a status to give. Options and counters may be read and changed from
// any thread; the destructor closes every connection and joins every thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kov::testing {

struct CameraStandInOptions {
    enum class Answer {
        SinglePicture, // one picture per request, the next one each time
        Stream,        // multipart/x-mixed-replace, picture after picture
    };
    Answer answer { Answer::SinglePicture };
    std::vector<std::vector<uint8_t>> pictures;

    // Stream: how many pictures one answer carries before the camera closes
    // it (0: until the client goes), and the pause between pictures.
    size_t stream_pictures { 0 };
    int stream_interval_ms { 0 };
    bool quote_boundary { false };
    bool lower_case_headers { false };
    bool content_length { true };
    // The stream's body in chunks (Transfer-Encoding: chunked) of at most
    // kStreamChunk bytes, so that chunks end inside pictures and boundaries.
    bool chunked { false };
    static constexpr size_t kStreamChunk = 1000;

    // Sizes of the pieces the answer is written in, used in turn (empty: as
    // a whole), with a pause between pieces to keep them apart on the wire.
    std::vector<size_t> piece_sizes;
    int piece_pause_ms { 0 };

    // Stops writing after this many bytes of the answer and holds the
    // connection open until the client closes it.
    std::optional<size_t> stall_after;

    // Demands this "user:password" as Basic log-in (401 without it).
    std::optional<std::string> login;
    // Any other status is answered with a short text body.
    int status { 200 };
    // A Set-Cookie header for every answer ("KOVRASessionID=42; path=/").
    std::string set_cookie;

    // Called on the connection's thread just before an endless stream's
    // picture goes out, with the picture's index in `pictures`.
    std::function<void(size_t index)> on_stream_picture;
};

class CameraStandIn {
public:
    explicit CameraStandIn(CameraStandInOptions options);
    ~CameraStandIn();
    CameraStandIn(const CameraStandIn&) = delete;
    CameraStandIn& operator=(const CameraStandIn&) = delete;

    uint16_t port() const { return m_port; }
    static constexpr const char* host() { return "127.0.0.1"; }

    void set_options(CameraStandInOptions options);

    int connections() const { return m_connections.load(); }
    int requests() const;
    // The head of every request received, in order.
    std::vector<std::string> request_heads() const;
    // Waits until `count` requests have come; false after a generous bound.
    bool wait_for_requests(int count) const;

    // The text of a Basic Authorization header's credentials.
    static std::string base64(const std::string& text);

private:
    void accept_loop();
    void serve(int socket);
    bool answer(int socket, const std::string& head, const CameraStandInOptions& options, bool& keep_alive);
    // Writes the next bytes of an answer, of which `answered` were written before.
    bool write_answer(int socket, const std::string& bytes, const CameraStandInOptions& options, size_t& answered);
    bool send_all(int socket, const char* data, size_t size);
    void hold_until_closed(int socket);

    CameraStandInOptions options() const;

    int m_listener { -1 };
    uint16_t m_port { 0 };
    std::atomic<bool> m_stopping { false };
    std::atomic<int> m_connections { 0 };
    std::thread m_acceptor;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    CameraStandInOptions m_options;
    size_t m_next_picture { 0 };
    std::vector<std::string> m_heads;
    std::vector<std::thread> m_workers;
    std::vector<int> m_sockets;
};

// A camera stand-in in a child process of its own, so that its work is not
// counted with the process that measures it. The child is forked, not
// executed: the caller must run no other thread at that moment. It serves
// until the object goes; port() is 0 when it did not start.
class CameraStandInProcess {
public:
    explicit CameraStandInProcess(const CameraStandInOptions& options);
    ~CameraStandInProcess();
    CameraStandInProcess(const CameraStandInProcess&) = delete;
    CameraStandInProcess& operator=(const CameraStandInProcess&) = delete;

    uint16_t port() const { return m_port; }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid { -1 };
    int m_hold { -1 };
    uint16_t m_port { 0 };
};

// A local port that refuses connections while the object lives: bound, never
// listening, so no other program takes it meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t port() const { return m_port; }

private:
    int m_fd { -1 };
    uint16_t m_port { 0 };
};

} // namespace kov::testing
