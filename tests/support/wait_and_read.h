// Small things nearly every test needs: a file's whole text, how often a
// text holds a part, and a bounded wait for a condition (a hang fails the
// test instead of stalling it; no test ever sleeps a fixed time for a result).
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kov::testing {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The lines of a text, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// How many times `part` occurs in `text`, without overlaps.
// The names of the regular files in `folder` that end with `suffix`, sorted.
inline std::vector<std::string> files_in(const std::string& folder, const std::string& suffix)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.ends_with(suffix))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline size_t count_of(std::string_view text, std::string_view part)
{
    if (part.empty())
        return 0;
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Waits in real time until `done` holds, looking every `poll`; false once
// `bound` has passed without it.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(60),
    std::chrono::milliseconds poll = std::chrono::milliseconds(5))
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(poll);
    }
    return done();
}

// The calling thread's kernel id, for thread_sleeps_on_a_lock().
inline pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread `tid` of this process sleeps in the kernel waiting on a
// futex (a mutex, shared or not, or a condition): the event that shows a
// thread has reached a wait, where a sleep would only guess it.
inline bool thread_sleeps_on_a_lock(pid_t tid)
{
    return read_file("/proc/self/task/" + std::to_string(tid) + "/syscall").rfind(std::to_string(SYS_futex) + " ", 0) == 0;
}

} // namespace kov::testing
