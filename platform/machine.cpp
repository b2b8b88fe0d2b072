/*
 * Builds the folder layout below an optional root and keeps one current copy of it for the
 * process. The first machine() call reads the environment, a reload swaps in a new copy, and both
 * do so under one lock.
 */
#include "platform/machine.h"


#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace kov::platform {

namespace {
std::mutex g_machine_lock;
MachinePaths* g_machine = nullptr;
// Machines replaced by a reload stay alive: references handed out earlier remain valid.
std::vector<std::unique_ptr<MachinePaths>> g_machines;

// The caller holds g_machine_lock. The list owns pointers, so its growth moves no object that a
// caller still refers to.
MachinePaths* keep(MachinePaths paths)
{
    g_machines.push_back(std::make_unique<MachinePaths>(std::move(paths)));
    return g_machines.back().get();
}

MachinePaths read_from_environment()
{
    const char* root = std::getenv(kMachineRootVariable);
    return machine_paths_for(root ? root : "");
}
}

MachinePaths machine_paths_for(const std::string& root_text)
{
    MachinePaths paths;
    if (!root_text.empty()) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(root_text, ec);
        paths.root = ec ? root_text : absolute.lexically_normal().string();
        // Normalising keeps a trailing slash, so "/tmp/a/../d/" ends here as "/tmp/d". The size
        // check keeps "/" from becoming empty, which would mean production.
        while (paths.root.size() > 1 && paths.root.back() == '/')
            paths.root.pop_back();
    }
    auto base = paths.root;
    paths.state_dir = base + "/var/lib/kovra";
    paths.runtime_dir = base + "/run/kovra";
    paths.install_root = base + "/opt/kovra";
    paths.bin_dir = paths.install_root + "/BIN";
    return paths;
}

const MachinePaths& machine()
{
    std::lock_guard guard(g_machine_lock);
    if (!g_machine)
        g_machine = keep(read_from_environment());
    return *g_machine;
}

void reload_machine_for_testing()
{
    std::lock_guard guard(g_machine_lock);
    g_machine = keep(read_from_environment());
}

} // namespace kov::platform
