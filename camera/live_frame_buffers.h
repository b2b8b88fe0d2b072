// The live frame buffers of one camera (0..31): its newest frame and the
// comment of its picture in shared memory, and two events that say a new
// frame is there, for the web server and the preview windows. Only the camera
// module writes frames; the mappings are root-only, so that no other user can
// show pictures of their own. There is no lock: the writer fills both buffers
// completely before it sets the events ("KOVRAPreviewWindowEvent%d" first,
// then "KOVRALiveWindowEvent%d"), and each reader takes what it finds when its
// event wakes it (a reader may see a frame that is being overwritten).
#pragma once

#include "platform/clock.h"
#include "platform/frame.h"
#include "platform/result.h"
#include "platform/shared_mapping.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kov {

// The 44-byte bitmap header, then room for 800 x 600 pixels.
inline constexpr size_t kCameraFrameBufferSize = platform::kFrameBitmapHeaderSize + platform::kMaxFramePixelBytes;
inline constexpr size_t kCameraCommentBufferSize = 2048;
static_assert(kCameraFrameBufferSize == 1440044);

// The kernel-object names of camera n's buffers and events on this machine.
std::string camera_frame_buffer_name(int camera);
std::string camera_comment_buffer_name(int camera);
std::string preview_window_event_name(int camera);
std::string live_window_event_name(int camera);

// "KOVRABufferCamera%d": the 44-byte bitmap header, then the pixels.
class CameraFrameBuffer {
public:
    // Creates or opens camera n's frame buffer. Refuses a mapping too small
    // for an 800 x 600 frame, so that no write or read goes past it.
    static platform::Result<CameraFrameBuffer> open(int camera, platform::Access);

    // Writes the header, then the pixels (the frame's length; the rest of the
    // buffer keeps older content). Frames beyond 800 x 600 are refused.
    platform::Status write(platform::FrameView);
    // Copies the newest frame out; refuses a header that does not describe a
    // frame within 800 x 600.
    platform::Status read(platform::Frame& into) const;

    std::span<const std::byte> bytes() const { return m_mapping.bytes(); }

private:
    platform::SharedMapping m_mapping;
};

// "KOVRABufferComment%d": a zero-terminated text, the comment of the camera's
// last picture that had one (empty for a local camera).
class CameraCommentBuffer {
public:
    // Creates or opens camera n's comment buffer and fills it with zeros, as
    // every program that maps it does.
    static platform::Result<CameraCommentBuffer> open(int camera);

    // Rewrites the whole buffer: the text (cut to 2047 bytes) and zeros.
    void write(std::string_view comment);
    // The text up to the first zero byte.
    std::string read() const;

private:
    platform::SharedMapping m_mapping;
};

// The camera engine's side: hands each processed frame on. The buffers are
// mapped at the first publication and kept until the publisher is destroyed.
// The events are opened for each publication and closed again; an event that
// no reader holds is left alone, so a publication nobody waits for leaves no
// event behind. One frame thread per camera uses it.
class LiveFramePublisher {
public:
    explicit LiveFramePublisher(int camera);

    platform::Status OpenFrameBuffers();

    // Whether some reader holds the camera's preview or live event, i.e.
    // whether a frame published now would be seen: the camera engines make
    // and publish the colour frame only then. The events are looked for at
    // most once per kReaderCheckInterval, the answer kept in between, so a
    // reader that comes gets its first frame that much later at most.
    bool HasReader();

    // Copies the frame (and, for an IP camera, the comment of its picture)
    // into the buffers, then sets the preview event and then the live event.
    // Nothing is published when the preview event or the buffers cannot be had.
    platform::Status PublishFrame(platform::FrameView, std::optional<std::string_view> comment = std::nullopt);

    int camera() const { return m_camera; }

    static constexpr platform::Millis kReaderCheckInterval { 500 };

private:
    bool reader_holds_an_event() const;

    int m_camera;
    std::optional<platform::SteadyTime> m_reader_checked;
    bool m_has_reader { false };
    std::optional<CameraFrameBuffer> m_frame_buffer;
    std::optional<CameraCommentBuffer> m_comment_buffer;
};

} // namespace kov
