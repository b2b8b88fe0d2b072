// The cameras' live pictures as the web server serves them: each camera's
// frame buffer, comment buffer and live event (held while the server wants
// frames, so that the camera module publishes them), the number and arrival
// time of its newest frame, and the pictures made of it. Every picture of a
// frame is made at most once, when someone first wants it, and shared by
// every request and stream part that wants the same frame; the newest good
// JPEG is also the camera's cached picture.
//
// Nothing waits here: a want that cannot be met at once is parked, and its
// delivery runs later on the loop's thread, when the next frame arrives or
// when the wait has run out. Only the loop's thread uses it.
#pragma once

#include "camera/live_frame_buffers.h"
#include "platform/clock.h"
#include "platform/event_bridge.h"
#include "platform/event_loop.h"
#include "platform/frame.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kov::web {

enum class LiveKind {
    Jpeg,
    Gif,
    Wbmp,
};

inline constexpr int kLiveJpegQuality = 55;
// A frame is fresh this long after it arrived: a picture of it is given at once.
inline constexpr auto kFreshFrameAge = std::chrono::seconds(2);
// How long a want waits for the next frame.
inline constexpr auto kLiveJpegWait = std::chrono::seconds(15);
inline constexpr auto kLivePhoneWait = std::chrono::milliseconds(1200);

struct LivePicture {
    std::shared_ptr<const std::string> bytes; // nothing to serve when null or empty
    uint64_t frame { 0 };                     // the frame it shows; 0 for the placeholder
};

// What a request or stream part wants of a camera.
struct LiveWant {
    int camera { 0 };
    LiveKind kind { LiveKind::Jpeg };
    // Set: only a frame newer than this one will do (a stream's next part,
    // the watching installation's next picture). Unset: a fresh frame will do.
    std::optional<uint64_t> newer_than;
    // Set: a wait that runs out gives no picture at all, never the last one
    // again or the placeholder (the watching installation, which must see a
    // camera that stopped as stopped).
    bool only_new { false };
};

class LivePictures {
public:
    using Delivery = std::function<void(LivePicture)>;
    // Called with true when the first camera is prepared, with false once
    // every camera has been released.
    using PreviewRequest = std::function<void(bool)>;

    LivePictures(platform::EventLoop& loop, std::string data_folder, PreviewRequest preview_request);
    ~LivePictures();
    LivePictures(const LivePictures&) = delete;
    LivePictures& operator=(const LivePictures&) = delete;

    // The first step of every live picture: maps the camera's buffers, holds
    // its live event and asks for previews. False when the buffers cannot be
    // had (no picture can be made).
    bool Prepare(int camera);

    // A picture now, or nothing: then the want is parked and `delivery` runs
    // once, later, unless the returned ticket is cancelled first.
    struct Ticket {
        int camera { -1 };
        uint64_t id { 0 };
    };
    std::optional<LivePicture> Take(const LiveWant&, Delivery delivery, Ticket& ticket);
    void Cancel(const Ticket&);

    // A connection that uses the camera (a parked request, a stream) holds it;
    // a camera is released only while nobody holds it.
    void Hold(int camera);
    void Unhold(int camera);

    // The last session has gone: every camera nobody holds is released now,
    // each held one when its last holder lets go (unless a camera is prepared
    // again first).
    void ReleaseWhenIdle();
    // At shutdown: everything goes, parked wants without their delivery.
    void ReleaseAll();

    // The camera's comment buffer's text ("" when not prepared).
    std::string Comment(int camera) const;
    // The number of the camera's newest frame (0: none since prepared).
    uint64_t NewestFrame(int camera) const;
    bool IsPrepared(int camera) const;
    // How many wants of the camera are parked.
    size_t WaitingWants(int camera) const;
    // How many JPEG pictures were made of frames, over all cameras.
    uint64_t jpeg_encodings() const { return m_jpeg_encodings; }

private:
    struct Waiter {
        LiveKind kind;
        bool only_new;
        Delivery delivery;
        platform::EventLoop::TimerId timer;
    };
    struct Camera {
        std::optional<CameraFrameBuffer> frames;
        std::optional<CameraCommentBuffer> comments;
        bool watched { false };
        uint64_t frame_number { 0 };
        std::optional<platform::SteadyTime> frame_time;
        bool had_picture { false };
        platform::Frame frame; // the newest frame as read
        uint64_t frame_read_for { 0 };
        bool frame_ok { false };
        // The pictures of frame `made_for[kind]`, null when making it failed.
        std::array<std::shared_ptr<const std::string>, 3> made;
        std::array<uint64_t, 3> made_for {};
        std::shared_ptr<const std::string> cached; // the newest good JPEG
        uint64_t cached_frame { 0 };
        std::map<uint64_t, Waiter> waiters;
        int holders { 0 };
    };

    void on_frame(int camera);
    void on_timeout(int camera, uint64_t id);
    // The picture of the newest frame, made when it was not yet.
    LivePicture picture_of_frame(int camera, LiveKind);
    // What is given when no new frame came or none could be made.
    LivePicture fallback(int camera, LiveKind);
    LivePicture placeholder(LiveKind);
    void release(int camera);
    void after_release();

    platform::EventLoop& m_loop;
    std::string m_data_folder;
    PreviewRequest m_preview_request;
    std::unique_ptr<platform::EventBridge> m_bridge;
    std::array<Camera, 32> m_cameras;
    uint64_t m_next_ticket { 1 };
    uint64_t m_frames_seen { 0 };
    uint64_t m_jpeg_encodings { 0 };
    bool m_preview_requested { false };
    bool m_release_pending { false };
};

} // namespace kov::web
