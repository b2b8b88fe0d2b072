// The engine of one IP camera. While its preview or detection is on, the
// fetcher's poll thread hands it every picture the camera sends; one picture
// per tick of its frame ticker is decoded (on its own thread) into the
// frame layout, turned when the record says so, run through detection and
// the picture storage, and published with the picture's comment to the
// camera's live frame buffers. While no reader holds the buffers' events
// and the record neither turns nor stamps the picture, only its brightness
// is decoded, for detection, and nothing is published. The camera counts as connected once a picture
// was decoded from it since the poll thread started or a fetch failed; a
// camera that loses its connection while armed is logged, once a minute.
//
// The owner's calls come from one thread; they wait at most for the picture
// under way. Stopping cancels the transfer and joins every thread; no thread
// is killed and no wait is unbounded.
#pragma once

#include "camera/camera_alarm.h"
#include "camera/camera_engine.h"
#include "camera/camera_http_fetcher.h"
#include "camera/frame_ticker.h"
#include "camera/live_frame_buffers.h"
#include "camera/picture_writer.h"
#include "foundation/camera_settings.h"
#include "foundation/history_logger.h"
#include "platform/jpeg_codec.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kov {

class IpCamera final : public CameraEngine {
public:
    explicit IpCamera(const CameraSettings& settings, PictureWriter& writer = file_picture_writer());
    ~IpCamera() override;
    IpCamera(const IpCamera&) = delete;
    IpCamera& operator=(const IpCamera&) = delete;

    // Prepare the camera's folders once; the first of the two switched on
    // starts the ticker and the poll thread, the last switched off stops them.
    void SetPreview(bool on) override;
    // Switching detection on starts the detection cycle afresh.
    void SetDetect(bool on) override;
    void ResetDetect() override;
    // Waits up to 5 s for a picture decoded after the call began: 1 when one
    // came and the camera has posted no alarm, else 0 ("Could not connect to
    // camera %s !" in the error log when none came, and a line with the
    // cause after it).
    int Check() override;
    // A new endpoint takes a new HTTP session (and restarts the poll thread).
    void UseSettings(const CameraSettings& settings) override;

    bool connected() const { return m_connected.load(); }
    bool running() const { return m_preview || m_detect; }

    // What the engine did with the pictures it received, for diagnostics.
    struct Counts {
        uint64_t pictures { 0 };    // cut out of the answers
        uint64_t frames { 0 };      // decoded and handed on
        uint64_t undecodable { 0 }; // wanted, but could not be decoded
    };
    Counts counts() const;
    // The comment published with the frames.
    std::string comment() const;

private:
    void prepare_folders_once();
    void start_running();
    void stop_running();
    std::unique_ptr<CameraHttpFetcher> make_fetcher();

    // The poll thread's side.
    void on_picture(JpegPicture&& picture);
    void on_fetch_end(FetchOutcome outcome);
    void take_comment(const JpegComment& comment);
    void process(const JpegPicture& picture);
    void log_limited(std::optional<platform::SteadyTime>& last, const std::string& text);

    // Guards the settings, the storage, the comment, the logger and the
    // decoder's memory: the poll thread holds it for one picture, the owner's
    // calls for their step of the detection cycle.
    mutable std::mutex m_mutex;
    CameraSettings m_settings;
    CameraAlarm m_alarm;
    HistoryLogger m_logger;
    LiveFramePublisher m_publisher;
    std::string m_comment;
    platform::JpegPicture m_decoded;
    std::optional<platform::SteadyTime> m_last_decode_line;
    std::optional<platform::SteadyTime> m_last_publish_line;
    std::optional<platform::SteadyTime> m_last_loss_line;

    bool m_preview { false };
    bool m_detect { false };
    bool m_folders_prepared { false };
    std::atomic<bool> m_connected { false };
    std::atomic<uint64_t> m_pictures { 0 };
    std::atomic<uint64_t> m_frames { 0 };
    std::atomic<uint64_t> m_undecodable { 0 };

    FrameTicker m_ticker;
    CameraEndpoint m_endpoint;
    // Last, so that its poll thread ends before anything it uses goes.
    std::unique_ptr<CameraHttpFetcher> m_fetcher;
};

// The engine for an IP camera's record, as the camera list makes it.
std::unique_ptr<CameraEngine> make_ip_camera(const CameraSettings& settings);

} // namespace kov
