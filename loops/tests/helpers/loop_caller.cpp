// Creates the loop module's object through the component runtime and makes
// the calls its arguments name, one after the other, printing each result:
//   drop               go on as user and group 65534 (from root)
//   detect N           StartDetect(N)
//   check              prints "check=V" (V is 7 when the call left it)
//   edit | reset | good  Edit() / ResetDetect() / ResetDetectGood()
// Exits 2 when the object cannot be created, 3 when a step fails.
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "platform/component.h"

#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <string>
#include <unistd.h>

using namespace kov;
using namespace kov::platform;

int main(int argc, char** argv)
{
    ApartmentScope apartment(ApartmentKind::SingleThreaded);
    InterfacePtr<ILOOP> loops;
    HRESULT created = component_runtime().create_instance(CLSID_LOOP, loops);
    if (!succeeded(created)) {
        std::printf("create=%08x\n", static_cast<unsigned>(created));
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i];
        auto argument = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        HRESULT result = S_OK;
        if (step == "drop") {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0
                || ::setresuid(65534, 65534, 65534) != 0)
                return 3;
        } else if (step == "detect") {
            result = loops->StartDetect(std::atoi(argument().c_str()));
        } else if (step == "check") {
            int32_t value = 7;
            result = loops->Check(&value);
            std::printf("check=%d\n", value);
        } else if (step == "edit") {
            result = loops->Edit();
        } else if (step == "reset") {
            result = loops->ResetDetect();
        } else if (step == "good") {
            result = loops->ResetDetectGood();
        } else {
            return 3;
        }
        if (result != S_OK)
            return 3;
        std::fflush(stdout);
    }
    return 0;
}
