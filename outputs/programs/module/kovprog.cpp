// The user programs module: at every state entry the engine asks it to start
// the enabled programs chosen for that state; the console opens the programs
// dialog through Edit. On the NT family only the system account is served,
// and the dialog only while an administrator and a user are logged in.
#include "foundation/account_checks.h"
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "foundation/settings_store.h"
#include "outputs/programs/run_program.h"
#include "platform/component_module.h"
#include "platform/file_names.h"

namespace kov {

namespace {

inline constexpr char kProgramsDialog[] = "ProgramsDialog";

class KOVPROGSTART final : public platform::ModuleObject<IKOVPROGSTART> {
public:
    HRESULT Edit() override
    {
        if (refused())
            return platform::S_OK;
        if (m_store.GetAdministratorLoggedIn() && m_store.GetUserLoggedIn())
            platform::show_dialog(platform::kProgramModule, kProgramsDialog, nullptr);
        return platform::S_OK;
    }

    HRESULT Start() override
    {
        if (!refused())
            start_state_programs(m_store);
        return platform::S_OK;
    }

private:
    bool refused() { return m_store.IsNt() && !SystemAccountCheck::IsLocalSystem(); }

    SettingsStore m_store;
};

constexpr platform::ModuleClass kClasses[] = {
    { class_registration(CLSID_KOVPROGSTART), &platform::create_module_object<KOVPROGSTART> },
};

} // namespace

} // namespace kov

KOV_MODULE(kov::type_library_of(kov::platform::kProgramModule), kov::kClasses)
