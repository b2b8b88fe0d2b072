// The web-server control module: starts and stops the web server for the
// engine and the console (IHttpServer::StartServer). Its settings dialog is
// not built yet; Edit keeps its guards and says so in the error log.
#include "editors/kovsvr/web_service_controller.h"
#include "foundation/account_checks.h"
#include "foundation/history_logger.h"
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "foundation/os_version.h"
#include "foundation/settings_store.h"
#include "platform/component_module.h"
#include "platform/file_names.h"

#include <memory>
#include <mutex>

namespace kov {

namespace {

inline constexpr char kNoServerSettingsText[] = "HTTP server settings are not available on this computer";

// The module-wide objects, made with the first object and gone when the
// module is unloaded. Calls from several threads take turns.
struct ModuleParts {
    std::mutex turn;
    SystemAccountCheck account_check;
    OsVersion os_version;
    SettingsStore store;
    WebServiceController controller;
};

ModuleParts& module_parts()
{
    static ModuleParts parts;
    return parts;
}

bool refused(ModuleParts& parts)
{
    return parts.os_version.IsNt() && !SystemAccountCheck::IsLocalSystem();
}

class HttpServer final : public platform::ModuleObject<IHttpServer> {
public:
    HRESULT Edit() override
    {
        auto& parts = module_parts();
        std::lock_guard turn(parts.turn);
        if (refused(parts))
            return platform::S_OK;
        if (!parts.store.GetAdministratorLoggedIn() || !parts.store.GetUserLoggedIn())
            return platform::S_OK;
        HistoryLogger().WriteError(kNoServerSettingsText);
        return platform::S_OK;
    }

    HRESULT StartServer(int32_t Var) override
    {
        auto& parts = module_parts();
        std::lock_guard turn(parts.turn);
        if (refused(parts))
            return platform::S_OK;
        if (Var)
            parts.controller.Start();
        else
            parts.controller.Stop();
        return platform::S_OK;
    }
};

constexpr platform::ModuleClass kClasses[] = {
    { class_registration(CLSID_HttpServer), &platform::create_module_object<HttpServer> },
};

} // namespace

} // namespace kov

KOV_MODULE(kov::type_library_of(kov::platform::kWebServiceModule), kov::kClasses)
