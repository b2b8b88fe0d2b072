// Creates the web-server control's object through the component runtime and
// makes the calls its arguments name, one after the other:
//   drop       go on as user and group 65534 (from root)
//   start N    StartServer(N)
//   edit       Edit()
// Prints "done" at the end. Exits 2 when the object cannot be created, 3 when
// a step fails.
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
    InterfacePtr<IHttpServer> server;
    HRESULT created = component_runtime().create_instance(CLSID_HttpServer, server);
    if (!succeeded(created)) {
        std::printf("create=%08x\n", static_cast<unsigned>(created));
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i];
        HRESULT result = S_OK;
        if (step == "drop") {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0
                || ::setresuid(65534, 65534, 65534) != 0)
                return 3;
        } else if (step == "start" && i + 1 < argc) {
            result = server->StartServer(std::atoi(argv[++i]));
        } else if (step == "edit") {
            result = server->Edit();
        } else {
            return 3;
        }
        if (result != S_OK)
            return 3;
    }
    std::printf("done\n");
    return 0;
}
