// Opens a serial port of the machine's back-end (a device path for the
// kernel's), drives its lines once, restores and closes it.
// Usage: serial_opener NAME
// Prints "opened" and then "closed", or "error <code>" and exits 2 when the
// port cannot be had.
#include "platform/serial_port.h"

#include <cstdio>

using namespace kov::platform;

int main(int argc, char** argv)
{
    if (argc != 2)
        return 64;
    auto port = open_serial_port({ argv[1], argv[1] });
    if (!port.ok()) {
        std::printf("error %s\n", to_string(port.error().code));
        return 2;
    }
    std::printf("opened\n");
    if (!(*port)->save_state().ok() || !(*port)->set_lines(true, false).ok() || !(*port)->restore_state().ok())
        std::printf("lines failed\n");
    if (!(*port)->close().ok())
        return 1;
    std::printf("closed\n");
    return 0;
}
