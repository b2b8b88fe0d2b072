// Opens a file with a share mode and holds it until a release file appears.
// Usage: share_holder PATH ACCESS(r|w|rw) SHARE(none|read) RELEASE-FILE [EXPECTED-CONTENT]
// Prints "held" once the file is open (or "error <code>" and exits 2). With
// EXPECTED-CONTENT it reads the file again before letting go and exits 1 when
// someone changed it meanwhile.
#include "platform/clock.h"
#include "platform/shared_file.h"

#include <cstdio>
#include <string>
#include <unistd.h>

using namespace kov::platform;

int main(int argc, char** argv)
{
    if (argc < 5)
        return 64;
    std::string path = argv[1], access_text = argv[2], share_text = argv[3], release = argv[4];
    auto access = access_text == "r" ? FileAccess::Read : access_text == "w" ? FileAccess::Write : FileAccess::ReadWrite;
    auto share = share_text == "read" ? FileShare::Read : FileShare::None;
    auto disposition = access == FileAccess::Read ? FileDisposition::OpenExisting : FileDisposition::OpenAlways;

    auto file = SharedFile::open(path, access, share, disposition, { Millis(10000) });
    if (!file.ok()) {
        std::printf("error %s\n", to_string(file.error().code));
        return 2;
    }
    std::printf("held\n");
    std::fflush(stdout);

    // Bounded, so that a test that forgets to release fails instead of hanging.
    for (int waited = 0; ::access(release.c_str(), F_OK) != 0; ++waited) {
        if (waited > 30000)
            return 3;
        ::usleep(1000);
    }
    if (argc > 5) {
        auto content = file->read_all();
        if (!content.ok() || *content != argv[5]) {
            std::printf("changed\n");
            return 1;
        }
    }
    file->close();
    std::printf("released\n");
    return 0;
}
