// Claims upload jobs as a second process beside the test: once FILE exists
// (at most 60 s) it claims jobs with a worker of its own until none is left
// free, printing "claimed PATH" for each, then "done".
// Usage: job_claimer FILE
#include "uplink/connection_worker.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    struct stat info;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::stat(argv[1], &info) != 0) {
        if (std::chrono::steady_clock::now() > end)
            return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kov::ConnectionWorker worker;
    worker.BuildCameraFolders();
    // A job the other claimer holds at this moment is skipped: it is theirs.
    for (;;) {
        const std::string path = worker.ClaimNextJob();
        if (!path.empty())
            std::printf("claimed %s\n", path.c_str());
        else if (!worker.HasWork())
            break;
    }
    std::printf("done\n");
    return 0;
}
