// The loop detector module: watches the alarm loops on the serial ports for
// the engine, tests them before arming and resets them at its state entries.
// All objects of a process share one detector.
#include "foundation/account_checks.h"
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "foundation/settings_store.h"
#include "loops/loop_detector.h"
#include "platform/component_module.h"
#include "platform/file_names.h"

#include <mutex>

namespace kov {

namespace {

inline constexpr char kLoopsDialog[] = "LoopsDialog";

void hold_module()
{
    platform::this_module().lock();
}

void release_module()
{
    platform::this_module().unlock();
}

// The state every object of this process shares. Poll threads hold the
// module while they run (set_loop_thread_hold).
struct ModuleLoops {
    ModuleLoops() { set_loop_thread_hold(&hold_module, &release_module); }
    ~ModuleLoops() { set_loop_thread_hold(nullptr, nullptr); }

    std::mutex turn;
    SettingsStore store;
    LoopDetector detector;
};

ModuleLoops& module_loops()
{
    static ModuleLoops loops;
    return loops;
}

// Only the system account may drive the loops on the NT family.
bool refused()
{
    return module_loops().store.IsNt() && !SystemAccountCheck::IsLocalSystem();
}

void free_unused_libraries()
{
    platform::component_runtime().free_unused_libraries();
}

class LOOP final : public platform::ModuleObject<ILOOP> {
public:
    HRESULT Edit() override
    {
        if (refused())
            return platform::S_OK;
        std::lock_guard turn(module_loops().turn);
        LoopDetector& detector = module_loops().detector;
        const bool detecting = detector.detecting();
        if (detecting)
            detector.StartDetect(0);
        free_unused_libraries();
        platform::show_dialog(platform::kLoopModule, kLoopsDialog, nullptr);
        free_unused_libraries();
        if (detecting)
            detector.StartDetect(1);
        return platform::S_OK;
    }

    HRESULT StartDetect(int32_t Var) override
    {
        if (refused())
            return platform::S_OK;
        std::lock_guard turn(module_loops().turn);
        module_loops().detector.StartDetect(Var);
        free_unused_libraries();
        return platform::S_OK;
    }

    HRESULT Check(int32_t* Var) override
    {
        if (refused() || !Var)
            return platform::S_OK;
        std::lock_guard turn(module_loops().turn);
        *Var = module_loops().detector.Check();
        return platform::S_OK;
    }

    HRESULT ResetDetect() override
    {
        if (refused())
            return platform::S_OK;
        std::lock_guard turn(module_loops().turn);
        module_loops().detector.ResetDetect();
        return platform::S_OK;
    }

    HRESULT ResetDetectGood() override
    {
        if (refused())
            return platform::S_OK;
        std::lock_guard turn(module_loops().turn);
        module_loops().detector.ResetDetectGood();
        return platform::S_OK;
    }
};

constexpr platform::ModuleClass kClasses[] = {
    { class_registration(CLSID_LOOP), &platform::create_module_object<LOOP> },
};

} // namespace

} // namespace kov

KOV_MODULE(kov::type_library_of(kov::platform::kLoopModule), kov::kClasses)
