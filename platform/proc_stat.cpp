/*
 * Picks a few numbers out of a process's one-line stat text in /proc and can turn its two CPU
 * counters into seconds. The text is read once into a fixed buffer and then walked by position, so
 * a field is known only by its count from the left. A text that ends early or holds a malformed
 * number gives an error, never a partly filled result.
 */
#include "platform/proc_stat.h"

#include "platform/unique_fd.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace kov::platform {

Result<ProcStat> read_proc_stat(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return Error::from_errno(path);
    char buffer[1024];
    ssize_t length;
    do
        length = ::read(fd.get(), buffer, sizeof buffer - 1);
    while (length < 0 && errno == EINTR);
    if (length < 0)
        return Error::from_errno(path);
    std::string_view text(buffer, size_t(length));

    // The command name is in parentheses and may itself hold ") ": the fields
    // after it start at the last ')'.
    auto close = text.rfind(')');
    if (close == std::string_view::npos)
        return make_error(ErrorCode::Io, path + ": unreadable");
    text.remove_prefix(close + 1);

    // Fields from the third on: state, ppid (4), ... utime (14), stime (15),
    // ... starttime (22).
    ProcStat stat;
    stat.pid = pid;
    // The pid and the name are already behind. The count is raised before it is tested, so the
    // first item after the ')' is field 3 and the loop stops once field 22 is taken.
    int field = 2;
    while (!text.empty() && field < 22) {
        while (!text.empty() && text.front() == ' ')
            text.remove_prefix(1);
        auto end = text.find(' ');
        auto item = text.substr(0, end);
        ++field;
        if (field == 3 && !item.empty())
            stat.state = item.front();
        if (field == 4 || field == 14 || field == 15 || field == 22) {
            uint64_t value = 0;
            auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
            // The number must fill the whole item: "12x", an empty item or a value too large for
            // 64 bits is refused.
            if (ec != std::errc() || ptr != item.data() + item.size())
                return make_error(ErrorCode::Io, path + ": unreadable field " + std::to_string(field));
            if (field == 4)
                stat.parent = static_cast<pid_t>(value);
            else if (field == 14)
                stat.utime = value;
            else if (field == 15)
                stat.stime = value;
            else
                stat.start_time = value;
        }
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    if (field < 22)
        return make_error(ErrorCode::Io, path + ": too few fields");
    return stat;
}

double cpu_seconds(const ProcStat& stat)
{
    // With 100 ticks a second, utime 250 and stime 50 give 3.0 seconds.
    return double(stat.utime + stat.stime) / double(::sysconf(_SC_CLK_TCK));
}

} // namespace kov::platform
