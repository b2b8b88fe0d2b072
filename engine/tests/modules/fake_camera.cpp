// A camera module for the engine's tests: records its calls.
#include "engine/tests/modules/fake_module.h"
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "platform/component_module.h"

namespace kov::testing {
namespace {

// Begins each log line and is part of the steering file names, such as fake-CAMNEW.answer, so it
// must match the class name that the tests pass.
constexpr char kName[] = "CAMNEW";

class FakeCamera final : public platform::ModuleObject<ICAMNEW> {
public:
    FakeCamera() { fake_call(kName, "create"); }
    ~FakeCamera() override { fake_call(kName, "release"); }
    HRESULT Edit() override { fake_call(kName, "Edit"); return S_OK; }
    HRESULT Preview(int32_t var) override { fake_call(kName, "Preview", std::to_string(var)); return S_OK; }
    HRESULT Check(int32_t* var) override
    {
        // Records first and waits while fake-CAMNEW.Check.block exists, so the answer file is read
        // only after the block is gone.
        fake_call(kName, "Check");
        *var = fake_answer(kName);
        return S_OK;
    }
    HRESULT StartDetect(int32_t var) override { fake_call(kName, "StartDetect", std::to_string(var)); return S_OK; }
    HRESULT ResetDetect() override { fake_call(kName, "ResetDetect"); return S_OK; }
    // Reports a connected camera without a log line, so such a question does not disturb a test's
    // exact call list.
    HRESULT OnCheckCamConnected(const char*, int32_t* var) override { *var = 1; return S_OK; }
    HRESULT Find() override { return S_OK; }
};

constexpr platform::ModuleClass kClasses[] = {
    { class_registration(CLSID_CAMNEW), &platform::create_module_object<FakeCamera> },
};

} // namespace
} // namespace kov::testing

KOV_MODULE(kov::type_library_of(kov::platform::kCameraModule), kov::testing::kClasses)
