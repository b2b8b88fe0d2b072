/*
 * Finds the dialog library beside a module, loads it once and runs one of its exported functions
 * on the UI thread. show_module_dialog() goes through these steps in order and logs the first that
 * fails; the process-wide host pointer is checked first, so a process without a UI loads nothing.
 */
#include "platform/ui_companion.h"

#include "platform/component.h"

#include <atomic>
#include <dlfcn.h>
#include <map>
#include <mutex>

namespace kov::platform {

namespace {

std::atomic<UiHost*> g_ui_host { nullptr };

std::mutex g_companions_mutex;
// Loaded companions by path; never unloaded, so the handles stay valid.
std::map<std::string, void*, std::less<>>* g_companions = nullptr;

Result<void*> load_companion(const std::string& path)
{
    // Held across dlopen, so two threads asking for the same path cannot both load and record it.
    std::lock_guard lock(g_companions_mutex);
    if (!g_companions)
        g_companions = new std::map<std::string, void*, std::less<>>;
    if (auto found = g_companions->find(path); found != g_companions->end())
        return found->second;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    // A failure is not recorded, so a later request tries the load again.
    if (!handle) {
        const char* detail = ::dlerror();
        return make_error(ErrorCode::NotFound, "the dialog library " + path + " does not load: "
                + (detail ? detail : "unknown error"));
    }
    g_companions->emplace(path, handle);
    return handle;
}

} // namespace

ApartmentUiHost::ApartmentUiHost(std::shared_ptr<Apartment> ui_apartment)
    : m_apartment(std::move(ui_apartment))
{
}

// The call returns after the task has run, which lets the task capture the caller's locals by
// reference.
bool ApartmentUiHost::run_on_ui_thread(const std::function<void()>& task)
{
    return succeeded(m_apartment->call([&] {
        task();
        return S_OK;
    }));
}

void set_ui_host(UiHost* host)
{
    g_ui_host.store(host);
}

bool ui_available()
{
    return g_ui_host.load() != nullptr;
}

Result<std::string> ui_companion_path(std::string_view module_name, const void* address_in_module)
{
    Dl_info info {};
    // Without an absolute path the folder would depend on the current directory, so such a module
    // is refused.
    if (!::dladdr(address_in_module, &info) || !info.dli_fname || info.dli_fname[0] != '/')
        return make_error(ErrorCode::NotFound, "the folder of module " + std::string(module_name) + " is unknown");
    std::string module_path = info.dli_fname;
    // The cut keeps the slash: module "cam" in "/opt/m/cam.so" gives "/opt/m/cam_ui.so".
    return module_path.substr(0, module_path.rfind('/') + 1) + std::string(module_name) + "_ui.so";
}

DialogOutcome show_module_dialog(std::string_view module_name, std::string_view dialog, void* argument,
    const void* address_in_module)
{
    const std::string module(module_name);
    // Read once, so the check and the later call use the same host; it must stay alive until the
    // dialog has returned.
    UiHost* host = g_ui_host.load();
    if (!host) {
        component_log(module + ": no dialog can be shown in this process");
        return DialogOutcome::NoUserInterface;
    }
    auto path = ui_companion_path(module_name, address_in_module);
    if (!path) {
        component_log(module + ": " + path.error().message);
        return DialogOutcome::Unavailable;
    }
    auto handle = load_companion(*path);
    if (!handle) {
        component_log(module + ": " + handle.error().message);
        return DialogOutcome::Unavailable;
    }
    auto entry = reinterpret_cast<DialogEntry>(::dlsym(*handle, std::string(dialog).c_str()));
    if (!entry) {
        component_log(module + ": the dialog library " + *path + " has no dialog " + std::string(dialog));
        return DialogOutcome::Unavailable;
    }
    if (!host->run_on_ui_thread([&] { entry(argument); })) {
        component_log(module + ": the UI thread is gone; no dialog can be shown");
        return DialogOutcome::Unavailable;
    }
    return DialogOutcome::Shown;
}

} // namespace kov::platform
