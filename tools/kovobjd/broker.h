// The object broker's server: listens on runtime/broker/objects.sock and
// serves each connection on a thread of its own, which holds the objects the
// connection opened and the mutexes it took. A connection that ends releases
// them; its thread ends first, so that a mutex it still held goes to its next
// owner as abandoned.
#pragma once

#include "platform/result.h"
#include "platform/unique_fd.h"

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sys/types.h>

namespace kov::objd {

class BrokerConnection;

class ObjectBroker {
public:
    ObjectBroker();
    ~ObjectBroker();

    // Makes the broker's folder and socket; Busy when another broker runs.
    platform::Status listen();
    // Serves until stop() is called (from any thread or a signal handler's
    // thread).
    void run();
    void stop();

private:
    void accept_one();
    void reap(bool all);

    platform::UniqueFd m_folder;
    platform::UniqueFd m_lock;
    platform::UniqueFd m_socket;
    platform::UniqueFd m_wake; // an eventfd that stop() writes
    std::atomic<bool> m_stopping { false };
    std::list<std::unique_ptr<BrokerConnection>> m_connections;
    std::map<uid_t, size_t> m_per_uid;
};

} // namespace kov::objd
