// kovstadm: the console launcher, target of the "KOVRA Dialog" and "KOVRA
// Admin" links. It asks the tray of its own session to open the console,
// as the tray's own console command does, and ends; the tray and the engine
// decide what the user may open. It runs as the user who starts it and
// only sends.
#include "foundation/error_log.h"
#include "foundation/install_folders.h"
#include "foundation/tray_window.h"
#include "platform/window_directory.h"

#include <array>
#include <cstdio>
#include <string>
#include <unistd.h>

using namespace kov;

namespace {

constexpr platform::Millis kTrayAnswerTimeout { 10000 };

// The installation root this program belongs to, from its own path.
std::string own_root()
{
    std::array<char, 4096> buffer {};
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0)
        return {};
    return root_of_bin_folder(folder_of_module_file(std::string(buffer.data(), size_t(length))));
}

int fail(const std::string& text)
{
    // The error log falls back to standard error where this user may not
    // write it.
    write_error_log(own_root(), "kovstadm: " + text);
    return 1;
}

} // namespace

int main()
{
    auto tray = platform::WindowDirectory::find(kTrayWindowTitle);
    if (!tray)
        return fail("the console could not be opened: no tray runs in this session (" + tray.error().message + ")");
    auto sent = platform::WindowDirectory::send(*tray, kTrayConsoleCommand, {}, kTrayAnswerTimeout);
    if (!sent)
        return fail("the console could not be opened: the tray did not take the request (" + sent.error().message + ")");
    return 0;
}
