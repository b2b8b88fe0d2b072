#include "platform/autostart.h"

#include "platform/machine.h"
#include "platform/name_case.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace kov::platform {

namespace {

constexpr char kAutostartFolder[] = "/etc/xdg/autostart";

// "KOVRA Tray" -> "kovra-tray": letters and digits kept (lower case), every
// other run of bytes one '-'.
std::string entry_stem(std::string_view value_name)
{
    std::string stem;
    for (char c : value_name) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (keep)
            stem += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        else if (!stem.empty() && stem.back() != '-')
            stem += '-';
    }
    while (!stem.empty() && stem.back() == '-')
        stem.pop_back();
    return stem.empty() ? "run-value" : stem;
}

// A program path as one argument of an Exec line.
std::string exec_argument(std::string_view path)
{
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

// Value names and commands go into single lines.
std::string one_line(std::string_view text)
{
    std::string line;
    for (char c : text)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    return line;
}

} // namespace

bool is_run_key(std::string_view path)
{
    while (!path.empty() && path.back() == '\\')
        path.remove_suffix(1);
    return equal_without_case(path, kRunKeyPath);
}

std::string autostart_entry_path(std::string_view value_name)
{
    return machine().root + kAutostartFolder + "/" + entry_stem(value_name) + ".desktop";
}

Status mirror_run_value(std::string_view value_name, std::string_view command)
{
    std::string path = autostart_entry_path(value_name);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::string text = "[Desktop Entry]\nType=Application\nName=" + one_line(value_name) + "\nExec="
        + exec_argument(one_line(command)) + "\nNoDisplay=true\n";
    std::string temporary = path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return Error::from_errno("open " + temporary);
    bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    int saved = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        if (written)
            saved = errno;
        ::unlink(temporary.c_str());
        return Error::from_errno("write " + path, saved);
    }
    return {};
}

Status remove_run_value(std::string_view value_name)
{
    std::string path = autostart_entry_path(value_name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return Error::from_errno("unlink " + path);
    return {};
}

} // namespace kov::platform
