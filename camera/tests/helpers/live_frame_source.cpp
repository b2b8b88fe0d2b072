// Publishes frames into a camera's live frame buffers as the camera module
// does, for the web server's tests and benchmarks.
//
//   live_frame_source CAMERA RATE COUNT PICTURE.jpg...
//       decodes the pictures, says "ready", then publishes RATE frames a
//       second (the clock seam's time, so the profile's time_scale speeds it
//       up), the pictures in turn, each stamped with its number (from 1; see
//       camera/tests/live_frame_stamp.h); COUNT frames, or for ever with 0.
//       Says "done" at the end.
#include "camera/live_frame_buffers.h"
#include "camera/tests/live_frame_stamp.h"
#include "platform/clock.h"
#include "platform/jpeg_codec.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace kov;
using namespace kov::platform;

namespace {

void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: live_frame_source CAMERA RATE COUNT PICTURE.jpg...\n");
        return 2;
    }
    int camera = std::atoi(argv[1]);
    double rate = std::atof(argv[2]);
    long count = std::atol(argv[3]);
    if (rate <= 0) {
        std::fprintf(stderr, "live_frame_source: the rate must be above 0\n");
        return 2;
    }
    std::vector<Frame> frames;
    for (int i = 4; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        auto picture = decode_jpeg(bytes);
        if (!picture.ok()) {
            std::fprintf(stderr, "live_frame_source: %s: %s\n", argv[i], picture.error().message.c_str());
            return 1;
        }
        frames.push_back(std::move(picture->frame));
    }
    LiveFramePublisher publisher(camera);
    if (!publisher.OpenFrameBuffers().ok()) {
        std::fprintf(stderr, "live_frame_source: cannot open camera %d's buffers\n", camera);
        return 1;
    }
    say("ready");
    auto interval = std::chrono::duration_cast<Millis>(std::chrono::duration<double>(1.0 / rate));
    Frame frame;
    for (long number = 1; count == 0 || number <= count; ++number) {
        frame = frames[size_t(number - 1) % frames.size()];
        kov::testing::stamp_frame(frame, uint32_t(number));
        (void)publisher.PublishFrame(frame);
        sleep_for(interval);
    }
    say("done");
    return 0;
}
