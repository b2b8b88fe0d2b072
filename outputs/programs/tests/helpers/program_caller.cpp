// Creates the user programs module's object through the component runtime
// and makes the calls its arguments name, one after the other:
//   drop       go on as user and group 65534 (from root)
//   start N    Start() N times
//   zombies    prints "zombies=N": this process's children that ended unreaped
// Exits 2 when the object cannot be created, 3 when a step fails.
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "tests/support/module_caller.h"

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

using namespace kov;
using namespace kov::platform;
using namespace kov::testing;

namespace {

int unreaped_children()
{
    int count = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return -1;
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(text.substr(close + 2));
        char state = 0;
        long parent = 0;
        fields >> state >> parent;
        if (parent == ::getpid() && state == 'Z')
            ++count;
    }
    ::closedir(proc);
    return count;
}

} // namespace

int main(int argc, char** argv)
{
    ApartmentScope apartment(ApartmentKind::SingleThreaded);
    InterfacePtr<IKOVPROGSTART> programs;
    if (!create_module_object(CLSID_KOVPROGSTART, programs))
        return 2;
    return run_steps(argc, argv,
        {
            { "start",
                [&](StepArguments& arguments) {
                    if (!arguments.number_follows())
                        return E_FAIL;
                    const int times = arguments.next_number();
                    for (int n = 0; n < times; ++n) {
                        if (!succeeded(programs->Start()))
                            return E_FAIL;
                    }
                    return S_OK;
                } },
            { "zombies",
                [&](StepArguments&) {
                    std::printf("zombies=%d\n", unreaped_children());
                    return S_OK;
                } },
        });
}
