// Appends numbered lines to a shared log the way the system's loggers do: open
// without sharing, append one line, close. Lines vary in length so that
// unguarded appends would overlap.
// Usage: line_appender PATH TAG COUNT
// Each line: "TAG SEQ LENGTH " followed by LENGTH copies of TAG's first letter.
#include "platform/shared_file.h"

#include <cstdio>
#include <string>

using namespace kov::platform;

int main(int argc, char** argv)
{
    if (argc != 4)
        return 64;
    std::string path = argv[1], tag = argv[2];
    int count = std::stoi(argv[3]);
    for (int seq = 0; seq < count; ++seq) {
        size_t length = 1 + (size_t(seq) * 7919 + tag.size() * 104729) % 9000;
        std::string line = tag + " " + std::to_string(seq) + " " + std::to_string(length) + " "
            + std::string(length, tag[0]) + "\n";
        auto file = SharedFile::open(path, FileAccess::Write, FileShare::None, FileDisposition::OpenAlways,
            { Millis(30000) });
        if (!file.ok()) {
            std::fprintf(stderr, "%s\n", file.error().message.c_str());
            return 1;
        }
        if (!file->append(line).ok())
            return 1;
    }
    return 0;
}
