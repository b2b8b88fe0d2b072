#include "web/live_answers.h"

#include "platform/clock.h"
#include "platform/paths.h"
#include "web/content_types.h"
#include "web/dynamic_names.h"
#include "web/http_date.h"
#include "web/http_service_module.h"
#include "web/info_block_text.h"
#include "web/live_pictures.h"
#include "web/phone_pictures.h"
#include "web/request_socket.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace kov::web {

namespace {

// A picture many responses share; each keeps only its own place in it.
class PictureBody final : public ResponseBody {
public:
    explicit PictureBody(std::shared_ptr<const std::string> picture)
        : m_picture(std::move(picture))
    {
    }
    platform::Status fill(std::string& buffer, size_t room) override
    {
        size_t count = std::min(room, m_picture->size() - m_queued);
        buffer.append(*m_picture, m_queued, count);
        m_queued += count;
        return {};
    }
    bool finished() const override { return m_queued == m_picture->size(); }

private:
    std::shared_ptr<const std::string> m_picture;
    size_t m_queued { 0 };
};

// A connection that uses a camera holds it, so that its resources stay.
class CameraHold {
public:
    CameraHold(LivePictures& live, int camera)
        : m_live(live)
        , m_camera(camera)
    {
        m_live.Hold(camera);
    }
    ~CameraHold() { m_live.Unhold(m_camera); }
    CameraHold(const CameraHold&) = delete;
    CameraHold& operator=(const CameraHold&) = delete;

private:
    LivePictures& m_live;
    int m_camera;
};

// A parked live answer: its wait is cancelled when the connection ends first.
class LiveWait final : public ParkedWork {
public:
    LiveWait(LivePictures& live, int camera)
        : m_live(live)
        , m_hold(live, camera)
    {
    }
    ~LiveWait() override { m_live.Cancel(ticket); }
    LivePictures::Ticket ticket;

private:
    LivePictures& m_live;
    CameraHold m_hold;
};

LiveKind kind_of_name(const std::string& name)
{
    if (name == "live.gif")
        return LiveKind::Gif;
    if (name == "live.wbmp")
        return LiveKind::Wbmp;
    return LiveKind::Jpeg;
}

const char* extension_of_kind(LiveKind kind)
{
    return kind == LiveKind::Gif ? "gif" : kind == LiveKind::Wbmp ? "wbmp" : "jpg";
}

bool has_bytes(const LivePicture& picture)
{
    return picture.bytes && !picture.bytes->empty();
}

// A live picture as the answer: content type by the extension, its length,
// no caching (the session's mode, set by the dynamic names).
void write_live_picture(CRequestSocket& socket, HttpServiceModule& module, int camera, LiveKind kind, const LivePicture& picture)
{
    if (!has_bytes(picture)) {
        socket.WriteStatusOnly(503);
        return;
    }
    auto bytes = picture.bytes;
    if (kind == LiveKind::Jpeg)
        bytes = module.AddInfoBlock(camera, socket.request(), bytes);
    socket.WriteStatus(200);
    if (auto type = content_type_for(extension_of_kind(kind)))
        socket.WriteHeader("Content-type", *type);
    socket.WriteNumberHeader("Content-length", int64_t(bytes->size()));
    socket.WriteHeader("Last-Modified", format_http_date(platform::current_clock().now()));
    socket.QueueText("\r\n");
    socket.SetBody(std::make_unique<PictureBody>(std::move(bytes)));
    if (auto* session = socket.session(); session && picture.frame != 0)
        session->live_frames_sent[camera] = picture.frame;
}

void answer_live_picture(CRequestSocket& socket, HttpServiceModule& module, int camera, LiveKind kind)
{
    LivePictures& live = module.live_pictures();
    if (!live.Prepare(camera)) {
        socket.WriteStatusOnly(503);
        return;
    }
    LiveWant want { camera, kind, std::nullopt };
    // The watching installation asks again as soon as it has a picture: it
    // waits for the next frame once it has the newest, and is never given an
    // older one.
    want.only_new = kind == LiveKind::Jpeg && wants_info_block(socket.request().GetHeader("user-agent"));
    auto* session = socket.session();
    uint64_t newest = live.NewestFrame(camera);
    if (want.only_new && session && newest != 0 && session->live_frames_sent[camera] == newest)
        want.newer_than = newest;
    auto wait = std::make_unique<LiveWait>(live, camera);
    CRequestSocket* parked = &socket;
    auto picture = live.Take(
        want,
        [parked, &module, camera, kind](LivePicture picture) {
            write_live_picture(*parked, module, camera, kind, picture);
            parked->Resume();
        },
        wait->ticket);
    if (picture)
        write_live_picture(socket, module, camera, kind, *picture);
    else
        socket.Park(std::move(wait));
}

// The multipart stream: one JPEG picture per part, each of a frame newer than
// the last; a client that falls behind gets the newest frame next, never a queue.
// When no new frame comes in time, a browser gets the last one again; the
// watching installation's stream ends instead (`only_new`).
class StreamBody final : public ResponseBody {
public:
    StreamBody(CRequestSocket& socket, HttpServiceModule& module, int camera, bool only_new)
        : m_socket(socket)
        , m_module(module)
        , m_live(module.live_pictures())
        , m_camera(camera)
        , m_only_new(only_new)
        , m_hold(m_live, camera)
    {
    }
    ~StreamBody() override { m_live.Cancel(m_ticket); }

    // The first part's picture; the stream's head is already written.
    void start(const LivePicture& picture)
    {
        m_pending = kStreamPartHead;
        take(picture);
    }

    platform::Status fill(std::string& buffer, size_t room) override
    {
        while (room > 0) {
            if (m_pending_at < m_pending.size()) {
                size_t count = std::min(room, m_pending.size() - m_pending_at);
                buffer.append(m_pending, m_pending_at, count);
                m_pending_at += count;
                room -= count;
                continue;
            }
            if (m_picture && m_picture_at < m_picture->size()) {
                size_t count = std::min(room, m_picture->size() - m_picture_at);
                buffer.append(*m_picture, m_picture_at, count);
                m_picture_at += count;
                room -= count;
                continue;
            }
            if (m_waiting)
                return {};
            if (m_failed)
                return platform::make_error(platform::ErrorCode::NotFound, "the camera gives no picture");
            next_part();
        }
        return {};
    }
    bool finished() const override { return false; }
    bool waiting() const override { return m_waiting; }

private:
    void take(const LivePicture& picture)
    {
        if (!has_bytes(picture)) {
            m_failed = true;
            return;
        }
        m_picture = m_module.AddInfoBlock(m_camera, m_socket.request(), picture.bytes);
        m_picture_at = 0;
        m_pending_at = 0;
        if (picture.frame != 0)
            m_frame = picture.frame;
        // A stream keeps its session alive while it runs.
        if (auto* session = m_socket.session())
            session->last_access = platform::current_clock().now();
    }

    void next_part()
    {
        m_pending = std::string(kStreamPartSeparator) + kStreamPartHead;
        auto picture = m_live.Take(
            { m_camera, LiveKind::Jpeg, m_frame, m_only_new },
            [this](LivePicture picture) {
                m_ticket = {};
                m_waiting = false;
                take(picture);
                m_socket.Resume();
            },
            m_ticket);
        if (picture) {
            take(*picture);
            return;
        }
        m_waiting = true;
        m_picture.reset();
        m_pending_at = m_pending.size(); // the part head goes out with its picture
    }

    CRequestSocket& m_socket;
    HttpServiceModule& m_module;
    LivePictures& m_live;
    int m_camera;
    bool m_only_new;
    CameraHold m_hold;
    LivePictures::Ticket m_ticket;
    std::string m_pending; // the part head before the picture
    size_t m_pending_at { 0 };
    std::shared_ptr<const std::string> m_picture;
    size_t m_picture_at { 0 };
    uint64_t m_frame { 0 };
    bool m_waiting { false };
    bool m_failed { false };
};

void write_stream_start(CRequestSocket& socket, HttpServiceModule& module, int camera, bool only_new, const LivePicture& picture)
{
    if (!has_bytes(picture)) {
        socket.WriteStatusOnly(503);
        return;
    }
    // The stream's head has no common headers.
    socket.request().status_code = 200;
    socket.QueueText(kStreamHead);
    auto body = std::make_unique<StreamBody>(socket, module, camera, only_new);
    body->start(picture);
    socket.SetBody(std::move(body));
}

void answer_stream(CRequestSocket& socket, HttpServiceModule& module, int camera)
{
    LivePictures& live = module.live_pictures();
    if (!live.Prepare(camera)) {
        socket.WriteStatusOnly(503);
        return;
    }
    const bool only_new = wants_info_block(socket.request().GetHeader("user-agent"));
    auto wait = std::make_unique<LiveWait>(live, camera);
    CRequestSocket* parked = &socket;
    auto picture = live.Take(
        { camera, LiveKind::Jpeg, std::nullopt, only_new },
        [parked, &module, camera, only_new](LivePicture picture) {
            write_stream_start(*parked, module, camera, only_new, picture);
            parked->Resume();
        },
        wait->ticket);
    if (picture)
        write_stream_start(socket, module, camera, only_new, *picture);
    else
        socket.Park(std::move(wait));
}

// The stored JPEG beside a ".gif" or ".wbmp" address, when it is a plain file
// below the web root (no link anywhere on the way out of it).
std::optional<std::string> stored_jpeg_of(const std::string& web_root, const AdmittedAddress& admitted)
{
    size_t dot = admitted.address.rfind('.');
    if (dot == std::string::npos)
        return std::nullopt;
    std::string relative = admitted.address.substr(1, dot - 1) + ".jpg";
    auto resolved = platform::resolve_path(web_root, relative);
    if (!resolved.ok())
        return std::nullopt;
    char real_root[PATH_MAX];
    char real_file[PATH_MAX];
    struct stat status {};
    if (::lstat(resolved->c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    if (!::realpath(web_root.c_str(), real_root) || !::realpath(resolved->c_str(), real_file))
        return std::nullopt;
    if (std::string(real_file).rfind(std::string(real_root) + "/", 0) != 0)
        return std::nullopt;
    return std::string(real_file);
}

void convert_stored(CRequestSocket& socket, HttpServiceModule& module, const AdmittedAddress& admitted, PhonePicture kind)
{
    auto jpeg = stored_jpeg_of(module.WebRoot(), admitted);
    if (!jpeg)
        return; // no JPEG: whatever file the address names is served, or 404
    // The copy is made once and then served as a stored file.
    if (!convert_stored_picture(*jpeg, kind).ok())
        socket.WriteStatusOnly(404);
}

} // namespace

void set_live_actions(DynamicNames& names, HttpServiceModule& module)
{
    for (const char* name : { "live.jpg", "live.gif", "live.wbmp" }) {
        LiveKind kind = kind_of_name(name);
        names.set_action(name, [&module, kind](CRequestSocket& socket, const AdmittedAddress& admitted) {
            if (!socket.status_written() && !socket.parked())
                answer_live_picture(socket, module, *admitted.camera, kind);
        });
    }
    names.set_action("video.cgi", [&module](CRequestSocket& socket, const AdmittedAddress& admitted) {
        if (!socket.status_written() && !socket.parked())
            answer_stream(socket, module, *admitted.camera);
    });
    names.set_action(".gif", [&module](CRequestSocket& socket, const AdmittedAddress& admitted) {
        if (!socket.status_written() && !socket.parked())
            convert_stored(socket, module, admitted, PhonePicture::Gif);
    });
    names.set_action(".wbmp", [&module](CRequestSocket& socket, const AdmittedAddress& admitted) {
        if (!socket.status_written() && !socket.parked())
            convert_stored(socket, module, admitted, PhonePicture::Wbmp);
    });
}

} // namespace kov::web
