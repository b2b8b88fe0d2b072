// A downloaded updater as small as one can be: it says who runs it and ends.
// It links nothing of the system's, so it runs from wherever it was copied.
#include <cstdio>
#include <unistd.h>

int main()
{
    std::printf("updater ran as uid %u\n", unsigned(::getuid()));
    return 0;
}
