// Reports COUNT events of SOURCE, each with id 3 and a text of 100 times the
// source's first letter. Usage: event_writer SOURCE COUNT
#include "platform/event_log.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    std::string source = argv[1];
    int count = std::atoi(argv[2]);
    for (int i = 0; i < count; ++i) {
        auto reported = kov::platform::report_event(source, 3, std::string(100, source[0]));
        if (!reported.ok()) {
            std::fprintf(stderr, "event_writer: %s\n", reported.error().message.c_str());
            return 1;
        }
    }
    return 0;
}
