// A single-threaded event loop on epoll: descriptors with read and write
// interest, timers on the clock seam, and post(), the one thread-safe call,
// which runs a function on the loop's thread and wakes it through an eventfd.
// Everything else is called on the loop's thread only (or before run()
// starts). Handlers may add and remove watches and timers, their own
// included; a removed watch gets no further notification, not even one
// already collected in the same round.
//
// Timers use the clock's steady time. Under a FakeClock time moves only when
// the test says so: the loop then waits for its descriptors alone, and a post()
// (for instance one that moves the fake clock) makes it look at its timers again.
#pragma once

#include "platform/clock.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kov::platform {

// What a watch asks for and what a notification reports.
enum EventInterest : uint32_t {
    kNoInterest = 0,
    kReadable = 1,
    kWritable = 2,
    kHangUp = 4, // reported only: the peer is gone or the descriptor failed
};

class EventLoop {
public:
    using WatchHandler = std::function<void(uint32_t events)>;
    using TimerId = uint64_t;

    static Result<std::unique_ptr<EventLoop>> create();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Watches `fd` (not owned) for `interest`; one watch per descriptor.
    Status watch(int fd, uint32_t interest, WatchHandler);
    Status change_interest(int fd, uint32_t interest);
    void unwatch(int fd);

    // Calls `action` once, `delay` of the clock's steady time from now.
    TimerId add_timer(Millis delay, std::function<void()> action);
    void cancel_timer(TimerId);

    // Thread-safe: runs `action` on the loop's thread at its next round.
    void post(std::function<void()> action);
    // Thread-safe: run() returns after the current round.
    void quit();

    // Runs rounds until quit(). Returns at once when quit() came before.
    void run();
    // One round: waits at most `bound` of real time for something to do, then
    // does it. For tests that drive the loop on their own thread.
    void run_once(Millis bound);

private:
    struct Watch {
        int fd;
        uint32_t interest;
        WatchHandler handler;
    };

    EventLoop(UniqueFd epoll, UniqueFd wake);
    int wait_timeout_ms(Millis bound) const;
    void run_due_timers();
    void run_posted();

    UniqueFd m_epoll;
    UniqueFd m_wake;
    // Watches by token; the token, not the descriptor, travels in epoll's data,
    // so a descriptor number reused within one round never meets a stale event.
    std::unordered_map<uint64_t, std::shared_ptr<Watch>> m_watches;
    std::unordered_map<int, uint64_t> m_token_of_fd;
    uint64_t m_next_token { 1 };

    std::multimap<SteadyTime, TimerId> m_timer_order;
    std::unordered_map<TimerId, std::pair<SteadyTime, std::function<void()>>> m_timers;
    TimerId m_next_timer { 1 };

    // Guards the posted functions and the quit flag, the only state other
    // threads touch.
    std::mutex m_post_mutex;
    std::vector<std::function<void()>> m_posted;
    bool m_quit { false };
};

} // namespace kov::platform
