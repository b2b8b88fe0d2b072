// Started as another user, writes its pid into $HOME/hang.pid and never ends.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main()
{
    const char* home = std::getenv("HOME");
    if (!home)
        return 3;
    std::string path = std::string(home) + "/hang.pid";
    FILE* out = std::fopen(path.c_str(), "w");
    if (!out)
        return 4;
    std::fprintf(out, "%d\n", int(::getpid()));
    std::fclose(out);
    for (;;)
        ::pause();
}
