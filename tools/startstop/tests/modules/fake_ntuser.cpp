// A Windows-groups module for the start program's tests: records its calls.
#include "engine/tests/modules/fake_module.h"
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "platform/component_module.h"

namespace kov::testing {
namespace {

constexpr char kName[] = "NTUSER";

// Every method notes its name through fake_call and reports S_OK, so a caller sees each step
// succeed.
class FakeNtUser final : public platform::ModuleObject<INTUSER> {
public:
    HRESULT RemoveGroups() override { fake_call(kName, "RemoveGroups"); return S_OK; }
    HRESULT MakeGroups() override { fake_call(kName, "MakeGroups"); return S_OK; }
    HRESULT Edit() override { fake_call(kName, "Edit"); return S_OK; }
};

// Ties the class id to the function that creates the fake, so a caller asking for CLSID_NTUSER
// gets this recorder.
constexpr platform::ModuleClass kClasses[] = {
    { class_registration(CLSID_NTUSER), &platform::create_module_object<FakeNtUser> },
};

} // namespace
} // namespace kov::testing

// Uses the type library of the Windows user module itself.
KOV_MODULE(kov::type_library_of(kov::platform::kWindowsUserModule), kov::testing::kClasses)
