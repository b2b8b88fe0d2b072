/*
 * Carries named events, which a thread has to block on, over to handlers on an event loop. The
 * waiter thread blocks on its own copy of the event list, writes to an eventfd when one fires, and
 * sleeps until on_wake has run the handlers and acknowledged. The map of watched events stays on
 * the loop's thread; changed() hands the waiter a new list under the mutex, and the control event
 * breaks its wait.
 */
#include "platform/event_bridge.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace kov::platform {

namespace {

// wait_any takes 64 events; one is the control event.
constexpr size_t kMostEvents = 63;

} // namespace

Result<std::unique_ptr<EventBridge>> EventBridge::create(EventLoop& loop)
{
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0)
        return Error::from_errno("eventfd");
    std::unique_ptr<EventBridge> bridge(new EventBridge(loop, std::move(wake)));
    KOV_TRY(loop.watch(bridge->m_wake.get(), kReadable, [raw = bridge.get()](uint32_t) { raw->on_wake(); }));
    bridge->m_waiter = std::thread([raw = bridge.get()] { raw->wait_for_events(); });
    return bridge;
}

EventBridge::EventBridge(EventLoop& loop, UniqueFd wake)
    : m_loop(loop)
    , m_wake(std::move(wake))
{
}

EventBridge::~EventBridge()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex so that the waiter cannot test the flag and then fall asleep past
        // the notification; the control event covers a waiter blocked in wait_any.
        m_stopping = true;
    }
    m_control.set();
    m_acknowledged.notify_all();
    // Not joinable when create() failed before it started the thread.
    if (m_waiter.joinable())
        m_waiter.join();
    m_loop.unwatch(m_wake.get());
}

Status EventBridge::watch(const std::string& name, Handler handler)
{
    if (auto found = m_watched.find(name); found != m_watched.end()) {
        found->second.handler = std::move(handler);
        return {};
    }
    if (m_watched.size() >= kMostEvents)
        return make_error(ErrorCode::InvalidArgument, "cannot watch more than 63 events: " + name);
    auto opened = KOV_TRY(NamedEvent::open(name, OpenMode::OpenOrCreate));
    m_watched.emplace(name, Watched { std::make_shared<NamedEvent>(std::move(opened)), std::move(handler) });
    changed();
    return {};
}

void EventBridge::unwatch(const std::string& name)
{
    if (m_watched.erase(name))
        changed();
}

bool EventBridge::watches(const std::string& name) const
{
    return m_watched.contains(name);
}

NamedEvent* EventBridge::event(const std::string& name)
{
    auto found = m_watched.find(name);
    return found == m_watched.end() ? nullptr : found->second.event.get();
}

// The waiter takes the new list at its next round; until then it may still
// wait on an event no longer watched, which its own reference keeps open.
void EventBridge::changed()
{
    std::vector<std::shared_ptr<NamedEvent>> events;
    for (const auto& [name, watched] : m_watched)
        events.push_back(watched.event);
    {
        std::lock_guard lock(m_mutex);
        m_waited = std::move(events);
    }
    // Set after the list is stored: the waiter resets this event while it takes the list, so
    // setting it first could leave the change unnoticed until another event fires.
    m_control.set();
}

void EventBridge::wait_for_events()
{
    for (;;) {
        std::vector<std::shared_ptr<NamedEvent>> events;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            events = m_waited;
            m_control.reset(); // the list is taken; a later change sets it again
        }
        // The control event comes first, so index 0 from wait_any is the control event and index 1
        // the first watched one.
        std::vector<EventRef> refs { EventRef(m_control) };
        for (const auto& event : events)
            refs.emplace_back(*event);
        auto fired = wait_any(refs, kWaitForever);
        if (!fired.ok() || !*fired || **fired == 0)
            continue; // the control event: a new list, or the end
        std::unique_lock lock(m_mutex);
        if (m_stopping)
            return;
        uint64_t wake = ++m_wakes_sent;
        uint64_t one = 1;
        (void)!::write(m_wake.get(), &one, sizeof one);
        // A manual-reset event stays set, so without this wait the thread would spin and flood the
        // loop with wakes until the handler ran. Wake 3, for example, is over once m_wakes_handled
        // reaches 3.
        m_acknowledged.wait(lock, [&] { return m_stopping || m_wakes_handled >= wake; });
    }
}

void EventBridge::on_wake()
{
    uint64_t count = 0;
    (void)!::read(m_wake.get(), &count, sizeof count);
    // The handlers may watch and unwatch: run them from a copy.
    std::vector<std::pair<std::shared_ptr<NamedEvent>, Handler>> set;
    for (const auto& [name, watched] : m_watched) {
        // Tests each watched event instead of being told which one fired, so several set at once
        // are served by one wake.
        if (watched.event->is_set())
            set.emplace_back(watched.event, watched.handler);
    }
    for (auto& [event, handler] : set) {
        if (handler)
            handler();
    }
    {
        std::lock_guard lock(m_mutex);
        m_wakes_handled = m_wakes_sent;
    }
    m_acknowledged.notify_all();
}

} // namespace kov::platform
