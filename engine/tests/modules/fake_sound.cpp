// A sound module for the engine's tests: records its calls; the alarm sound
// takes its hold on the alarm, as the real one does for its alarm time.
#include "engine/tests/modules/fake_module.h"
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "foundation/settings_store.h"
#include "platform/component_module.h"

namespace kov::testing {
namespace {

constexpr char kName[] = "SOUND";

class FakeSound final : public platform::ModuleObject<ISOUND> {
public:
    FakeSound() { fake_call(kName, "create"); }
    ~FakeSound() override { fake_call(kName, "release"); }
    HRESULT Edit() override { fake_call(kName, "Edit"); return S_OK; }
    HRESULT StartAlarm() override
    {
        fake_call(kName, "StartAlarm");
        if (fake_answer("SOUND.hold") == 0)
            return S_OK;
        SettingsStore store;
        store.IncrementAlarmBusyCount();
        return S_OK;
    }
    HRESULT StartBad() override { fake_call(kName, "StartBad"); return S_OK; }
    HRESULT StartEnter() override { fake_call(kName, "StartEnter"); return S_OK; }
    HRESULT StartLeave() override { fake_call(kName, "StartLeave"); return S_OK; }
    HRESULT StopSound() override { fake_call(kName, "StopSound"); return S_OK; }
};

constexpr platform::ModuleClass kClasses[] = {
    { class_registration(CLSID_SOUND), &platform::create_module_object<FakeSound> },
};

} // namespace
} // namespace kov::testing

KOV_MODULE(kov::type_library_of(kov::platform::kSoundModule), kov::testing::kClasses)
