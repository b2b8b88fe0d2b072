// kovwdog: restarts a hung alarm engine on the 9x family, where no service
// manager does it. The engine's host starts it at every engine start.
#include "watchdog/kovwdog/watchdog_service.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    kov::WatchdogWork work;
    kov::ServiceHost host(kov::watchdog_service_config(work), work);
    return host.main(arguments);
}
