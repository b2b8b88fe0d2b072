// The housekeeping that both the engine and the start program do at every
// start: the removal program is copied to where it outlives the installation
// folder, and the tray's log-on start value is written.
#pragma once

#include "foundation/settings_store.h"

#include <string>

namespace kov {

inline constexpr char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char kTrayRunValueName[] = "KOVRA Tray";
// The folder of the machine's state that keeps the removal program's copy.
inline constexpr char kRemovalCopyFolder[] = "Windows";

// Copies bin/kovrem to the machine state's removal folder, replacing an older
// copy; a missing program is logged, and a failed copy leaves the old one.
void copy_removal_program(SettingsStore&);

// Where the removal program's copy lives.
std::string removal_copy_path();

// The value "KOVRA Tray" of the machine's Run key: the tray program.
void write_tray_run_value(SettingsStore&);

} // namespace kov
