// Creates the camera module's object through the component runtime and makes
// the calls its arguments name, one after the other, printing each result:
//   drop                  go on as user and group 65534 (from root)
//   preview N | detect N  Preview(N) / StartDetect(N)
//   check                 prints "check=V" (V is 7 when the call left it)
//   connected NAME        prints "connected=V"
//   find | edit | reset   Find() / Edit() / ResetDetect()
// Exits 2 when the object cannot be created, 3 when a step fails.
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "tests/support/module_caller.h"

using namespace kov;
using namespace kov::platform;
using namespace kov::testing;

int main(int argc, char** argv)
{
    ApartmentScope apartment(ApartmentKind::SingleThreaded);
    InterfacePtr<ICAMNEW> camera;
    if (!create_module_object(CLSID_CAMNEW, camera))
        return 2;
    return run_steps(argc, argv,
        {
            { "preview", [&](StepArguments& arguments) { return camera->Preview(arguments.next_number()); } },
            { "detect", [&](StepArguments& arguments) { return camera->StartDetect(arguments.next_number()); } },
            { "check",
                [&](StepArguments&) {
                    int32_t value = 7;
                    HRESULT result = camera->Check(&value);
                    std::printf("check=%d\n", value);
                    return result;
                } },
            { "connected",
                [&](StepArguments& arguments) {
                    int32_t value = 7;
                    const std::string name = arguments.next();
                    HRESULT result = camera->OnCheckCamConnected(name.c_str(), &value);
                    std::printf("connected=%d\n", value);
                    return result;
                } },
            { "find", [&](StepArguments&) { return camera->Find(); } },
            { "edit", [&](StepArguments&) { return camera->Edit(); } },
            { "reset", [&](StepArguments&) { return camera->ResetDetect(); } },
        });
}
