// Runs a downloaded program the way the tray will: opens it, checks its
// signature on the open descriptor and runs that very descriptor (fexecve),
// so no file swapped in between the check and the start can run.
//   run_verified PATH     prints "verified" and becomes the program, or
//                         prints "refused TEXT" and ends with 1
#include "platform/code_signature.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const int fd = ::open(argv[1], O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        std::printf("refused %s\n", std::strerror(errno));
        return 1;
    }
    auto verified = kov::platform::CodeSignature::Verify(fd);
    if (!verified.ok()) {
        std::printf("refused %s\n", verified.error().message.c_str());
        return 1;
    }
    std::printf("verified\n");
    std::fflush(stdout);
    char name[] = "Update";
    char* arguments[] = { name, nullptr };
    ::fexecve(fd, arguments, environ);
    std::printf("refused fexecve: %s\n", std::strerror(errno));
    return 1;
}
