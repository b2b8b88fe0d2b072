// Waits, as the alarm engine does, for the state-change event, then prints
// the alarm state it reads: "ready", then "state N". Exit status 0 when woken
// within 30 s, 1 otherwise.
#include "foundation/settings_store.h"
#include "platform/named_event.h"

#include <cstdio>

int main()
{
    kov::SettingsStore store;
    auto event = kov::platform::NamedEvent::open(kov::state_change_event_name(), kov::platform::OpenMode::OpenOrCreate);
    if (!event)
        return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    if (!event->wait(kov::platform::Millis(30000)).value_or(false))
        return 1;
    std::printf("state %d\n", int(store.GetAlarmState()));
    return 0;
}
