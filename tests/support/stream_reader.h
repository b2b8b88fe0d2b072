// Many clients of one multipart picture stream at once, read by one thread
// on epoll, for the web server benchmark: each connection sends its GET,
// takes the answer's status and boundary, cuts the body at the boundary and
// counts the pictures, noting each that is byte for byte the one before it
// on the same connection. Slow clients read at most a given number of bytes
// a second, as a client on a poor line would. The counts may be taken from
// any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kov::testing {

struct StreamRequest {
    std::string host { "127.0.0.1" };
    uint16_t port { 0 };
    std::string path;
    std::string authorization; // the Authorization header's value; "" sends none
};

struct StreamClientCounts {
    int status { 0 };        // of the answer; 0 until its head came
    uint64_t bytes { 0 };    // read, the head included
    uint64_t pictures { 0 }; // parts received whole
    uint64_t repeats { 0 };  // pictures equal to the one before them
    uint64_t broken { 0 };   // parts that hold no whole JPEG picture
    bool ended { false };    // closed by the server, or failed
    std::string error;       // why it failed; "" when it did not
};

class StreamReader {
public:
    // Connects `clients` clients reading as fast as the stream comes and
    // `slow_clients` reading at most `slow_bytes_per_second`, and starts
    // reading. A connection that cannot be made is ended with its error.
    StreamReader(const StreamRequest& request, size_t clients, size_t slow_clients = 0, size_t slow_bytes_per_second = 10240);
    ~StreamReader(); // closes every connection and joins the thread
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // The clients that read as fast as the stream comes first, then the slow ones.
    std::vector<StreamClientCounts> counts() const;

private:
    struct Connection;
    void run();
    void read_from(Connection& connection);
    void arm(Connection& connection, bool on);

    int m_epoll { -1 };
    size_t m_slow_rate { 0 };
    std::vector<std::unique_ptr<Connection>> m_connections;
    mutable std::mutex m_mutex; // guards every connection's counts
    std::atomic<bool> m_stopping { false };
    std::thread m_thread;
};

} // namespace kov::testing
