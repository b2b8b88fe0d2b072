#include "camera/live_frame_buffers.h"

#include "foundation/camera_settings.h"
#include "foundation/object_names.h"
#include "platform/named_event.h"

#include <algorithm>
#include <cstring>

namespace kov {

using platform::Access;
using platform::ErrorCode;
using platform::make_error;
using platform::NamedEvent;
using platform::OpenMode;
using platform::SharedMapping;
using platform::Status;

namespace {

platform::Status check_camera(int camera)
{
    if (camera < 0 || camera >= kMaxCameras)
        return make_error(ErrorCode::InvalidArgument, "camera number " + std::to_string(camera) + " is outside 0..31");
    return {};
}

std::string numbered(std::string_view base, int camera, KernelObjectKind kind)
{
    return kernel_object_name(std::string(base) + std::to_string(camera), kind);
}

// Root-only: every program that reads or writes the live pictures runs as root.
platform::Result<SharedMapping> open_buffer(const std::string& name, size_t size, Access access)
{
    auto mapping = KOV_TRY(SharedMapping::open(name, OpenMode::OpenOrCreate, size, access, platform::Grant::CreatorOnly));
    if (mapping.size() < size)
        return make_error(ErrorCode::InvalidArgument,
            "\"" + name + "\" holds " + std::to_string(mapping.size()) + " bytes, fewer than the " + std::to_string(size) + " it needs");
    return mapping;
}

// The event when some process holds it; a closed event when nobody does.
platform::Result<NamedEvent> open_if_held(const std::string& name)
{
    auto event = NamedEvent::open(name, OpenMode::OpenExisting);
    if (!event && event.error().code == ErrorCode::NotFound)
        return NamedEvent {};
    return event;
}

} // namespace

std::string camera_frame_buffer_name(int camera) { return numbered("KOVRABufferCamera", camera, KernelObjectKind::FileMapping); }
std::string camera_comment_buffer_name(int camera) { return numbered("KOVRABufferComment", camera, KernelObjectKind::FileMapping); }
std::string preview_window_event_name(int camera) { return numbered("KOVRAPreviewWindowEvent", camera, KernelObjectKind::Event); }
std::string live_window_event_name(int camera) { return numbered("KOVRALiveWindowEvent", camera, KernelObjectKind::Event); }

platform::Result<CameraFrameBuffer> CameraFrameBuffer::open(int camera, Access access)
{
    KOV_TRY(check_camera(camera));
    CameraFrameBuffer buffer;
    buffer.m_mapping = KOV_TRY(open_buffer(camera_frame_buffer_name(camera), kCameraFrameBufferSize, access));
    return buffer;
}

Status CameraFrameBuffer::write(platform::FrameView frame)
{
    if (!frame.holds_its_size() || !platform::within_frame_limit(frame.width, frame.height))
        return make_error(ErrorCode::InvalidArgument,
            "a frame of " + std::to_string(frame.width) + " x " + std::to_string(frame.height) + " does not fit the frame buffer");
    auto target = m_mapping.writable_bytes();
    if (target.size() < kCameraFrameBufferSize)
        return make_error(ErrorCode::AccessDenied, "the frame buffer is mapped for reading only");
    auto header = platform::encode_frame_bitmap_header(frame.width, frame.height);
    std::memcpy(target.data(), header.data(), header.size());
    std::memcpy(target.data() + header.size(), frame.pixels.data(), platform::frame_size(frame.width, frame.height));
    return {};
}

Status CameraFrameBuffer::read(platform::Frame& into) const
{
    auto source = m_mapping.bytes();
    // The writer may change the header while we read; work from one copy of it.
    std::array<uint8_t, platform::kFrameBitmapHeaderSize> header_bytes;
    std::memcpy(header_bytes.data(), source.data(), header_bytes.size());
    auto header = KOV_TRY(platform::decode_frame_bitmap_header(header_bytes));
    into.resize(header.width, header.height);
    std::memcpy(into.pixels.data(), source.data() + header_bytes.size(), into.pixels.size());
    return {};
}

platform::Result<CameraCommentBuffer> CameraCommentBuffer::open(int camera)
{
    KOV_TRY(check_camera(camera));
    CameraCommentBuffer buffer;
    buffer.m_mapping = KOV_TRY(open_buffer(camera_comment_buffer_name(camera), kCameraCommentBufferSize, Access::ReadWrite));
    buffer.write({});
    return buffer;
}

void CameraCommentBuffer::write(std::string_view comment)
{
    auto target = m_mapping.writable_bytes().first(kCameraCommentBufferSize);
    size_t length = std::min(comment.size(), kCameraCommentBufferSize - 1);
    if (length > 0)
        std::memcpy(target.data(), comment.data(), length);
    std::memset(target.data() + length, 0, target.size() - length);
}

std::string CameraCommentBuffer::read() const
{
    auto source = m_mapping.bytes().first(kCameraCommentBufferSize);
    const char* text = reinterpret_cast<const char*>(source.data());
    return std::string(text, ::strnlen(text, source.size()));
}

LiveFramePublisher::LiveFramePublisher(int camera)
    : m_camera(camera)
{
}

Status LiveFramePublisher::OpenFrameBuffers()
{
    if (m_frame_buffer && m_comment_buffer)
        return {};
    auto frame_buffer = KOV_TRY(CameraFrameBuffer::open(m_camera, Access::ReadWrite));
    auto comment_buffer = KOV_TRY(CameraCommentBuffer::open(m_camera));
    m_frame_buffer.emplace(std::move(frame_buffer));
    m_comment_buffer.emplace(std::move(comment_buffer));
    return {};
}

bool LiveFramePublisher::HasReader()
{
    // Looking for an event nobody holds costs a failed open of each; a frame
    // thread asks at every frame.
    const auto now = platform::current_clock().steady_now();
    if (!m_reader_checked || now - *m_reader_checked >= kReaderCheckInterval) {
        m_has_reader = reader_holds_an_event();
        m_reader_checked = now;
    }
    return m_has_reader;
}

bool LiveFramePublisher::reader_holds_an_event() const
{
    for (const std::string& name : { preview_window_event_name(m_camera), live_window_event_name(m_camera) }) {
        auto event = open_if_held(name);
        // An event that cannot be opened is taken as held: the frame is made
        // and the publication says what went wrong.
        if (!event || event->is_open())
            return true;
    }
    return false;
}

Status LiveFramePublisher::PublishFrame(platform::FrameView frame, std::optional<std::string_view> comment)
{
    KOV_TRY(check_camera(m_camera));
    if (!frame.holds_its_size() || !platform::within_frame_limit(frame.width, frame.height))
        return make_error(ErrorCode::InvalidArgument,
            "a frame of " + std::to_string(frame.width) + " x " + std::to_string(frame.height) + " cannot be published");

    // Every reader opens or creates the event it waits for and holds it while
    // it waits. An event nobody holds has no waiter: making it only to set and
    // drop it would leave the same nothing behind, so only held events are set.
    // Without the preview event nothing is published; the live event is set
    // when it can be had.
    auto preview = open_if_held(preview_window_event_name(m_camera));
    if (!preview)
        return preview.error();
    auto live = open_if_held(live_window_event_name(m_camera));

    KOV_TRY(OpenFrameBuffers());
    KOV_TRY(m_frame_buffer->write(frame));
    if (comment)
        m_comment_buffer->write(*comment);

    if (preview->is_open())
        KOV_TRY(preview->set());
    if (live && live->is_open())
        KOV_TRY(live->set());
    return {};
}

} // namespace kov
