// A web-server control module for the engine's tests: records its calls.
#include "engine/tests/modules/fake_module.h"
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "platform/component_module.h"

namespace kov::testing {
namespace {

constexpr char kName[] = "HttpServer";

// Records no creation or release, so the state tests' lists show only StartServer.
class FakeWeb final : public platform::ModuleObject<IHttpServer> {
public:
    HRESULT Edit() override { fake_call(kName, "Edit"); return S_OK; }
    // The argument becomes part of the line, so StartServer(1) and StartServer(0) are different
    // calls to a test that compares the log.
    HRESULT StartServer(int32_t Var) override { fake_call(kName, "StartServer", std::to_string(Var)); return S_OK; }
};

constexpr platform::ModuleClass kClasses[] = {
    { class_registration(CLSID_HttpServer), &platform::create_module_object<FakeWeb> },
};

} // namespace
} // namespace kov::testing

KOV_MODULE(kov::type_library_of(kov::platform::kWebServiceModule), kov::testing::kClasses)
