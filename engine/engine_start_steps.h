// The engine's housekeeping at every start: a downloaded updater left behind
// is deleted; the steps it shares with the start program are in
// foundation/start_steps.h.
#pragma once

#include "foundation/settings_store.h"
#include "foundation/start_steps.h"
#include "platform/clock.h"

namespace kov {

// How long a locked updater may keep the engine from starting.
inline constexpr platform::Millis kUpdaterDeleteLimit { 10000 };

// Deletes root/Update/Update (retried while it is locked, at most the limit)
// and then the folder; a give-up is logged.
void delete_stale_updater(SettingsStore&, platform::Millis limit = kUpdaterDeleteLimit);

} // namespace kov
