// A loop module for the engine's tests: records its calls.
#include "engine/tests/modules/fake_module.h"
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "platform/component_module.h"

namespace kov::testing {
namespace {

// The state tests pick out the lines that begin with this name and a dot, so renaming it would
// empty their lists of loop calls.
constexpr char kName[] = "LOOP";

class FakeLoop final : public platform::ModuleObject<ILOOP> {
public:
    FakeLoop() { fake_call(kName, "create"); }
    ~FakeLoop() override { fake_call(kName, "release"); }
    HRESULT Edit() override { fake_call(kName, "Edit"); return S_OK; }
    HRESULT StartDetect(int32_t Var) override { fake_call(kName, "StartDetect", std::to_string(Var)); return S_OK; }
    HRESULT Check(int32_t* Var) override
    {
        // The call is recorded before the answer is read. Without fake-LOOP.answer the result is
        // 1, so the loops pass unless a test writes another number.
        fake_call(kName, "Check");
        *Var = fake_answer(kName);
        return S_OK;
    }
    HRESULT ResetDetect() override { fake_call(kName, "ResetDetect"); return S_OK; }
    // Kept apart from ResetDetect in the log: the state tests expect this one on the way into On
    // and the other before a check.
    HRESULT ResetDetectGood() override { fake_call(kName, "ResetDetectGood"); return S_OK; }
};

constexpr platform::ModuleClass kClasses[] = {
    { class_registration(CLSID_LOOP), &platform::create_module_object<FakeLoop> },
};

} // namespace
} // namespace kov::testing

KOV_MODULE(kov::type_library_of(kov::platform::kLoopModule), kov::testing::kClasses)
