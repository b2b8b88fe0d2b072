// The alarm commands of the state pages: a link's whole query "state=on",
// "state=off" or "state=alarm" arms the system, disarms it or raises an
// alarm, for a web user with the right to switch the alarm and only from the
// states where the command makes sense. A refused command is silent: the page
// shows the state as it is. The engine reacts to the state-change event as it
// does to the console's buttons. One object per state request, on the web
// server's thread.
#pragma once

#include "foundation/global_state.h"
#include "foundation/settings_store.h"

#include <cstdint>
#include <string_view>

namespace kov::web {

class CRequest;

inline constexpr char kWebAlarmText[] = "Alarm set by internet user";

class WebStateCommand {
public:
    WebStateCommand();
    virtual ~WebStateCommand();
    WebStateCommand(const WebStateCommand&) = delete;
    WebStateCommand& operator=(const WebStateCommand&) = delete;

    // Carries out the command `query` (the request's query without "?")
    // when `switchRight` is set and `stateBefore`, the state the page read,
    // allows it. The state changes only through the global state's setter,
    // which saves and signals only a change.
    void Execute(int32_t switchRight, std::string_view query, AlarmState stateBefore);

private:
    SettingsStore m_store;
};

// Whether the request may carry out a state command: a GET that no other
// site's page made. A "Sec-Fetch-Site" must say "same-origin" or "none";
// without it, an "Origin" (or else a "Referer") must name the "host"
// header's host and port (80 when left out) over http. A request with none
// of the three (phones, gateways, command-line clients) may. The state pages
// hand the command a switch right of 0 for a request that may not.
bool may_carry_out_state_command(const CRequest&);

} // namespace kov::web
