// Creates the loop module's object through the component runtime and makes
// the calls its arguments name, one after the other, printing each result:
//   drop               go on as user and group 65534 (from root)
//   detect N           StartDetect(N)
//   check              prints "check=V" (V is 7 when the call left it)
//   edit | reset | good  Edit() / ResetDetect() / ResetDetectGood()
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
    InterfacePtr<ILOOP> loops;
    if (!create_module_object(CLSID_LOOP, loops))
        return 2;
    return run_steps(argc, argv,
        {
            { "detect", [&](StepArguments& arguments) { return loops->StartDetect(arguments.next_number()); } },
            { "check",
                [&](StepArguments&) {
                    int32_t value = 7;
                    HRESULT result = loops->Check(&value);
                    std::printf("check=%d\n", value);
                    return result;
                } },
            { "edit", [&](StepArguments&) { return loops->Edit(); } },
            { "reset", [&](StepArguments&) { return loops->ResetDetect(); } },
            { "good", [&](StepArguments&) { return loops->ResetDetectGood(); } },
        });
}
