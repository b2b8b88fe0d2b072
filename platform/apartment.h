// Apartments decide on which thread an object's calls run. A single-threaded
// apartment is one thread: calls that other threads make into its objects are
// queued and run on that thread one at a time, whenever it serves its queue
// (while it waits for a call of its own into another apartment, and when its
// loop calls ComponentRuntime::run_pending_calls()). A call made on the
// apartment's own thread runs directly. Threads of the multithreaded
// apartment have no queue and only wait. Apartments are made by the
// component runtime; call() is thread-safe.
#pragma once

#include "platform/hresult.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kov::platform {

enum class ApartmentKind {
    SingleThreaded, // the thread is an apartment of its own
    MultiThreaded,  // the thread belongs to the process's multithreaded apartment
};

class Apartment : public std::enable_shared_from_this<Apartment> {
    struct ConstructionKey { };

public:
    // Only the component runtime makes apartments.
    explicit Apartment(ConstructionKey);
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

    // Runs `call` on this apartment's thread and returns its result; blocks
    // until it has run. RPC_E_DISCONNECTED when the apartment has closed (its
    // thread left it, or this is a forked copy of the process). An exception
    // thrown by `call` comes back as E_UNEXPECTED.
    HRESULT call(const std::function<HRESULT()>& call);

    // Whether the calling thread is this apartment's thread (and it is open).
    bool is_current_thread() const;

    // The single-threaded apartment of the calling thread, or nullptr.
    static std::shared_ptr<Apartment> current();

private:
    friend struct ApartmentControl; // the component runtime's access
    struct Waiter {
        std::mutex mutex;
        std::condition_variable wake;
    };
    struct PendingCall;

    // Makes the calling thread a single-threaded apartment.
    static std::shared_ptr<Apartment> open_on_this_thread();
    // Fails every queued call and every later one; the thread is no longer an apartment.
    void close();

    // Runs the queued calls; returns how many ran. Owner thread only.
    size_t run_pending();
    // Serves the queue until `done` is true (read under the queue's lock). Owner thread only.
    void serve_until(const bool& done);
    // Serves the queue for ever (the host apartment's thread).
    [[noreturn]] void serve_forever();
    // Called on the posting thread whenever a call is queued here.
    void set_waker(std::function<void()>);

    static HRESULT run_guarded(const std::function<HRESULT()>&);
    static void complete(PendingCall&, HRESULT);

    Waiter m_waiter; // guards the queue; wakes this thread for calls and for answers
    std::deque<PendingCall*> m_queue;
    std::function<void()> m_waker;
    bool m_open { true };
    uint64_t m_fork_generation;
};

} // namespace kov::platform
