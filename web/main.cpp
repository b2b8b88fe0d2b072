// kovhttp: the web service program.
#include "web/http_service_program.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // Skips argv[0], the program's own name, so the host gets only the arguments that follow it.
    std::vector<std::string> arguments(argv + 1, argv + argc);
    kov::web::HttpServiceWork work;
    kov::ServiceHost host(kov::web::http_service_config(), work);
    return host.main(arguments);
}
