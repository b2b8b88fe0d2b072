// The service-recovery module: gives the system's services their description
// and has the service manager restart them a minute after a failure.
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "platform/component_module.h"
#include "platform/file_names.h"
#include "platform/prompt.h"
#include "platform/service_manager.h"

namespace kov {

namespace {

// Given in milliseconds: 60000 is the minute that both services wait before their restart.
constexpr platform::Millis kRestartDelay { 60000 };

void show_error(const std::string& title, const std::string& text)
{
    platform::show_prompt({ title, text, platform::PromptIcon::Error, platform::PromptButtons::Ok });
}

// Opens the service before changing it, so a name the service manager does not know ends in a
// prompt titled with that name and no change is tried. The caller gets no result: both methods
// below return S_OK either way.
void configure_recovery(const std::string& service, std::string_view description)
{
    auto& manager = platform::service_manager();
    auto existing = manager.open(service);
    if (!existing.ok()) {
        // NotFound means that the manager answered but has no such service; every other error code
        // is shown as a failure to open the manager itself.
        show_error(service, existing.error().code == platform::ErrorCode::NotFound ? "Couldn't change service"
                                                                                   : "Couldn't open service manager");
        return;
    }
    (void)manager.set_description(service, description);
    // Infinite reset period, one action: restart after a minute.
    (void)manager.set_failure_actions(service, platform::FailureActions { kRestartDelay, std::nullopt });
}

// Despite their names, the methods start no process or thread; each one only rewrites the stored
// configuration of one service.
class WatchDog final : public platform::ModuleObject<IWatchDog> {
public:
    HRESULT StartWatchDog() override
    {
        configure_recovery(platform::kEngineProgram, "KOVRA alarm engine");
        return platform::S_OK;
    }

    HRESULT StartHttpWatchDog() override
    {
        configure_recovery(platform::kWebServerProgram, "KOVRA alarm http service");
        return platform::S_OK;
    }
};

constexpr platform::ModuleClass kClasses[] = {
    { class_registration(CLSID_WatchDog), &platform::create_module_object<WatchDog> },
};

} // namespace

} // namespace kov

KOV_MODULE(kov::type_library_of(kov::platform::kServiceModule), kov::kClasses)
