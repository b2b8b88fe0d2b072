// Runs an IP camera's engine on its record, with its preview on, as the
// camera module does while the web server wants pictures, in a process of
// its own, so that a benchmark can read the camera path's CPU time apart.
//
//   ip_camera_feed CAMERA
//       says "ready" once the engine has decoded a picture (or "error TEXT"
//       after 60 s without one), then runs until SIGTERM or SIGINT and says
//       "stopped" with the engine's counts: "stopped PICTURES FRAMES".
#include "camera/ip_camera.h"
#include "foundation/camera_settings.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

using namespace kov;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ip_camera_feed CAMERA\n");
        return 2;
    }
    // Taken by sigwait below: blocked before any thread exists, so every
    // thread of the engine inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    CameraSettings settings;
    settings.SetNumber(std::stoi(argv[1]));
    settings.Load();
    IpCamera camera(settings);
    camera.SetPreview(true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (camera.counts().frames == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (camera.counts().frames == 0) {
        std::printf("error no picture decoded in 60 s\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    camera.SetPreview(false);
    const auto counts = camera.counts();
    std::printf("stopped %llu %llu\n", static_cast<unsigned long long>(counts.pictures), static_cast<unsigned long long>(counts.frames));
    return 0;
}
