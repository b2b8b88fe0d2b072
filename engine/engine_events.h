// The engine's nine command events, in the order the engine thread waits on
// them (the lowest signalled one is handled first), and the events the engine
// only sets for the console, the tray and the detectors. Names follow the
// machine's family (object_names.h). Used by the engine thread only.
#pragma once

#include "foundation/global_state.h"
#include "platform/named_event.h"
#include "platform/result.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kov {

enum class EngineEvent : size_t {
    StartAdmin,       // open the console
    StateChange,      // a state or flag change, a new message
    SetEmergency,     // the tray's emergency icon
    AskTrayUpdate,    // the tray asks for the state
    StartHelp,        // the tray's Help command
    StartEditConnect, // the connection wizard
    StartEditFtp,     // nothing to do
    StopHttpServer,   // the web server asks to be stopped
    WatchDog,         // the watchdog's heartbeat
};

inline constexpr size_t kEngineEventCount = 9;

inline constexpr std::array<const char*, kEngineEventCount> kEngineEventNames = {
    "KOVRAStartAdminEvent",
    "KOVRAStateChangeEvent",
    "KOVRASetEmergencyEvent",
    "KOVRAAskTrayUpdateEvent",
    "KOVRAStartHelpEvent",
    "KOVRAStartEditConnect",
    "KOVRAStartEditFTP",
    "KOVRAStopHTTPServer",
    "KOVRAWatchDogEvent",
};

// Events the engine only sets; their waiters create them.
inline constexpr char kToAdminEvent[] = "KOVRAToAdminEvent";
inline constexpr char kIsPreviewEvent[] = "KOVRAIsPreviewEvent";
inline constexpr char kIsNoPreviewEvent[] = "KOVRAIsNoPreviewEvent";
inline constexpr char kTrayHideEvent[] = "KOVRATrayHideEvent";
inline constexpr char kEditConnectDoneEvent[] = "KOVRAEditConnectDone";
// Created and set by the engine itself when it takes the detectors away.
inline constexpr char kStopDetectorsEvent[] = "StopDetetorsEvent";

// The tray's event for a state; the tray turns it back into the state.
const char* tray_event_name(AlarmState);

// The machine's name of an event of the system.
std::string event_name(std::string_view base);

// Sets the event when its waiter holds it; nothing otherwise.
void signal_if_waited(std::string_view base);

// Creates the event when nobody holds it, sets it and closes it.
platform::Status create_and_signal(std::string_view base);

class EngineEvents {
public:
    // Opens or creates all nine; fails when any of them cannot be had.
    static platform::Result<EngineEvents> create();

    // The lowest signalled event, or nullopt when the time-out passed.
    platform::Result<std::optional<EngineEvent>> wait(platform::WaitTimeout);
    void set(EngineEvent);
    void reset(EngineEvent);

private:
    std::array<platform::NamedEvent, kEngineEventCount> m_events;
};

} // namespace kov
