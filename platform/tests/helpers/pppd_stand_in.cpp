// Stands in for pppd in the dialer's tests. It takes pppd's arguments, and
// reads what to do from the comment line "# stand-in WORDS" of the peers
// file named by "file":
//   record=PATH       append "args ...", "fds ...", "password ..." and "pid N" lines there
//   pid-folder=PATH   where "ppp-<linkname>.pid" goes
//   succeed           detach: a child holds the link until SIGTERM, then removes its pid file
//   fail=N            end with status N
//   stall             wait until ended
//   ignore-term       the stand-in (or its link) ignores SIGTERM
// Without "file" ("hold" as the first argument) it only waits until killed,
// carrying whatever else its command line says.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string g_pid_file;

void append(const std::string& path, const std::string& line)
{
    if (path.empty())
        return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

std::string open_descriptors()
{
    std::string list;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return list;
    while (dirent* entry = ::readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd <= 2 || fd == ::dirfd(folder))
            continue;
        list += (list.empty() ? "" : " ") + std::to_string(fd);
    }
    ::closedir(folder);
    return list;
}

std::string read_descriptor(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    return text;
}

void remove_pid_file_and_end(int)
{
    if (!g_pid_file.empty())
        ::unlink(g_pid_file.c_str());
    ::_exit(0);
}

[[noreturn]] void wait_forever()
{
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "hold")
        wait_forever();

    std::string peers, linkname;
    int password_fd = -1;
    for (size_t at = 0; at + 1 < args.size(); ++at) {
        if (args[at] == "file")
            peers = args[at + 1];
        else if (args[at] == "linkname")
            linkname = args[at + 1];
        else if (args[at] == "passwordfd")
            password_fd = std::atoi(args[at + 1].c_str());
    }
    std::string record, pid_folder, action = "fail=1";
    bool ignore_term = false;
    std::ifstream in(peers);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    in.close(); // so that the descriptors listed below are only what pppd would get
    for (const std::string& line : lines) {
        if (line.rfind("# stand-in ", 0) != 0)
            continue;
        std::istringstream words(line.substr(11));
        for (std::string word; words >> word;) {
            if (word.rfind("record=", 0) == 0)
                record = word.substr(7);
            else if (word.rfind("pid-folder=", 0) == 0)
                pid_folder = word.substr(11);
            else if (word == "ignore-term")
                ignore_term = true;
            else
                action = word;
        }
    }

    std::string joined;
    for (const auto& arg : args)
        joined += " " + arg;
    append(record, "args" + joined);
    append(record, "fds " + open_descriptors());
    if (password_fd >= 0)
        append(record, "password " + read_descriptor(password_fd));
    append(record, "pid " + std::to_string(::getpid()));
    if (ignore_term)
        ::signal(SIGTERM, SIG_IGN);

    if (action.rfind("fail=", 0) == 0)
        return std::atoi(action.c_str() + 5);
    if (action == "stall")
        wait_forever();
    if (action != "succeed")
        return 1;

    // Detach as pppd's "updetach" does: the parent ends once the link is up.
    int ready[2];
    if (::pipe(ready) != 0)
        return 1;
    const pid_t link = ::fork();
    if (link < 0)
        return 1;
    if (link == 0) {
        ::close(ready[0]);
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        g_pid_file = pid_folder + "/ppp-" + linkname + ".pid";
        if (!ignore_term)
            ::signal(SIGTERM, remove_pid_file_and_end);
        append(record, "link " + std::to_string(::getpid()));
        std::ofstream(g_pid_file) << ::getpid() << "\n";
        ::chmod(g_pid_file.c_str(), 0644);
        (void)!::write(ready[1], "u", 1);
        ::close(ready[1]);
        wait_forever();
    }
    ::close(ready[1]);
    char up = 0;
    return ::read(ready[0], &up, 1) == 1 ? 0 : 1;
}
