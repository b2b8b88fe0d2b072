// Stands in for the console in tests: reports who it runs as, in which
// session and with which environment, to REPORT (default: "console-report"
// under the machine's installation root), written whole, then ends.
#include "platform/machine.h"
#include "platform/session.h"

#include <cstdio>
#include <string>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv)
{
    std::string report = argc > 1 ? argv[1] : kov::platform::machine().install_root + "/console-report";
    std::string temporary = report + ".part";
    FILE* file = std::fopen(temporary.c_str(), "we");
    if (!file)
        return 3;
    std::fprintf(file, "uid=%u\n", unsigned(::geteuid()));
    std::fprintf(file, "session=%u\n", unsigned(kov::platform::current_session_id()));
    for (char** item = environ; item && *item; ++item)
        std::fprintf(file, "env=%s\n", *item);
    if (std::fclose(file) != 0 || std::rename(temporary.c_str(), report.c_str()) != 0)
        return 3;
    return 0;
}
