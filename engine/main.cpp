// kovengnt: the engine service program.
#include "engine/engine_service.h"

#include <string>
#include <vector>

// The program's name is left out. The work is declared first, so it outlives the host.
int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    kov::EngineWork work;
    kov::ServiceHost host(kov::engine_service_config(), work);
    return host.main(arguments);
}
