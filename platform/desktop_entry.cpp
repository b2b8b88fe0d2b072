/*
 * Turns free text and program paths into the parts of a desktop entry, reads a quoted Exec
 * argument back, and puts the finished entry on disk. The quoting and the parsing mirror each
 * other, so a change to one set of escapes needs the same change in the other.
 */
#include "platform/desktop_entry.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kov::platform {

// " My  App! " becomes "my-app": a separator is added only after a kept character, and a trailing
// one is cut. Bytes outside ASCII count as separators too.
std::string desktop_entry_stem(std::string_view text)
{
    std::string stem;
    for (char c : text) {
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

std::string desktop_exec_argument(std::string_view path)
{
    // Inside quotes the argument rule escapes '"', '`', '$' and '\' with a
    // backslash; the string rule of entry values then doubles every
    // backslash. A '%' is a field code unless doubled.
    std::string quoted = "\"";
    // As written to the file, "$" becomes two backslashes and "$", a backslash becomes four, and
    // "%" becomes "%%". Line breaks have already turned into blanks, so those do not survive a
    // round trip.
    for (char c : desktop_one_line(path)) {
        if (c == '"' || c == '`' || c == '$')
            quoted += "\\\\";
        else if (c == '\\')
            quoted += "\\\\\\";
        else if (c == '%')
            quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

std::optional<ExecArgument> parse_desktop_exec_argument(std::string_view value)
{
    // Undo the string rule first ("\\" -> "\"), then the argument rule.
    if (value.empty() || value.front() != '"')
        return std::nullopt;
    std::string argument;
    size_t i = 1;
    // Reads one character with the string rule undone and moves `i` past it; false at the end of
    // the value or on a backslash that is not doubled.
    auto next_unescaped = [&](char& out) {
        if (i >= value.size())
            return false;
        if (value[i] == '\\') {
            if (i + 1 >= value.size() || value[i + 1] != '\\')
                return false;
            out = '\\';
            i += 2;
            return true;
        }
        out = value[i++];
        return true;
    };
    for (;;) {
        char c;
        if (!next_unescaped(c))
            return std::nullopt;
        // Only a bare quote ends the argument; an escaped one is consumed by the branch below.
        if (c == '"')
            break;
        if (c == '\\') {
            if (!next_unescaped(c))
                return std::nullopt;
        } else if (c == '%') {
            if (i >= value.size() || value[i] != '%')
                return std::nullopt;
            ++i;
        }
        argument += c;
    }
    std::string_view rest = value.substr(i);
    if (!rest.empty() && rest.front() != ' ')
        return std::nullopt;
    // `rest` points into the caller's `value` and keeps its leading blank, so that text must
    // outlive the result.
    return ExecArgument { std::move(argument), rest };
}

std::string desktop_one_line(std::string_view text)
{
    std::string line;
    for (char c : text)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    return line;
}

Status write_desktop_entry(const std::string& path, std::string_view text)
{
    std::string temporary = path + ".new";
    // O_TRUNC reuses a temporary file left by an interrupted write.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return Error::from_errno("open " + temporary);
    bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // errno is saved at once, because close and unlink may overwrite it before the error is built.
    int saved = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        saved = errno;
    }
    // The rename replaces the old entry in one step, so a reader sees either the old text or the
    // new, and a failed write leaves the old entry in place.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        if (written)
            saved = errno;
        ::unlink(temporary.c_str());
        return Error::from_errno("write " + path, saved);
    }
    return {};
}

} // namespace kov::platform
