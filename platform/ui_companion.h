// Module dialogs live in a companion library, so that the processes that only
// run modules (the engine loads and frees its modules on every pass, the
// services) never load the toolkit:
// - a module "<name>.so" with dialogs has "<name>_ui.so" beside it, built with
//   kovra_ui_companion(); the companion links the toolkit and exports each
//   dialog as  extern "C" void <dialog>(void* argument);
// - the module's dialog method (`Edit`) calls show_dialog() (component_module.h)
//   with what the dialog needs in `argument`, and returns S_OK whatever happens;
// - in a process whose toolkit adapter has installed a UiHost, the companion is
//   loaded on first use and never unloaded (the module may be unloaded and
//   loaded again meanwhile), and the dialog runs on the UI thread;
// - in any other process the call logs that no dialog can be shown and returns.
// The companion never calls into its module: it cannot see it. Thread-safe.
#pragma once

#include "platform/apartment.h"
#include "platform/result.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kov::platform {

class UiHost {
public:
    virtual ~UiHost() = default;
    // Runs `task` on the UI thread and returns once it has run; directly when
    // called on the UI thread. False when the UI thread is gone.
    virtual bool run_on_ui_thread(const std::function<void()>& task) = 0;
};

// The UI host of a UI thread that is a single-threaded apartment: a task is a
// call into that apartment, so a dialog asked for while the UI thread itself
// waits for a module call still runs (the toolkit adapter wakes its event loop
// for queued calls with ComponentRuntime::set_call_waker()).
class ApartmentUiHost final : public UiHost {
public:
    explicit ApartmentUiHost(std::shared_ptr<Apartment> ui_apartment);
    bool run_on_ui_thread(const std::function<void()>& task) override;

private:
    std::shared_ptr<Apartment> m_apartment;
};

// Installed by the toolkit adapter once its application exists (nullptr: none).
// The caller keeps ownership and uninstalls it before destroying it.
void set_ui_host(UiHost*);
bool ui_available();

using DialogEntry = void (*)(void* argument);

enum class DialogOutcome {
    Shown,
    NoUserInterface, // this process has no UI host
    Unavailable,     // the companion, its dialog or the UI thread is missing (logged)
};

// "<folder of the module holding `address_in_module`>/<module_name>_ui.so".
Result<std::string> ui_companion_path(std::string_view module_name, const void* address_in_module);

// Shows the companion's dialog `dialog` with `argument`, as the comment above says.
DialogOutcome show_module_dialog(std::string_view module_name, std::string_view dialog, void* argument,
    const void* address_in_module);

} // namespace kov::platform
