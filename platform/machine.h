// Where this machine's state lives. All state that Windows keeps machine-wide
// lives under one machine root, chosen by KOVRA_MACHINE_ROOT: unset means the
// production machine (/var/lib/kovra, /run/kovra, /opt/kovra); set to D, the
// same layout below D. The variable only chooses the place; it grants nothing.
#pragma once

#include <string>

namespace kov::platform {

struct MachinePaths {
    std::string root;         // "" for production, else the absolute D
    std::string state_dir;    // D/var/lib/kovra: registry, profile, users' hives
    std::string runtime_dir;  // D/run/kovra: named objects, windows, sessions
    std::string install_root; // D/opt/kovra
    std::string bin_dir;      // D/opt/kovra/BIN: programs and modules

    bool is_production() const { return root.empty(); }
};

inline constexpr const char* kMachineRootVariable = "KOVRA_MACHINE_ROOT";

// The paths of this process's machine, read from the environment once.
const MachinePaths& machine();

// The layout for a given root ("" for production). Relative roots are made
// absolute against the current folder.
MachinePaths machine_paths_for(const std::string& root);

// Tests that switch machines inside one process re-read the environment.
void reload_machine_for_testing();

} // namespace kov::platform
