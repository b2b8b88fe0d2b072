#include "ui/event_thread.h"

#include "platform/component.h"

#include <QMetaObject>

#include <mutex>

namespace kov::ui {

// What the thread and its owner share; it outlives an owner that gave up
// waiting for the thread.
struct EventThread::Shared {
    std::vector<EventWatch> watches;
    std::mutex context_mutex; // a stopped thread posts nothing more
    QObject* context { nullptr };
    platform::Event stop;
    platform::Event ended;
};

EventThread::EventThread(QObject& context, std::vector<EventWatch> watches)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->watches = std::move(watches);
    m_shared->context = &context;
    m_thread = std::thread([shared = m_shared] { run(shared); });
}

EventThread::~EventThread()
{
    stop();
}

bool EventThread::stop(platform::Millis bound)
{
    if (!m_thread.joinable())
        return true;
    m_shared->stop.set();
    {
        std::lock_guard lock(m_shared->context_mutex);
        m_shared->context = nullptr;
    }
    if (!m_shared->ended.wait(bound)) {
        platform::component_log("an event thread did not end within its bound; it is left to end on its own");
        m_thread.detach();
        return false;
    }
    m_thread.join();
    return true;
}

void EventThread::run(const std::shared_ptr<Shared>& shared)
{
    std::vector<platform::EventRef> events { platform::EventRef(shared->stop) };
    for (auto& watch : shared->watches)
        events.emplace_back(watch.event);
    for (;;) {
        auto woken = platform::wait_any(events, platform::kWaitForever);
        if (!woken.ok()) {
            platform::component_log("an event thread cannot wait: " + woken.error().message);
            break;
        }
        if (!*woken || **woken == 0)
            break;
        auto& watch = shared->watches[**woken - 1];
        if (watch.reset == ResetEvent::Yes)
            (void)watch.event.reset(); // a failed reset shows as a second wake, nothing worse
        // Posting only queues the call: the GUI thread is never waited for.
        std::lock_guard lock(shared->context_mutex);
        if (!shared->context)
            break;
        QMetaObject::invokeMethod(shared->context, watch.action, Qt::QueuedConnection);
    }
    shared->ended.set();
}

} // namespace kov::ui
