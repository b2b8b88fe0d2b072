/*
 * Keeps each event as a flag plus a count of sets, and lets waiters sleep on a wake word that
 * several events share. A set stores the flag, moves the count and then wakes the word; a waiter
 * notes the word's generation, looks at its events, sleeps and looks again. Named events use the
 * word of their namespace and unnamed ones the word of the process, so a wake may concern some
 * other event. Sets and resets through a brokered handle go to the broker, while waits read the
 * mapped state directly.
 */
#include "platform/named_event.h"

#include "platform/object_broker.h"

#include <atomic>
#include <vector>

namespace kov::platform {

namespace {

// The state is a plain struct because it may lie in a file mapped by several processes; access
// goes through these references to stay atomic.
std::atomic_ref<uint32_t> signalled_of(EventState& state) { return std::atomic_ref<uint32_t>(state.signalled); }
std::atomic_ref<uint64_t> set_count_of(EventState& state) { return std::atomic_ref<uint64_t>(state.set_count); }

constexpr size_t kMaxWaitEvents = 64;

// The word all unnamed events of this process wake their waiters through.
WakeWord g_process_word {};

void set_event(EventState& state, WakeWord& word, Sharing sharing)
{
    // The flag before the count: a waiter that sees the new count and then
    // finds the flag clear knows the event was reset after this set.
    signalled_of(state).store(1);
    set_count_of(state).fetch_add(1);
    wake_all(word, sharing);
}

} // namespace

Result<NamedEvent> NamedEvent::open(std::string_view name, OpenMode mode, Grant grant)
{
    NamedEvent event;
    event.m_object = KOV_TRY(ObjectHandle::open({ name, ObjectKind::Event, mode, grant, 0, nullptr }));
    return event;
}

Status NamedEvent::set()
{
    KOV_TRY(m_object.check_usable());
    // A brokered handle maps the state read-only, so a store from here would fault; the broker
    // writes it instead.
    if (m_object.brokered())
        return broker_set(name(), true);
    set_event(*state(), m_object.wake_word(), Sharing::Machine);
    return {};
}

Status NamedEvent::reset()
{
    KOV_TRY(m_object.check_usable());
    if (m_object.brokered())
        return broker_set(name(), false);
    signalled_of(*state()).store(0);
    return {};
}

bool NamedEvent::is_set() const
{
    // The usable() test comes first because state() reads through the entry, which is null once
    // the handle is closed.
    return m_object.usable() && signalled_of(*state()).load() != 0;
}

Result<bool> NamedEvent::wait(WaitTimeout timeout)
{
    auto index = KOV_TRY(wait_any({ *this }, timeout));
    return index.has_value();
}

void set_event_object(const ObjectHandle& handle)
{
    // The caller passes an open event handle whose state is mapped writable; neither is tested
    // here.
    set_event(*static_cast<EventState*>(handle.state()), handle.wake_word(), Sharing::Machine);
}

void reset_event_object(const ObjectHandle& handle)
{
    signalled_of(*static_cast<EventState*>(handle.state())).store(0);
}

Status signal_event_if_exists(std::string_view name)
{
    auto event = NamedEvent::open(name, OpenMode::OpenExisting);
    // Only a missing event counts as success; other failures, such as denied access, reach the
    // caller.
    if (!event)
        return event.error().code == ErrorCode::NotFound ? Status {} : Status(event.error());
    return event->set();
}

Event::Event()
    : m_state(std::make_unique<EventState>())
{
}

void Event::set() { set_event(*m_state, g_process_word, Sharing::Process); }
void Event::reset() { signalled_of(*m_state).store(0); }
bool Event::is_set() const { return signalled_of(*m_state).load() != 0; }

bool Event::wait(WaitTimeout timeout)
{
    auto index = wait_any({ *this }, timeout);
    // A wait that fails also gives false, so the caller cannot tell it from a time-out.
    return index && index->has_value();
}

EventRef::EventRef(const NamedEvent& event)
{
    // An unusable handle leaves the state null, which wait_any reports as a closed event. The
    // reference holds raw pointers, so the event must stay open until the wait returns.
    if (event.m_object.usable()) {
        m_state = event.state();
        m_word = &event.m_object.wake_word();
        // A user waits on root's word through a read-only view.
        m_sharing = event.m_object.brokered() ? Sharing::MachineReadOnly : Sharing::Machine;
    }
}

EventRef::EventRef(const Event& event)
    : m_state(event.m_state.get())
    , m_word(&g_process_word)
    , m_sharing(Sharing::Process)
{
}

Result<std::optional<size_t>> wait_any(std::span<const EventRef> events, WaitTimeout timeout)
{
    if (events.empty() || events.size() > kMaxWaitEvents)
        return make_error(ErrorCode::InvalidArgument, "wait on " + std::to_string(events.size()) + " events");
    std::vector<WakeWatch> watches;
    for (const auto& event : events) {
        if (!event.m_state)
            return make_error(ErrorCode::InvalidArgument, "wait on a closed event");
        // Each word is watched once however many events share it: three unnamed events give a
        // single watch.
        bool known = false;
        for (const auto& watch : watches)
            known = known || watch.word == event.m_word;
        if (!known)
            watches.push_back({ event.m_word, event.m_sharing, 0 });
    }

    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Fixed once before the loop, so wakes meant for other events do not lengthen the wait.
    if (timeout)
        deadline = std::chrono::steady_clock::now()
            + std::chrono::duration_cast<std::chrono::steady_clock::duration>(current_clock().real_timeout(*timeout));

    // The counts at the start tell which events were set during the wait.
    note_generations(watches);
    std::vector<uint64_t> counts_at_start;
    counts_at_start.reserve(events.size());
    for (const auto& event : events)
        counts_at_start.push_back(set_count_of(*event.m_state).load());

    auto first_signalled = [&]() -> std::optional<size_t> {
        for (size_t i = 0; i < events.size(); ++i) {
            auto& state = *events[i].m_state;
            // The count catches a set that was already undone. With a count of 4 at the start, a
            // set followed by a reset leaves the flag 0 and the count 5, and the event is still
            // reported.
            if (signalled_of(state).load() != 0 || set_count_of(state).load() != counts_at_start[i])
                return i;
        }
        return std::nullopt;
    };

    for (;;) {
        if (auto index = first_signalled())
            return index;
        // Tested after the look, so a zero time-out still reports an event that is already set.
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            return std::optional<size_t> {};
        bool in_time = sleep_until_change(watches, deadline);
        // Take the generations before looking again, so that a set after the
        // look moves a word past what the next sleep expects.
        note_generations(watches);
        if (!in_time) {
            // One last look, so that a set arriving just as the sleep ran out is not lost.
            if (auto index = first_signalled())
                return index;
            return std::optional<size_t> {};
        }
    }
}

} // namespace kov::platform
