/*
 * Builds the machine names of the engine's events and joins the nine command events into one set
 * to wait on. Opening, waiting and the cast of the woken index back to EngineEvent all use the
 * same order, so the enum and the name table must stay in step. wait calls no reset; that is left
 * to its caller.
 */
#include "engine/engine_events.h"

#include "foundation/object_names.h"

#include <vector>

namespace kov {

// The names do not mirror the states: Off gives the On event, On gives Good and Idle gives Off. A
// value outside the enum gives nullptr.
const char* tray_event_name(AlarmState state)
{
    switch (state) {
    case AlarmState::Off:
        return "KOVRAToTrayEventOn";
    case AlarmState::Check:
        return "KOVRAToTrayEventCheck";
    case AlarmState::False:
        return "KOVRAToTrayEventFalse";
    case AlarmState::On:
        return "KOVRAToTrayEventGood";
    case AlarmState::Alarm:
        return "KOVRAToTrayEventAlarm";
    case AlarmState::Idle:
        return "KOVRAToTrayEventOff";
    }
    return nullptr;
}

std::string event_name(std::string_view base)
{
    return kernel_object_name(base, KernelObjectKind::Event);
}

void signal_if_waited(std::string_view base)
{
    (void)platform::signal_event_if_exists(event_name(base));
}

platform::Status create_and_signal(std::string_view base)
{
    auto event = platform::NamedEvent::open(event_name(base), platform::OpenMode::OpenOrCreate);
    if (!event.ok())
        return event.error();
    return event->set();
}

platform::Result<EngineEvents> EngineEvents::create()
{
    EngineEvents events;
    for (size_t i = 0; i < kEngineEventCount; ++i) {
        auto event = platform::NamedEvent::open(event_name(kEngineEventNames[i]), platform::OpenMode::OpenOrCreate);
        if (!event.ok())
            return event.error();
        events.m_events[i] = std::move(*event);
    }
    return events;
}

platform::Result<std::optional<EngineEvent>> EngineEvents::wait(platform::WaitTimeout timeout)
{
    std::vector<platform::EventRef> refs(m_events.begin(), m_events.end());
    auto woken = platform::wait_any(refs, timeout);
    if (!woken.ok())
        return woken.error();
    // A time-out is a success with an empty optional, apart from a failed wait. Otherwise the
    // index is the event: 1 becomes StateChange.
    if (!*woken)
        return std::optional<EngineEvent> {};
    return std::optional<EngineEvent> { static_cast<EngineEvent>(**woken) };
}

void EngineEvents::set(EngineEvent event)
{
    (void)m_events[static_cast<size_t>(event)].set();
}

void EngineEvents::reset(EngineEvent event)
{
    (void)m_events[static_cast<size_t>(event)].reset();
}

} // namespace kov
