// What the engine's fake modules share: every call is appended as one line
// "<class>.<method>(<argument>) <thread id>" to the machine's fake-calls.log,
// and files in the installation root steer them: while
// "fake-<class>.<method>.block" exists the call waits (after recording
// itself), and "fake-<class>.answer" holds the number a checking call
// answers (1 when it is missing).
#pragma once

#include "platform/machine.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kov::testing {

inline std::string fake_file(std::string_view name)
{
    return platform::machine().install_root + "/" + std::string(name);
}

inline void fake_call(std::string_view cls, std::string_view method, std::string_view argument = "")
{
    std::string line = std::string(cls) + "." + std::string(method) + "(" + std::string(argument) + ") "
        + std::to_string(::gettid()) + "\n";
    int fd = ::open(fake_file("fake-calls.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
    std::string block = fake_file("fake-" + std::string(cls) + "." + std::string(method) + ".block");
    struct stat info {};
    while (::stat(block.c_str(), &info) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

inline int32_t fake_answer(std::string_view cls)
{
    std::ifstream in(fake_file("fake-" + std::string(cls) + ".answer"));
    int32_t value = 1;
    if (in)
        in >> value;
    return value;
}

} // namespace kov::testing
