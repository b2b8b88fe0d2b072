// The Start-menu entries the start and stop programs swap, and the names
// both programs use for the engine's start values.
#pragma once

#include "foundation/settings_store.h"
#include "platform/shell_links.h"

#include <string_view>

namespace kov::tools {

inline constexpr char kLinkFolder[] = "KOVRA Alarm";
inline constexpr char kStartEngineLink[] = "KOVRA Alarm\\Start Engine.lnk";
inline constexpr char kStopEngineLink[] = "KOVRA Alarm\\Stop Engine.lnk";
inline constexpr char kDialogLink[] = "KOVRA Alarm\\KOVRA Dialog.lnk";
inline constexpr char kRepairLink[] = "KOVRA Alarm\\Repair Remove Uninstall all.lnk";
inline constexpr char kAdminStartupLink[] = "KOVRA Admin.lnk";

// Where the 9x family starts the engine at boot, and the engine's value there.
inline constexpr char kRunServicesKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\RunServices";
inline constexpr char kEngineRunServicesValue[] = "KOVRA Alarm";

// The tray's end event and the engine's console request.
inline constexpr char kTrayEndEvent[] = "KOVRATrayEndEvent";
inline constexpr char kStartAdminEvent[] = "KOVRAStartAdminEvent";

// Writes a link; one that cannot be made is skipped and logged.
void write_link(SettingsStore&, platform::SpecialFolder, std::string_view path, const platform::ShellLink&);
// Deletes a link; a failure is logged.
void remove_link(SettingsStore&, std::string_view path);

} // namespace kov::tools
