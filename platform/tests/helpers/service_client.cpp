// Asks this machine's service manager for one thing, as whoever runs it, and
// prints "ok STATE" or "error CODE".
// Usage: service_client status|start|stop NAME
#include "platform/service_manager.h"

#include <cstdio>
#include <cstring>

using namespace kov::platform;

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: service_client status|start|stop NAME\n");
        return 2;
    }
    std::string what = argv[1], name = argv[2];
    Result<ServiceStatus> result = make_error(ErrorCode::InvalidArgument, "unknown request");
    if (what == "status") {
        result = service_manager().query_status(name);
    } else if (what == "stop") {
        result = service_manager().stop(name);
    } else if (what == "start") {
        auto started = service_manager().start(name);
        result = started.ok() ? Result<ServiceStatus>(ServiceStatus {}) : Result<ServiceStatus>(started.error());
    }
    if (result.ok())
        std::printf("ok %s\n", to_string(result->state));
    else
        std::printf("error %s\n", to_string(result.error().code));
    return 0;
}
