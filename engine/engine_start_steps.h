// The engine's housekeeping at every start: a downloaded updater left behind
// is deleted, the removal program is copied to where it outlives the
// installation folder, and the tray's log-on start value is written.
#pragma once

#include "foundation/settings_store.h"
#include "platform/clock.h"

#include <string>

namespace kov {

inline constexpr char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char kTrayRunValueName[] = "KOVRA Tray";
// The folder of the machine's state that keeps the removal program's copy.
inline constexpr char kRemovalCopyFolder[] = "Windows";

// How long a locked updater may keep the engine from starting.
inline constexpr platform::Millis kUpdaterDeleteLimit { 10000 };

// Deletes root/Update/Update (retried while it is locked, at most the limit)
// and then the folder; a give-up is logged.
void delete_stale_updater(SettingsStore&, platform::Millis limit = kUpdaterDeleteLimit);

// Copies bin/kovrem to the machine state's removal folder, replacing an older
// copy; a missing program is logged.
void copy_removal_program(SettingsStore&);

// Where the removal program's copy lives.
std::string removal_copy_path();

// The value "KOVRA Tray" of the machine's Run key: the tray program.
void write_tray_run_value(SettingsStore&);

} // namespace kov
