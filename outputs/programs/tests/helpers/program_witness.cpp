// A user program for the tests: appends one line to "<its argv[0]>.log" and
// ends. The line says what it was started with:
//   token=T session=own|shared fds=0:TARGET,1:TARGET,... args=[A][B]...
// T is the environment's KOVRA_WITNESS_TOKEN (empty when unset).
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <algorithm>
#include <cstdlib>

int main(int argc, char** argv)
{
    std::string line = "token=";
    if (const char* token = std::getenv("KOVRA_WITNESS_TOKEN"))
        line += token;
    line += ::getsid(0) == ::getpid() ? " session=own" : " session=shared";

    std::vector<int> fds;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(folder)) {
            if (entry->d_name[0] == '.')
                continue;
            const int fd = std::atoi(entry->d_name);
            if (fd != ::dirfd(folder))
                fds.push_back(fd);
        }
        ::closedir(folder);
    }
    std::sort(fds.begin(), fds.end());
    line += " fds=";
    for (size_t i = 0; i < fds.size(); ++i) {
        char target[512] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fds[i]);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        line += (i ? "," : "") + std::to_string(fds[i]) + ":" + (n > 0 ? std::string(target, size_t(n)) : "?");
    }
    line += " args=";
    for (int i = 1; i < argc; ++i)
        line += "[" + std::string(argv[i]) + "]";
    line += "\n";

    const std::string log = std::string(argv[0]) + ".log";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1;
    const bool written = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    ::close(fd);
    return written ? 0 : 1;
}
