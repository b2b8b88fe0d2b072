// Reads a camera's live frame buffers as the web server and the preview
// windows do, one result line per step on standard output.
//
//   live_frame_reader read CAMERA COUNT
//       maps both buffers, opens or creates both events, says "ready"; then
//       COUNT times: watches for the live event, notes whether the preview
//       event was set already, reads frame and comment, resets both events and says
//       "frame WIDTH HEIGHT FINGERPRINT preview-first|live-first COMMENT"
//       (or "error TEXT").
//   live_frame_reader open CAMERA
//       says "frame opened|denied|error TEXT", then the same for "comment".
#include "camera/live_frame_buffers.h"
#include "camera/tests/frame_fingerprint.h"
#include "platform/named_event.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace kov;
using namespace kov::platform;

namespace {

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string describe(const Error& error)
{
    return error.code == ErrorCode::AccessDenied ? "denied" : "error " + error.message;
}

int read_frames(int camera, int count)
{
    auto frame_buffer = CameraFrameBuffer::open(camera, Access::ReadOnly);
    auto comment_buffer = CameraCommentBuffer::open(camera);
    auto preview = NamedEvent::open(preview_window_event_name(camera), OpenMode::OpenOrCreate);
    auto live = NamedEvent::open(live_window_event_name(camera), OpenMode::OpenOrCreate);
    if (!frame_buffer || !comment_buffer || !preview || !live) {
        say("error cannot open the buffers or events");
        return 1;
    }
    say("ready");
    Frame frame;
    for (int i = 0; i < count; ++i) {
        // Spinning instead of sleeping in a wait sees the live event the
        // moment it is set, so a preview event set only after it shows.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!live->is_set()) {
            if (std::chrono::steady_clock::now() > give_up) {
                say("error no frame");
                return 1;
            }
        }
        bool preview_first = preview->is_set();
        auto read = frame_buffer->read(frame);
        std::string comment = comment_buffer->read();
        (void)live->reset();
        (void)preview->reset();
        if (!read) {
            say("error " + read.error().message);
            continue;
        }
        say("frame " + std::to_string(frame.width) + " " + std::to_string(frame.height) + " " + kov::testing::frame_fingerprint(frame)
            + (preview_first ? " preview-first " : " live-first ") + comment);
    }
    return 0;
}

int open_buffers(int camera)
{
    auto frame_buffer = CameraFrameBuffer::open(camera, Access::ReadWrite);
    say(frame_buffer ? "frame opened" : "frame " + describe(frame_buffer.error()));
    auto comment_buffer = CameraCommentBuffer::open(camera);
    say(comment_buffer ? "comment opened" : "comment " + describe(comment_buffer.error()));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    int camera = argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode == "read" && argc > 3)
        return read_frames(camera, std::atoi(argv[3]));
    if (mode == "open")
        return open_buffers(camera);
    std::fprintf(stderr, "usage: live_frame_reader read CAMERA COUNT | open CAMERA\n");
    return 2;
}
