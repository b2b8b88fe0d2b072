// Prints what each of its open descriptors refers to, one per line, so that a
// test can see which descriptors its parent let through exec.
#include <dirent.h>
#include <cstdio>
#include <string>
#include <unistd.h>

int main()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 1;
    int own = ::dirfd(dir);
    while (auto* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || std::stoi(name) == own)
            continue;
        char target[4096];
        ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
        if (n < 0)
            continue;
        target[n] = '\0';
        std::printf("%s %s\n", name.c_str(), target);
    }
    ::closedir(dir);
    return 0;
}
