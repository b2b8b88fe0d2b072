// The camera module: switches the cameras' preview and motion detection on
// and off for the engine, checks them before arming, resets detection, tells
// whether a capture device is connected and searches for new ones. All
// objects of a process share one camera list.
#include "camera/module/camera_engine_factory.h"
#include "camera/module/camera_list.h"
#include "camera/module/camera_search.h"
#include "camera/module/video_input.h"
#include "foundation/account_checks.h"
#include "foundation/history_logger.h"
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "foundation/settings_store.h"
#include "platform/component_module.h"
#include "platform/file_names.h"

#include <mutex>
#include <optional>

namespace kov {

namespace {

inline constexpr char kNoCameraSetupText[] = "Cameras setup is not available on this computer";

// The state every object of this process shares. While cameras run, the
// module stays loaded: their engines' threads run its code. Objects made in
// different apartments of one process take turns on the list.
struct ModuleCameras {
    std::mutex turn;
    CameraList list { &make_camera_engine };
    SettingsStore store;
    std::optional<platform::ModuleLock> running;

    void note_running()
    {
        if (list.empty())
            running.reset();
        else if (!running)
            running.emplace();
    }
};

ModuleCameras& module_cameras()
{
    static ModuleCameras cameras;
    return cameras;
}

// Only the system account may drive the cameras on the NT family.
bool refused()
{
    return module_cameras().store.IsNt() && !SystemAccountCheck::IsLocalSystem();
}

bool console_user_logged_in()
{
    SettingsStore& store = module_cameras().store;
    return store.GetAdministratorLoggedIn() && store.GetUserLoggedIn();
}

void free_unused_libraries()
{
    platform::component_runtime().free_unused_libraries();
}

class CAMNEW final : public platform::ModuleObject<ICAMNEW> {
public:
    HRESULT Edit() override
    {
        if (refused())
            return platform::S_OK;
        std::lock_guard turn(module_cameras().turn);
        auto& cameras = module_cameras();
        int32_t detect = cameras.list.detect();
        int32_t preview = cameras.list.preview();
        if (detect)
            cameras.list.StartDetect(0);
        if (preview)
            cameras.list.Preview(0);
        cameras.note_running();
        free_unused_libraries();
        if (console_user_logged_in()) {
            HistoryLogger logger;
            logger.WriteError(kNoCameraSetupText);
        }
        free_unused_libraries();
        if (detect)
            cameras.list.StartDetect(1);
        if (preview)
            cameras.list.Preview(1);
        cameras.note_running();
        return platform::S_OK;
    }

    HRESULT Preview(int32_t var) override
    {
        if (refused())
            return platform::S_OK;
        std::lock_guard turn(module_cameras().turn);
        module_cameras().list.Preview(var);
        module_cameras().note_running();
        free_unused_libraries();
        return platform::S_OK;
    }

    HRESULT Check(int32_t* var) override
    {
        if (refused() || !var)
            return platform::S_OK;
        std::lock_guard turn(module_cameras().turn);
        *var = module_cameras().list.Check();
        module_cameras().note_running();
        return platform::S_OK;
    }

    HRESULT StartDetect(int32_t var) override
    {
        if (refused())
            return platform::S_OK;
        std::lock_guard turn(module_cameras().turn);
        module_cameras().list.StartDetect(var);
        module_cameras().note_running();
        free_unused_libraries();
        return platform::S_OK;
    }

    HRESULT ResetDetect() override
    {
        if (refused())
            return platform::S_OK;
        std::lock_guard turn(module_cameras().turn);
        module_cameras().list.ResetDetect();
        return platform::S_OK;
    }

    HRESULT OnCheckCamConnected(const char* name, int32_t* var) override
    {
        if (var)
            *var = name && DevicePresent(name) ? 1 : 0;
        return platform::S_OK;
    }

    HRESULT Find() override
    {
        if (refused())
            return platform::S_OK;
        std::lock_guard turn(module_cameras().turn);
        if (!console_user_logged_in())
            return platform::S_OK;
        CameraSearch search;
        search.FindCameras();
        return platform::S_OK;
    }
};

constexpr platform::ModuleClass kClasses[] = {
    { class_registration(CLSID_CAMNEW), &platform::create_module_object<CAMNEW> },
};

} // namespace

} // namespace kov

KOV_MODULE(kov::type_library_of(kov::platform::kCameraModule), kov::kClasses)
