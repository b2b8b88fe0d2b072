/*
 * Chooses the capture back-end for the process and supplies two helpers, printable step names and
 * the test picture. The choice is made afresh on each call: an installed pointer wins, then a
 * synthetic back-end keyed by the profile's scene folder, then V4L2. Back-ends built here are
 * function statics, so references to them last until the process exits.
 */
#include "platform/video_capture.h"

#include "platform/profile.h"

#include <algorithm>
#include <atomic>

namespace kov::platform {

namespace {

// Not owned. References handed out earlier still point to the old back-end after a change, so it
// must outlive their use.
std::atomic<CaptureBackend*> g_backend { nullptr };

} // namespace

const char* to_string(CaptureStep step)
{
    switch (step) {
    case CaptureStep::Open: return "open";
    case CaptureStep::Busy: return "busy";
    case CaptureStep::FrameInterval: return "frame interval";
    case CaptureStep::Size: return "size";
    case CaptureStep::Input: return "input";
    case CaptureStep::Buffers: return "buffers";
    case CaptureStep::StreamOn: return "stream on";
    case CaptureStep::StreamOff: return "stream off";
    case CaptureStep::Stream: return "stream";
    }
    return "?";
}

CaptureBackend& capture_backend()
{
    if (CaptureBackend* installed = g_backend.load())
        return *installed;
    const Profile& current = profile();
    if (!current.video_devices.empty()) {
        // One per scene folder: a test process may move between machines.
        static std::mutex mutex;
        // Entries are never erased and sit behind unique_ptr, so a returned reference stays valid
        // once the lock is released.
        static std::map<std::string, std::unique_ptr<SyntheticCaptureBackend>> synthetic;
        std::lock_guard lock(mutex);
        auto& backend = synthetic[current.video_scenes];
        if (!backend)
            backend = std::make_unique<SyntheticCaptureBackend>(current.video_scenes);
        return *backend;
    }
    static V4l2CaptureBackend v4l2;
    return v4l2;
}

void set_capture_backend(CaptureBackend* backend)
{
    g_backend.store(backend);
}

std::vector<uint8_t> capture_test_pattern(CaptureSize size)
{
    if (size.width < 1 || size.height < 1)
        return {};
    std::vector<uint8_t> pixels(size_t(size.width) * size_t(size.height) * 3);
    // Blue, green, red per quarter: red top left, green top right, blue
    // bottom left, grey bottom right; a white mark in the top-left corner.
    static constexpr uint8_t quarters[4][3] = { { 0, 0, 255 }, { 0, 255, 0 }, { 255, 0, 0 }, { 128, 128, 128 } };
    // The floor of 1 keeps the mark present where a side is under 8 pixels.
    const int mark_width = std::max(1, size.width / 8);
    const int mark_height = std::max(1, size.height / 8);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            uint8_t* pixel = pixels.data() + (size_t(y) * size_t(size.width) + size_t(x)) * 3;
            const bool mark = x < mark_width && y < mark_height;
            // Row half plus column half: at 640x480, x 400 and y 100 give 0 + 1, the green
            // quarter.
            const int quarter = (y < size.height / 2 ? 0 : 2) + (x < size.width / 2 ? 0 : 1);
            for (int c = 0; c < 3; ++c)
                pixel[c] = mark ? 255 : quarters[quarter][c];
        }
    }
    return pixels;
}

} // namespace kov::platform
