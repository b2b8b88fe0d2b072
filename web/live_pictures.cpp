/*
 * Turns a camera's newest frame into JPEG, GIF or WBMP bytes that many answers can share. Prepare
 * opens the camera's buffers and watches its frame event; Take then answers at once or parks the
 * want with a timer. A parked want ends when on_frame or on_timeout calls its delivery, or when
 * Cancel or ReleaseAll drops it uncalled. Hold and Unhold count a camera's users, so that
 * ReleaseWhenIdle can leave a camera in use open until its last user goes. Frame events and timers
 * come back through the one event loop.
 */
#include "web/live_pictures.h"

#include "platform/file_names.h"
#include "platform/jpeg_codec.h"
#include "platform/paths.h"
#include "platform/shared_file.h"
#include "web/info_block_segment.h"
#include "web/phone_pictures.h"

#include <utility>
#include <vector>

namespace kov::web {

namespace {

// The kind's value is its place in made and made_for, so a new kind needs room in both.
size_t index_of(LiveKind kind)
{
    return size_t(kind);
}

std::shared_ptr<const std::string> as_picture(const std::vector<uint8_t>& bytes)
{
    return std::make_shared<const std::string>(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A file's bytes, at most `limit` of them; nothing when it cannot be read.
std::shared_ptr<const std::string> read_picture_file(const std::string& path, size_t limit)
{
    // The zero lock bound keeps the event loop from waiting for a busy file; the caller gets no
    // bytes instead.
    auto file = platform::SharedFile::open(path, platform::FileAccess::Read, platform::FileShare::Read,
        platform::FileDisposition::OpenExisting, { .lock_bound = platform::Millis(0) });
    if (!file.ok())
        return nullptr;
    auto bytes = file->read_all();
    if (!bytes.ok())
        return nullptr;
    if (bytes->size() > limit)
        bytes->resize(limit);
    return std::make_shared<const std::string>(std::move(*bytes));
}

} // namespace

LivePictures::LivePictures(platform::EventLoop& loop, std::string data_folder, PreviewRequest preview_request)
    : m_loop(loop)
    , m_data_folder(std::move(data_folder))
    , m_preview_request(std::move(preview_request))
{
}

LivePictures::~LivePictures()
{
    // Whoever asked for the callbacks may be going too.
    m_preview_request = nullptr;
    ReleaseAll();
}

bool LivePictures::Prepare(int camera)
{
    if (camera < 0 || camera >= int(m_cameras.size()))
        return false;
    Camera& c = m_cameras[camera];
    // A new want calls off a pending release for the other cameras too: their last Unhold then
    // leaves them open.
    m_release_pending = false;
    if (!c.frames) {
        // Both buffers are opened before either is stored, so a camera with frames also has its
        // comments, and a failed attempt leaves nothing half prepared.
        auto frames = CameraFrameBuffer::open(camera, platform::Access::ReadOnly);
        auto comments = CameraCommentBuffer::open(camera);
        if (!frames.ok() || !comments.ok())
            return false;
        c.frames = std::move(*frames);
        c.comments = std::move(*comments);
    }
    // The flag is set only when the watch succeeds, so a later Prepare tries again after a
    // failure.
    if (!c.watched) {
        if (!m_bridge) {
            auto bridge = platform::EventBridge::create(m_loop);
            if (bridge.ok())
                m_bridge = std::move(*bridge);
        }
        // Without the event the camera still has pictures: its waits run out.
        if (m_bridge && m_bridge->watch(live_window_event_name(camera), [this, camera] { on_frame(camera); }).ok())
            c.watched = true;
    }
    // One request covers all cameras and stands until after_release withdraws it.
    if (!m_preview_requested) {
        m_preview_requested = true;
        if (m_preview_request)
            m_preview_request(true);
    }
    return true;
}

bool LivePictures::IsPrepared(int camera) const
{
    return camera >= 0 && camera < int(m_cameras.size()) && m_cameras[camera].frames.has_value();
}

size_t LivePictures::WaitingWants(int camera) const
{
    return camera >= 0 && camera < int(m_cameras.size()) ? m_cameras[camera].waiters.size() : 0;
}

// A frame counts from its signal on, whether or not a picture could be made of it; 0 means that
// the camera is not prepared or has signalled no frame yet.
uint64_t LivePictures::NewestFrame(int camera) const
{
    return IsPrepared(camera) ? m_cameras[camera].frame_number : 0;
}

std::string LivePictures::Comment(int camera) const
{
    return IsPrepared(camera) && m_cameras[camera].comments ? m_cameras[camera].comments->read() : std::string();
}

void LivePictures::on_frame(int camera)
{
    Camera& c = m_cameras[camera];
    // The reset comes before the frame is read: a signal that arrives during the reading or
    // encoding is not wiped out by it.
    if (auto* event = m_bridge ? m_bridge->event(live_window_event_name(camera)) : nullptr)
        (void)event->reset();
    // Numbers are never reused, not even after a release, so a number a
    // client kept from before never passes for a newer frame.
    c.frame_number = ++m_frames_seen;
    c.frame_time = platform::current_clock().steady_now();
    // Every parked want of the camera gets the new frame; a delivery may
    // park again, which then waits for the frame after this one.
    auto waiters = std::exchange(c.waiters, {});
    for (auto& [id, waiter] : waiters) {
        m_loop.cancel_timer(waiter.timer);
        // The picture is made once per kind: three parked JPEG wants cost one encoding and share
        // its bytes.
        waiter.delivery(picture_of_frame(camera, waiter.kind));
    }
}

void LivePictures::on_timeout(int camera, uint64_t id)
{
    Camera& c = m_cameras[camera];
    auto found = c.waiters.find(id);
    if (found == c.waiters.end())
        return;
    // The want leaves the map before its delivery runs, so a Cancel made from within the delivery
    // finds nothing and the iterator is no longer needed.
    Waiter waiter = std::move(found->second);
    c.waiters.erase(found);
    // A want for new frames only gets no bytes rather than an old picture; the callers turn that
    // into a 503 or the end of the stream.
    if (waiter.only_new) {
        waiter.delivery(LivePicture {});
        return;
    }
    // The JPEG wait gives the cached picture; the phone pictures the one of
    // the current frame once the camera has had a picture.
    LivePicture picture = waiter.kind != LiveKind::Jpeg && c.had_picture ? picture_of_frame(camera, waiter.kind)
                                                                         : fallback(camera, waiter.kind);
    waiter.delivery(std::move(picture));
}

// Returns a picture at once, and then never calls the delivery, or returns nothing and fills the
// ticket. With newer_than the frame number decides: for 7, frame 7 parks the want and frame 8
// answers it, however old it is. Without it the age decides, so a frame of kFreshFrameAge or older
// also parks the want.
std::optional<LivePicture> LivePictures::Take(const LiveWant& want, Delivery delivery, Ticket& ticket)
{
    ticket = {};
    // A holder's camera is prepared already; only a new want prepares one.
    if (!IsPrepared(want.camera) && !Prepare(want.camera))
        return LivePicture {};
    Camera& c = m_cameras[want.camera];
    if (want.newer_than) {
        if (c.frame_number > *want.newer_than)
            return picture_of_frame(want.camera, want.kind);
    } else if (c.frame_time && platform::current_clock().steady_now() - *c.frame_time < kFreshFrameAge) {
        return picture_of_frame(want.camera, want.kind);
    }
    uint64_t id = m_next_ticket++;
    auto wait = want.kind == LiveKind::Jpeg ? platform::Millis(kLiveJpegWait) : platform::Millis(kLivePhoneWait);
    int camera = want.camera;
    auto timer = m_loop.add_timer(wait, [this, camera, id] { on_timeout(camera, id); });
    c.waiters.emplace(id, Waiter { want.kind, want.only_new, std::move(delivery), timer });
    ticket = { camera, id };
    return std::nullopt;
}

// Drops the want and its delivery uncalled. Ids come from a rising counter, so the ticket of a
// want already delivered matches no later one and cancelling it does nothing.
void LivePictures::Cancel(const Ticket& ticket)
{
    if (ticket.camera < 0 || ticket.camera >= int(m_cameras.size()))
        return;
    auto& waiters = m_cameras[ticket.camera].waiters;
    if (auto found = waiters.find(ticket.id); found != waiters.end()) {
        m_loop.cancel_timer(found->second.timer);
        waiters.erase(found);
    }
}

// Makes the picture of the current frame at most once per kind. The raw frame is read once per
// frame number and serves all kinds; made_for is set before the attempt, so a failure is
// remembered too and later wants for that frame go straight to the fallback.
LivePicture LivePictures::picture_of_frame(int camera, LiveKind kind)
{
    Camera& c = m_cameras[camera];
    size_t k = index_of(kind);
    if (c.made_for[k] == c.frame_number && c.frame_number != 0)
        return c.made[k] ? LivePicture { c.made[k], c.frame_number } : fallback(camera, kind);
    if (c.frame_read_for != c.frame_number) {
        c.frame_ok = c.frames && c.frames->read(c.frame).ok();
        c.frame_read_for = c.frame_number;
    }
    c.made_for[k] = c.frame_number;
    c.made[k] = nullptr;
    if (c.frame_ok) {
        if (kind == LiveKind::Jpeg) {
            ++m_jpeg_encodings;
            auto jpeg = platform::encode_jpeg(c.frame, kLiveJpegQuality);
            // A picture that would not fit the request's buffer counts as failed.
            if (jpeg.ok() && jpeg->size() <= kPictureBufferSize) {
                c.made[k] = as_picture(*jpeg);
                // Unlike made, which the next frame clears, this keeps the last good JPEG for
                // frames that fail.
                c.cached = c.made[k];
                c.cached_frame = c.frame_number;
            }
        } else {
            auto picture = make_phone_picture(c.frame, kind == LiveKind::Gif ? PhonePicture::Gif : PhonePicture::Wbmp);
            if (picture.ok())
                c.made[k] = as_picture(*picture);
        }
    }
    if (!c.made[k])
        return fallback(camera, kind);
    c.had_picture = true;
    return { c.made[k], c.frame_number };
}

// A cached JPEG goes out under its own frame number: if frame 8 cannot be encoded after 7 was, the
// answer says 7, and the session does not record 8 as sent.
LivePicture LivePictures::fallback(int camera, LiveKind kind)
{
    Camera& c = m_cameras[camera];
    if (kind == LiveKind::Jpeg && c.cached)
        return { c.cached, c.cached_frame };
    if (kind != LiveKind::Jpeg && c.had_picture) {
        size_t k = index_of(kind);
        if (c.made[k])
            return { c.made[k], c.made_for[k] };
    }
    return placeholder(kind);
}

LivePicture LivePictures::placeholder(LiveKind kind)
{
    auto jpeg = platform::join_path(m_data_folder, platform::kCameraStartPicture);
    if (!jpeg.ok())
        return {};
    // Frame number 0 marks a picture that came from no camera frame; the answers do not record it
    // as sent.
    if (kind == LiveKind::Jpeg)
        return { read_picture_file(*jpeg, kPictureBufferSize), 0 };
    // The phone placeholders are made once, beside the JPEG, and kept.
    auto made = convert_stored_picture(*jpeg, kind == LiveKind::Gif ? PhonePicture::Gif : PhonePicture::Wbmp);
    if (!made.ok())
        return {};
    return { read_picture_file(*made, kMaxStoredPictureBytes), 0 };
}

void LivePictures::Hold(int camera)
{
    if (camera >= 0 && camera < int(m_cameras.size()))
        ++m_cameras[camera].holders;
}

// The last user's leaving closes the camera only while a release is pending; otherwise it stays
// prepared for the next want.
void LivePictures::Unhold(int camera)
{
    if (camera < 0 || camera >= int(m_cameras.size()))
        return;
    Camera& c = m_cameras[camera];
    if (c.holders > 0 && --c.holders == 0 && m_release_pending) {
        release(camera);
        after_release();
    }
}

// Closes the unused cameras now and leaves the rest to Unhold. With cameras 0 and 2 open and 2
// held, 0 closes here, and the last Unhold of 2 closes it and withdraws the preview request.
void LivePictures::ReleaseWhenIdle()
{
    m_release_pending = true;
    for (int camera = 0; camera < int(m_cameras.size()); ++camera) {
        if (m_cameras[camera].holders == 0)
            release(camera);
    }
    after_release();
}

// Closes every camera whether held or not. The timers are cancelled first because their callbacks
// use this object, and the bridge goes last because release needs it to end the watches.
void LivePictures::ReleaseAll()
{
    for (int camera = 0; camera < int(m_cameras.size()); ++camera) {
        for (auto& [id, waiter] : m_cameras[camera].waiters)
            m_loop.cancel_timer(waiter.timer);
        m_cameras[camera].waiters.clear();
        m_cameras[camera].holders = 0;
        release(camera);
    }
    m_bridge.reset();
    m_release_pending = true;
    after_release();
}

void LivePictures::release(int camera)
{
    Camera& c = m_cameras[camera];
    if (c.watched && m_bridge)
        m_bridge->unwatch(live_window_event_name(camera));
    // Holders and parked wants survive the reset, so later Unhold calls still count correctly and
    // the running timers still find their wants. Pictures being sent live on through their shared
    // pointers.
    int holders = c.holders;
    auto waiters = std::move(c.waiters);
    c = Camera {};
    c.holders = holders;
    c.waiters = std::move(waiters);
}

void LivePictures::after_release()
{
    if (!m_release_pending)
        return;
    // One camera still open keeps the preview request and leaves the release pending.
    for (const auto& c : m_cameras) {
        if (c.frames)
            return;
    }
    m_release_pending = false;
    m_preview_requested = false;
    if (m_preview_request)
        m_preview_request(false);
}

} // namespace kov::web
