// What a camera does with every frame it takes, the same for the IP camera
// engine and the local capture camera: motion detection and the time stamp
// (ProcessFrame), then the detection cycle (StorePicture): the leave delay
// arms the camera, the first motion starts the enter delay and writes the
// alarm message, enter-delay pictures wait in the pre-alarm folder, and when
// the enter delay has run out the alarm is posted: history line, pre-alarm
// pictures numbered, the posting frame's picture stored, message posted;
// every later motion frame is stored as a numbered picture with its two
// upload jobs. A recording camera stores and
// logs "Motion" without alarm or uploads, and re-arms 600 s after posting.
//
// Runs on the engine's frame thread only; the delay timers' threads only set
// the armed and enter-done flags. Blocks only on file writes, each retried a
// bounded number of times. The settings object must outlive this one.
#pragma once

#include "camera/camera_messages.h"
#include "camera/delay_timer.h"
#include "camera/motion_detector.h"
#include "camera/picture_folders.h"
#include "camera/picture_writer.h"
#include "camera/time_stamp.h"
#include "foundation/camera_settings.h"
#include "foundation/history_logger.h"
#include "foundation/settings_store.h"
#include "platform/clock.h"
#include "platform/frame.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace kov {

// Which engine runs the camera: they differ in small ways (who creates the
// Alarm folder, how often SetDetect resets).
enum class CameraEngineKind { Ip, Local };

// How often a picture or job write is tried before the frame goes on.
inline constexpr int kStoreWriteAttempts = 3;
// Recording: the camera starts a new cycle this long after posting.
inline constexpr std::chrono::seconds kRecordingRearmDelay { 600 };

class CameraAlarm {
public:
    CameraAlarm(CameraSettings& settings, CameraEngineKind kind, PictureWriter& writer = file_picture_writer());
    ~CameraAlarm();
    CameraAlarm(const CameraAlarm&) = delete;
    CameraAlarm& operator=(const CameraAlarm&) = delete;

    // Creates the folders, rewrites the camera index page, empties the
    // pre-alarm folder.
    platform::Status PrepareFolders();
    // Switches detection on or off (see the engines for when it resets).
    void SetDetect(bool on);
    bool detecting() const { return m_detect; }
    // Starts the cycle over by the system's alarm state: On keeps the leave
    // delay, Alarm counts as posted, any other state disarms. The timers stop
    // before any flag is written, and the cycle's pre-alarm pictures go.
    void ResetDetect();

    // Detection, then the time stamp drawn into the frame (so that the stamp
    // never counts as motion). Returns the motion of this frame.
    bool ProcessFrame(platform::Frame& frame);
    // Detection alone, on the frame's brightness: for a frame that nobody
    // sees, with no time stamp to draw.
    bool ProcessGrey(platform::GreyFrameView frame);
    // The detection cycle for the last processed frame. The IP engine hands
    // the picture's bytes; the local engine its frame, encoded only when a
    // picture is stored.
    void StorePicture(std::span<const uint8_t> picture);
    void StorePicture(platform::FrameView frame);

    bool alarm_posted() const { return m_alarm_posted != 0; }

    // The steps of storing that reach the disk: an enter-delay picture
    // written; and in the order a posting frame does them: pre-alarm pictures
    // moved (each with its jobs), the frame's picture and jobs, the folders
    // synced, then the message posted.
    enum class StoreStep { PrealarmPictureWritten, PrealarmPictureMoved, PictureWritten, JobWritten, FoldersSynced };
    // Called after each step (tests stop a process there); the posting's own
    // steps are the messages' (CameraMessages::set_step_observer).
    void set_step_observer(std::function<void(StoreStep)> observer) { m_step_observer = std::move(observer); }
    void set_post_step_observer(std::function<void(CameraMessages::PostStep)> observer)
    {
        m_messages.set_step_observer(std::move(observer));
    }

    // The cycle as it stands, for tests and diagnostics.
    struct State {
        int32_t armed, leave_started, enter_done, enter_started, alarm_posted;
        uint32_t picture_number;
        int32_t prealarm_count;
    };
    State state() const;
    const PictureFolders& folders() const { return m_folders; }

private:
    using PictureBytes = std::function<std::optional<std::vector<uint8_t>>()>;
    template<typename View>
    bool detect(View frame);
    void store(const PictureBytes& bytes);
    // Marks the cycle posted and moves its pre-alarm pictures; the message
    // is posted once the frame's own picture is stored too.
    void begin_posting(CameraMode mode);
    void step_done(StoreStep step);
    void move_prealarm_pictures(CameraMode mode);
    void write_message(CameraMode mode);
    // Writes the picture under the name given, or the next free one.
    std::optional<NumberedPicture> write_picture(std::optional<NumberedPicture> numbered, std::string prealarm_name,
        std::span<const uint8_t> bytes);
    void write_jobs(const NumberedPicture& picture);
    void start_timer(std::unique_ptr<DelayTimer>& timer, int32_t seconds, int32_t no_delay, std::atomic<int32_t>& flag);
    static void stop_timer(std::unique_ptr<DelayTimer>& timer);
    TimeBase time_base();
    void log_failure(const std::string& text);
    // The names of stored pictures and jobs reach the disk in batches: every
    // file is synced as it is written, its folder once a second, and always
    // before a message is posted and when the cycle ends.
    void folder_changed(const std::string& folder) { m_unsynced_folders.insert(folder); }
    void sync_folders(bool now);

    CameraSettings& m_settings;
    CameraEngineKind m_kind;
    PictureWriter& m_writer;
    SettingsStore m_store;
    HistoryLogger m_history;
    PictureFolders m_folders;
    CameraMessages m_messages;
    MotionDetector m_detector;
    TimeStampDrawer m_stamp;

    bool m_detect { false };
    std::atomic<int32_t> m_armed { 0 };
    int32_t m_leave_started { 0 };
    std::atomic<int32_t> m_enter_done { 0 };
    int32_t m_enter_started { 0 };
    int32_t m_alarm_posted { 0 };
    bool m_motion { false };
    std::string m_message;
    platform::SystemTime m_rearm_time {};
    std::unique_ptr<DelayTimer> m_leave_timer;
    std::unique_ptr<DelayTimer> m_enter_timer;
    bool m_failing { false }; // a write failed and was logged; quiet until one succeeds
    bool m_stamp_tried { false };
    std::set<std::string> m_unsynced_folders;
    platform::SteadyTime m_last_folder_sync {};
    std::function<void(StoreStep)> m_step_observer;
};

} // namespace kov
