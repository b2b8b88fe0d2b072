// Manual-reset events, named (shared between processes) or unnamed (for the
// threads of one process), and waiting on several at once.
//
// An event stays set until someone resets it. wait_any returns the lowest
// index, in list order, of an event that is set or was set at any moment
// since the wait began: a set releases every waiter blocked at that moment,
// even when one of them resets the event at once. All operations are
// thread-safe; waits block only for their time-out, which goes through the
// clock seam.
#pragma once

#include "platform/clock.h"
#include "platform/named_object.h"

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace kov::platform {

// The state every event keeps (in the object file for named events).
struct EventState {
    uint32_t signalled;
    uint32_t reserved;
    uint64_t set_count; // moves on at every set, so a waiter notices a set it did not see
};

class NamedEvent {
public:
    NamedEvent() = default;

    // Opens the event `name`; OpenOrCreate makes a new one not set. NotFound
    // when open-only finds no running process holding it.
    static Result<NamedEvent> open(std::string_view name, OpenMode, Grant = Grant::InteractiveUsers);

    Status set();
    Status reset();
    // Waits until the event is set; false when the time-out passed.
    Result<bool> wait(WaitTimeout);
    // Whether it is set right now (for polling and checks).
    bool is_set() const;

    bool is_open() const { return m_object.usable(); }
    bool created() const { return m_object.created(); }
    const std::string& name() const { return m_object.name(); }
    void close() { m_object.close(); }

    uint32_t sleeping_waiters_for_testing() const { return m_object.sleeping_waiters_for_testing(); }

private:
    friend class EventRef;
    EventState* state() const { return static_cast<EventState*>(m_object.state()); }
    ObjectHandle m_object;
};

// Sets or resets a named event through any handle on it (the object
// broker's, on a user's behalf): waiters wake as at NamedEvent::set().
void set_event_object(const ObjectHandle&);
void reset_event_object(const ObjectHandle&);

// Opens the event, sets it and closes it; does nothing when no one holds it
// (its waiter is not running). Never creates it.
Status signal_event_if_exists(std::string_view name);

// An event for the threads of one process. Not copyable; moving keeps it.
class Event {
public:
    Event();
    void set();
    void reset();
    bool is_set() const;
    bool wait(WaitTimeout);

private:
    friend class EventRef;
    std::unique_ptr<EventState> m_state;
};

// Either kind of event, as wait_any takes it.
class EventRef {
public:
    EventRef(const NamedEvent&);
    EventRef(const Event&);

private:
    friend Result<std::optional<size_t>> wait_any(std::span<const EventRef>, WaitTimeout);
    EventState* m_state { nullptr };
    WakeWord* m_word { nullptr };
    Sharing m_sharing { Sharing::Process };
};

// Waits until one of the events is set. Returns the lowest index of an
// event that is set or was set during the wait, or nullopt when the time-out
// passed first. Fails for an empty list, more than 64 events (as on Windows)
// or a closed handle.
Result<std::optional<size_t>> wait_any(std::span<const EventRef>, WaitTimeout);
inline Result<std::optional<size_t>> wait_any(std::initializer_list<EventRef> events, WaitTimeout timeout)
{
    return wait_any(std::span<const EventRef>(events.begin(), events.size()), timeout);
}

} // namespace kov::platform
