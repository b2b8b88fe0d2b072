// Named events as an event loop sees them: the bridge holds the events it is
// asked to watch (opening or creating each by name), and when one is set it
// runs that event's handler on the loop's thread. A waiter thread only waits
// (wait_any over the watched events and a control event), wakes the loop
// through an eventfd and waits until the loop has run the handlers; all work
// stays on the loop's thread. A handler resets its event (the events are
// manual-reset), or it runs again on the next round.
//
// Create, watch, unwatch and destroy on the loop's thread (or before the
// loop runs and after it has stopped).
#pragma once

#include "platform/event_loop.h"
#include "platform/named_event.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kov::platform {

class EventBridge {
public:
    using Handler = std::function<void()>;

    static Result<std::unique_ptr<EventBridge>> create(EventLoop& loop);
    ~EventBridge();
    EventBridge(const EventBridge&) = delete;
    EventBridge& operator=(const EventBridge&) = delete;

    // Opens (or creates) the event `name` and holds it until unwatch; `handler`
    // runs on the loop whenever it is set. Watching a name again replaces its
    // handler. At most 63 events.
    Status watch(const std::string& name, Handler handler);
    void unwatch(const std::string& name);
    bool watches(const std::string& name) const;
    // The event the bridge holds for `name` (nullptr when it watches none).
    NamedEvent* event(const std::string& name);

private:
    struct Watched {
        std::shared_ptr<NamedEvent> event;
        Handler handler;
    };

    EventBridge(EventLoop& loop, UniqueFd wake);
    void wait_for_events();
    void on_wake();
    void changed();

    EventLoop& m_loop;
    UniqueFd m_wake;
    std::map<std::string, Watched> m_watched; // the loop's thread

    // Shared with the waiter thread.
    std::mutex m_mutex;
    std::condition_variable m_acknowledged;
    std::vector<std::shared_ptr<NamedEvent>> m_waited; // what the waiter waits on next
    uint64_t m_wakes_sent { 0 };
    uint64_t m_wakes_handled { 0 };
    bool m_stopping { false };
    Event m_control;
    std::thread m_waiter;
};

} // namespace kov::platform
