// A thread that waits for named events and hands each one's action to the GUI
// thread as a queued call. It never waits for the GUI thread, so stopping it
// is bounded even while that thread sits in a modal dialog or is busy. Its
// stop event has no name: no other process can see, set or hold it.
#pragma once

#include "platform/clock.h"
#include "platform/named_event.h"

#include <QObject>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace kov::ui {

enum class ResetEvent {
    No,
    Yes, // the thread resets the event before it hands the action on
};

struct EventWatch {
    platform::NamedEvent event;
    std::function<void()> action; // runs on the GUI thread
    ResetEvent reset { ResetEvent::Yes };
};

class EventThread {
public:
    // Starts waiting, in list order: the lowest index of the events set wins.
    // Actions run in `context`'s thread; `context` outlives the thread's stop
    // (calls still queued when it goes are dropped by Qt).
    EventThread(QObject& context, std::vector<EventWatch> watches);
    ~EventThread(); // stops, bounded

    EventThread(const EventThread&) = delete;
    EventThread& operator=(const EventThread&) = delete;

    // Sets the stop event and waits at most `bound` for the thread to end.
    // True when it ended (and was joined); a thread that does not is left to
    // end on its own, which it does at its next wake.
    bool stop(platform::Millis bound = platform::Millis(5000));
    bool running() const { return m_thread.joinable(); }

    static constexpr platform::Millis kDefaultStopBound { 5000 };

private:
    struct Shared;
    static void run(const std::shared_ptr<Shared>&);
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

} // namespace kov::ui
