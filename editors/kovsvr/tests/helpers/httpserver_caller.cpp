// Creates the web-server control's object through the component runtime and
// makes the calls its arguments name, one after the other:
//   drop       go on as user and group 65534 (from root)
//   start N    StartServer(N)
//   edit       Edit()
// Prints "done" at the end. Exits 2 when the object cannot be created, 3 when
// a step fails.
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "tests/support/module_caller.h"

using namespace kov;
using namespace kov::platform;
using namespace kov::testing;

int main(int argc, char** argv)
{
    ApartmentScope apartment(ApartmentKind::SingleThreaded);
    InterfacePtr<IHttpServer> server;
    if (!create_module_object(CLSID_HttpServer, server))
        return 2;
    int status = run_steps(argc, argv,
        {
            { "start",
                [&](StepArguments& arguments) {
                    if (!arguments.number_follows())
                        return E_FAIL;
                    return server->StartServer(arguments.next_number());
                } },
            { "edit", [&](StepArguments&) { return server->Edit(); } },
        });
    if (status == 0)
        std::printf("done\n");
    return status;
}
