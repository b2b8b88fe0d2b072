// The tray's window as other programs meet it: its title in the window
// directory and the commands it takes.
#pragma once

#include <cstdint>

namespace kov {

inline constexpr char kTrayWindowTitle[] = "KOVRA_Tray";
// Opens the console for the tray's user, as the tray's own console command does.
inline constexpr uint32_t kTrayConsoleCommand = 31;

} // namespace kov
