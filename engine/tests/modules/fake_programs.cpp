// A user programs module for the engine's tests: records its calls.
#include "engine/tests/modules/fake_module.h"
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "platform/component_module.h"

namespace kov::testing {
namespace {

constexpr char kName[] = "KOVPROGSTART";

// Creation and release are not recorded, unlike in the sound fake, so the expected call lists of
// the state tests hold Start alone, whether or not the engine keeps the object between entries.
class FakePrograms final : public platform::ModuleObject<IKOVPROGSTART> {
public:
    HRESULT Edit() override { fake_call(kName, "Edit"); return S_OK; }
    HRESULT Start() override { fake_call(kName, "Start"); return S_OK; }
};

constexpr platform::ModuleClass kClasses[] = {
    { class_registration(CLSID_KOVPROGSTART), &platform::create_module_object<FakePrograms> },
};

} // namespace
} // namespace kov::testing

KOV_MODULE(kov::type_library_of(kov::platform::kProgramModule), kov::testing::kClasses)
