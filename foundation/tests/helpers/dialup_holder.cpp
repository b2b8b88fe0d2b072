// Holds one use of the dial-up line and runs the steps given on the command
// line, one result line per step on standard output, so that tests can share
// the line between real processes. Ends by destroying the holder, which gives
// a use still held back.
//
//   connect [MS]               -> connect CODE (MS: the dial's time-out)
//   connect-until FILE [MS]    -> connect CODE; the dial is cancelled once FILE exists
//   hangup                     -> hangup
//   await FILE                 -> go, once FILE exists (at most 60 s)
#include "foundation/dialup_line.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

constexpr auto kAwaitBound = std::chrono::seconds(60);
constexpr auto kLookStep = std::chrono::milliseconds(2);

bool exists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

bool await_file(const std::string& path, const std::atomic<bool>* still_wanted = nullptr)
{
    const auto end = std::chrono::steady_clock::now() + kAwaitBound;
    while (std::chrono::steady_clock::now() < end) {
        if (still_wanted && !still_wanted->load())
            return false;
        if (exists(path))
            return true;
        std::this_thread::sleep_for(kLookStep);
    }
    return false;
}

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

kov::platform::Millis timeout_at(const std::vector<std::string>& args, size_t at)
{
    return at < args.size() ? kov::platform::Millis(std::stoll(args[at])) : kov::kDefaultDialTimeout;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    kov::DialUpLine line;
    for (size_t at = 0; at < args.size(); ++at) {
        const std::string& step = args[at];
        if (step == "connect") {
            const bool timed = at + 1 < args.size() && std::isdigit(static_cast<unsigned char>(args[at + 1][0]));
            const auto timeout = timed ? timeout_at(args, ++at) : kov::kDefaultDialTimeout;
            say("connect " + std::to_string(line.Connect(nullptr, timeout)));
        } else if (step == "connect-until" && at + 1 < args.size()) {
            const std::string cancel_file = args[++at];
            const bool timed = at + 1 < args.size() && std::isdigit(static_cast<unsigned char>(args[at + 1][0]));
            const auto timeout = timed ? timeout_at(args, ++at) : kov::kDefaultDialTimeout;
            std::atomic<bool> run { true };
            std::atomic<bool> watching { true };
            std::thread watcher([&] {
                if (await_file(cancel_file, &watching))
                    run = false;
            });
            const int code = line.Connect(&run, timeout);
            watching = false;
            watcher.join();
            say("connect " + std::to_string(code));
        } else if (step == "hangup") {
            line.HangUp();
            say("hangup");
        } else if (step == "await" && at + 1 < args.size()) {
            if (!await_file(args[++at]))
                return 3;
            say("go");
        } else {
            std::fprintf(stderr, "dialup_holder: unknown step %s\n", step.c_str());
            return 2;
        }
    }
    return 0;
}
