// A connection module for the engine's tests: records its calls.
#include "engine/tests/modules/fake_module.h"
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "platform/component_module.h"

namespace kov::testing {
namespace {

constexpr char kName[] = "CONNECT";

// Creation and release are recorded with the calls between them, so a test sees how long the
// object lived and on which thread.
class FakeConnect final : public platform::ModuleObject<ICONNECT> {
public:
    FakeConnect() { fake_call(kName, "create"); }
    ~FakeConnect() override { fake_call(kName, "release"); }
    HRESULT Edit() override { fake_call(kName, "Edit"); return S_OK; }
    // With fake-CONNECT.StartAlarm.block in place this does not return, which is how a test
    // imitates an alarm call that hangs.
    HRESULT StartAlarm() override { fake_call(kName, "StartAlarm"); return S_OK; }
    HRESULT StopAlarm() override { fake_call(kName, "StopAlarm"); return S_OK; }
    HRESULT TestEmailAddress() override { return S_OK; }
    HRESULT TestSMSNumber() override { return S_OK; }
    HRESULT HangUp() override { return S_OK; }
    // Here and in the methods around it, success is reported without a log line, and a result,
    // where there is one, is 0; the tests compare only the alarm calls and the object's lifetime.
    HRESULT DoUpDate(int32_t, int32_t, int32_t* result) override { *result = 0; return S_OK; }
    HRESULT NewIndex(const uint8_t*, int32_t* result) override { *result = 0; return S_OK; }
    HRESULT SendAskPic(int32_t, uint32_t, uint32_t) override { return S_OK; }
    HRESULT DynamicIP(int32_t, int32_t* result) override { *result = 0; return S_OK; }
};

constexpr platform::ModuleClass kClasses[] = {
    { class_registration(CLSID_CONNECT), &platform::create_module_object<FakeConnect> },
};

} // namespace
} // namespace kov::testing

KOV_MODULE(kov::type_library_of(kov::platform::kConnectionModule), kov::testing::kClasses)
