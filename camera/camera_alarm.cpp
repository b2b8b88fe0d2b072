/*
 * Drives the alarm cycle of one camera, from motion in a frame to stored pictures, upload jobs and
 * the posted message. ProcessFrame or ProcessGrey leaves its verdict in m_motion, and StorePicture
 * acts on that field, so detection has to run first for the same frame. The cycle's position is
 * held in m_leave_started, m_armed, m_enter_started, m_enter_done and m_alarm_posted, which
 * store() advances and ResetDetect rewrites. Folders touched on the way collect in
 * m_unsynced_folders until sync_folders flushes them.
 */
#include "camera/camera_alarm.h"

#include "camera/camera_index_page.h"
#include "camera/motion_settings.h"
#include "foundation/global_state.h"
#include "foundation/unique_file.h"
#include "foundation/upload_job.h"
#include "platform/file_time.h"
#include "platform/jpeg_codec.h"
#include "platform/paths.h"
#include "platform/shared_file.h"
#include "platform/trace_points.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace kov {

// m_folders is built from m_store, and m_messages from both. Members are initialised in the order
// the class declares them, so m_store, m_folders and m_messages must keep that order there.
CameraAlarm::CameraAlarm(CameraSettings& settings, CameraEngineKind kind, PictureWriter& writer)
    : m_settings(settings)
    , m_kind(kind)
    , m_writer(writer)
    , m_folders(m_store.RootFolder(), settings.GetNumber())
    , m_messages(m_folders, m_store)
{
}

CameraAlarm::~CameraAlarm()
{
    // Each timer was handed a reference to m_armed or m_enter_done, so both are stopped while
    // those members still exist. The forced sync then covers folder changes younger than one
    // second.
    stop_timer(m_leave_timer);
    stop_timer(m_enter_timer);
    sync_folders(true);
}

// Nothing here runs by itself: a change waits for a later call that finds the interval over. With
// the last sync at 0 ms, a call at 300 ms returns and one at 1000 ms syncs. Several files in one
// folder cost a single sync, because the set holds each folder once.
void CameraAlarm::sync_folders(bool now)
{
    constexpr platform::Millis kFolderSyncInterval { 1000 };
    if (m_unsynced_folders.empty())
        return;
    const auto time = platform::current_clock().steady_now();
    if (!now && time - m_last_folder_sync < kFolderSyncInterval)
        return;
    for (const std::string& folder : m_unsynced_folders)
        sync_folder(folder);
    m_unsynced_folders.clear();
    m_last_folder_sync = time;
}

platform::Status CameraAlarm::PrepareFolders()
{
    auto prepared = m_folders.prepare();
    if (!prepared) {
        log_failure("Cannot prepare the folders of camera " + m_settings.GetName() + ": " + prepared.error().message);
        return prepared;
    }
    // The page's failure is logged by the page; the folders are there.
    (void)CameraIndexPage().Write();
    return {};
}

// Calling this with true while detection is already on restarts the cycle of a Local camera but
// leaves an Ip camera's cycle running. Switching an Ip camera off only clears m_detect; its timers
// and flags stay until the next switch-on resets them.
void CameraAlarm::SetDetect(bool on)
{
    const bool switched_on = on && !m_detect;
    if (switched_on) {
        m_folders.empty_prealarm_folder();
        m_folders.reset_prealarm_count();
        m_folders.FirstFreePictureNumber();
    }
    if (m_kind == CameraEngineKind::Local || switched_on)
        ResetDetect();
    m_detect = on;
}

void CameraAlarm::ResetDetect()
{
    const AlarmState state = m_store.GetAlarmState();
    // A timer sets its flag when it stops: stopped first, then the flags.
    if (state == AlarmState::On) {
        // The leave timer, m_leave_started and m_armed are left alone here: a countdown in
        // progress goes on, and a camera already armed stays armed and waits for new motion.
        stop_timer(m_enter_timer);
        m_enter_started = 0;
        m_alarm_posted = 0;
        m_enter_done = 0;
    } else {
        // Alarm counts as armed and posted; any other state disarms.
        const int32_t posted = state == AlarmState::Alarm ? 1 : 0;
        // With posted = 1, store() skips the leave and enter delays and saves motion frames as
        // numbered pictures without posting again. With posted = 0, the next frame seen in state
        // On or Alarm starts the leave delay.
        stop_timer(m_leave_timer);
        stop_timer(m_enter_timer);
        m_armed = posted;
        m_leave_started = posted;
        m_enter_started = posted;
        m_alarm_posted = posted;
        m_enter_done = posted;
    }
    sync_folders(true);
    // In Alarm state a recording camera has all its flags at 1 now, so the first armed frame with
    // a later clock reading already re-arms it instead of waiting 600 s.
    m_rearm_time = platform::current_clock().now();
    m_store.SetFirstPictureLogged(0);
    m_detector.Reset();
    // The cycle this reset ends leaves no pictures for the next alarm.
    m_folders.empty_prealarm_folder();
    m_folders.reset_prealarm_count();
}

template<typename View>
bool CameraAlarm::detect(View frame)
{
    // Cleared first, so that a frame skipped by the checks below cannot pass the previous frame's
    // motion on to store().
    m_motion = false;
    if (m_settings.GetSurveillanceMode() == 0 && m_detect) {
        const AlarmState state = m_store.GetAlarmState();
        if (state == AlarmState::On || state == AlarmState::Alarm)
            m_motion = m_detector.Detect(MotionSettings::from(m_settings), frame);
        if (m_motion)
            platform::trace_point("camera motion detected");
    }
    return m_motion;
}

bool CameraAlarm::ProcessFrame(platform::Frame& frame)
{
    detect(frame.view());
    if (m_settings.GetTimeInPicture() != 0) {
        if (!m_stamp_tried) {
            // Set before the load, so a failure is logged once and not tried again on each frame.
            // Drawing is still called after a failed load.
            m_stamp_tried = true;
            if (auto loaded = m_stamp.load(); !loaded)
                m_store.LogError(loaded.error().message);
        }
        m_stamp.draw(frame, time_stamp_text(m_settings.GetName(), platform::current_clock().now(), time_base()));
    }
    return m_motion;
}

bool CameraAlarm::ProcessGrey(platform::GreyFrameView frame)
{
    return detect(frame);
}

void CameraAlarm::StorePicture(std::span<const uint8_t> picture)
{
    store([&]() -> std::optional<std::vector<uint8_t>> { return std::vector<uint8_t>(picture.begin(), picture.end()); });
}

void CameraAlarm::StorePicture(platform::FrameView frame)
{
    // The encoding runs only if store() gets as far as asking for the bytes. An empty result means
    // that no picture and no jobs are written for this frame, while a posting in progress still
    // goes through.
    store([&]() -> std::optional<std::vector<uint8_t>> {
        auto encoded = platform::encode_jpeg(frame, m_settings.GetJpegQuality());
        if (!encoded) {
            log_failure("Cannot encode the picture of camera " + m_settings.GetName() + ": " + encoded.error().message);
            return std::nullopt;
        }
        return std::move(*encoded);
    });
}

void CameraAlarm::store(const PictureBytes& bytes)
{
    // Comes before the early returns, so folder changes still get synced as frames arrive after
    // detection was switched off.
    sync_folders(false);
    if (!m_detect || m_settings.GetSurveillanceMode() != 0)
        return;
    const AlarmState state = m_store.GetAlarmState();
    const CameraMode mode = m_settings.GetRecordingMode() != 0 ? CameraMode::Recording : CameraMode::Alarming;
    const bool recording = mode == CameraMode::Recording;

    // An unarmed frame is never stored, not even the one that starts the leave timer with no
    // delay: the cycle goes on with the next frame at the earliest.
    if (m_armed == 0) {
        if (m_leave_started == 0 && (state == AlarmState::On || state == AlarmState::Alarm)) {
            start_timer(m_leave_timer, m_settings.GetLeaveSeconds(), m_settings.GetNoLeaveDelay(), m_armed);
            m_leave_started = 1;
            if (m_settings.GetLeaveSound() != 0 && m_settings.GetNoLeaveDelay() == 0 && !recording) {
                m_store.SetSoundSeconds(m_settings.GetLeaveSeconds());
                m_store.SetSoundRequest(kSoundLeaveDelayStarted);
            }
        }
        return;
    }

    // At most one of these names the picture by the time it is written: numbered for the picture
    // folder, prealarm for the waiting folder. If both stay empty, the bytes are never requested.
    std::optional<NumberedPicture> numbered;
    std::string prealarm;
    if (m_enter_done == 0 && m_motion) {
        if (m_enter_started == 0) {
            stop_timer(m_leave_timer);
            start_timer(m_enter_timer, m_settings.GetEnterSeconds(), m_settings.GetNoEnterDelay(), m_enter_done);
            m_enter_started = 1;
            char number[16];
            // Padded to eight digits: number 42 gives "00000042". A 32-bit number has at most ten
            // digits, so the buffer is large enough.
            std::snprintf(number, sizeof number, "%8.8lu", static_cast<unsigned long>(m_folders.picture_number()));
            m_message = m_settings.GetName() + ", first picture = " + number + ".jpg";
            if (!recording) {
                write_message(mode);
            } else if (m_store.GetFirstPictureLogged() == 0) {
                m_store.SetFirstPictureLogged(1);
                write_message(mode);
            }
            if (m_settings.GetEnterSound() != 0 && m_settings.GetNoEnterDelay() == 0 && !recording) {
                m_store.SetSoundSeconds(m_settings.GetEnterSeconds());
                m_store.SetSoundRequest(kSoundEnterDelayStarted);
            }
        }
        prealarm = m_folders.NextPrealarmName();
    }
    bool posting = false;
    // The flag is read again because the timer may have set it since the check above, for instance
    // when there is no enter delay. One frame can then both start the enter delay and post.
    if (m_enter_done != 0) {
        if (m_alarm_posted == 0) {
            begin_posting(mode);
            posting = true;
        }
        // begin_posting has just moved m_rearm_time 600 s ahead, so the posting frame does not
        // re-arm. Re-arming needs a frame but no motion, and m_armed stays set, so there is no
        // second leave delay. The timer is stopped before m_enter_done is cleared, as stopping
        // would set it again. If this frame has motion, it still gets a numbered picture.
        if (recording && platform::current_clock().now() > m_rearm_time) {
            stop_timer(m_enter_timer);
            m_enter_done = 0;
            m_alarm_posted = 0;
            m_enter_started = 0;
            m_store.SetFirstPictureLogged(0);
        }
        if (m_motion) {
            // A pre-alarm name taken earlier in this same frame is dropped, since the picture now
            // gets a number.
            prealarm.clear();
            auto next = m_folders.NextPictureName();
            if (next)
                numbered = std::move(*next);
            else
                log_failure("Cannot store a picture of camera " + m_settings.GetName() + ": " + next.error().message);
        }
    }
    if (m_motion && (numbered || !prealarm.empty())) {
        if (auto picture = bytes()) {
            auto written = write_picture(std::move(numbered), std::move(prealarm), *picture);
            // Pre-alarm pictures get no jobs here; they have no number yet and receive their jobs
            // when they are moved.
            if (written && m_alarm_posted != 0 && !recording)
                write_jobs(*written);
        }
    }
    if (posting) {
        // The message names the cycle's first picture: it and every picture
        // before it, with their jobs, are on disk before the message is posted,
        // so no crash leaves a message that names a missing picture.
        sync_folders(true);
        step_done(StoreStep::FoldersSynced);
        m_messages.PostMessages(m_store.GetAlarmState(), mode);
    } else {
        sync_folders(false);
    }
}

void CameraAlarm::begin_posting(CameraMode mode)
{
    const bool recording = mode == CameraMode::Recording;
    m_alarm_posted = 1;
    stop_timer(m_enter_timer);
    // The prefix is added only now, after the message was first written without it: "Alarm Door,
    // first picture = 00000042.jpg". The next enter delay builds the text anew, so prefixes do not
    // pile up.
    m_message = (recording ? "Motion " : "Alarm ") + m_message;
    if (recording)
        m_rearm_time = platform::current_clock().now() + kRecordingRearmDelay;
    m_history.Write(m_message);
    move_prealarm_pictures(mode);
}

void CameraAlarm::step_done(StoreStep step)
{
    if (m_step_observer)
        m_step_observer(step);
}

void CameraAlarm::write_message(CameraMode mode)
{
    (void)m_messages.WriteMessage(m_message, mode, time_base());
}

void CameraAlarm::move_prealarm_pictures(CameraMode mode)
{
    // In the order they were taken, up to the first that is missing.
    for (int32_t k = 0;; ++k) {
        const std::string from = m_folders.prealarm_folder() + "/" + prealarm_file_name(k);
        struct stat info;
        // lstat does not follow links, so a symbolic link ends the loop just as a missing file
        // does. With pictures 0, 1 and 3 present, only 0 and 1 are moved.
        if (::lstat(from.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            break;
        std::optional<NumberedPicture> moved;
        // A number already taken on disk leads to the next one, up to three tries; any other error
        // gives up on this picture at once.
        for (int attempt = 0; attempt < kStoreWriteAttempts && !moved; ++attempt) {
            auto target = m_folders.NextPictureName();
            if (!target)
                break;
            auto move = platform::move_file(from, target->path);
            if (move) {
                moved = std::move(*target);
                // A move changes two directories, so both have to be synced.
                folder_changed(m_folders.prealarm_folder());
                folder_changed(m_folders.picture_folder());
                step_done(StoreStep::PrealarmPictureMoved);
            }
            else if (move.error().code != platform::ErrorCode::AlreadyExists)
                break;
        }
        // A picture that could not be moved is deleted and the loop goes on with the next, so one
        // failure does not hold back the rest.
        if (!moved) {
            ::unlink(from.c_str());
            continue;
        }
        if (mode != CameraMode::Recording)
            write_jobs(*moved);
    }
    m_folders.reset_prealarm_count();
}

// Whether numbered is set decides both folder and name. A taken name uses up an attempt and moves
// on to a new name without waiting, while other errors retry the same name after 1 ms. Three taken
// names in a row therefore lose the picture.
std::optional<NumberedPicture> CameraAlarm::write_picture(std::optional<NumberedPicture> numbered,
    std::string prealarm_name, std::span<const uint8_t> bytes)
{
    platform::Error last = platform::make_error(platform::ErrorCode::Io, "no name");
    for (int attempt = 0; attempt < kStoreWriteAttempts; ++attempt) {
        const std::string& folder = numbered ? m_folders.picture_folder() : m_folders.prealarm_folder();
        const std::string name = numbered ? picture_file_name(numbered->number) : prealarm_name;
        auto written = m_writer.write_new(folder, name, bytes);
        if (written) {
            m_failing = false;
            folder_changed(folder);
            step_done(numbered ? StoreStep::PictureWritten : StoreStep::PrealarmPictureWritten);
            if (numbered)
                numbered->path = *written;
            // The number 0 marks a pre-alarm picture, which has only a path so far.
            return numbered ? numbered : NumberedPicture { *written, 0 };
        }
        last = written.error();
        if (written.error().code == platform::ErrorCode::AlreadyExists) {
            // Someone took the name: the next one, never over it.
            if (numbered) {
                auto next = m_folders.NextPictureName();
                if (!next) {
                    last = next.error();
                    break;
                }
                numbered = std::move(*next);
            } else {
                prealarm_name = m_folders.NextPrealarmName();
            }
            continue;
        }
        platform::sleep_for(platform::Millis(1));
    }
    log_failure("Cannot store a picture of camera " + m_settings.GetName() + ": " + last.message);
    return std::nullopt;
}

void CameraAlarm::write_jobs(const NumberedPicture& picture)
{
    struct stat info;
    // A picture that has gone in the meantime gets no jobs, and nothing is logged.
    if (::stat(picture.path.c_str(), &info) != 0)
        return;
    UploadJob job;
    const std::string name = m_settings.GetName();
    if (auto set = job.SetLocalPath(picture.path); !set) {
        // A cut path would send another file or none.
        log_failure("The picture " + picture.path + " is not uploaded: " + set.error().message);
        return;
    }
    (void)job.SetFileName(picture_file_name(picture.number));
    (void)job.SetCameraName(name);
    // The job carries the file's modification time in UTC, whatever time_base() says for stamps
    // and messages.
    job.SetTime(system_time_fields(platform::to_system_time(info.st_mtim), TimeBase::Utc));
    // The size field has 32 bits: a file of 3,000,000,000 bytes is entered as 2,147,483,647.
    job.SetSize(int32_t(std::min<off_t>(info.st_size, INT32_MAX)));
    job.SetFlag(0);
    job.SetInUse(0);
    const std::pair<const std::string*, std::string> targets[] = {
        { &m_folders.job_folder(), ftp_job_file_name(picture.number) },
        { &m_folders.post_box(), mail_job_file_name(name, picture.number) },
    };
    // The two jobs are independent: if the first fails all its attempts, the second is still
    // written. Batched leaves the folder to sync_folders, hence the folder_changed call after a
    // success.
    for (const auto& [folder, file] : targets) {
        platform::Status written;
        for (int attempt = 0; attempt < kStoreWriteAttempts; ++attempt) {
            written = job.Write(*folder, file, FolderSync::Batched);
            if (written) {
                folder_changed(*folder);
                step_done(StoreStep::JobWritten);
                break;
            }
            platform::sleep_for(platform::Millis(1));
        }
        if (!written)
            log_failure("Cannot write the upload job " + *folder + "/" + file + ": " + written.error().message);
    }
}

void CameraAlarm::start_timer(std::unique_ptr<DelayTimer>& timer, int32_t seconds, int32_t no_delay,
    std::atomic<int32_t>& flag)
{
    // The cycle's code stops a timer before it clears the matching started flag, so normally none
    // is left here. One still running would set its flag on stopping and end the new delay early.
    stop_timer(timer);
    timer = std::make_unique<DelayTimer>();
    auto started = timer->Start(seconds, no_delay != 0 ? DelayStart::Immediate : DelayStart::CountDown, flag);
    if (!started)
        log_failure("Cannot start the delay of camera " + m_settings.GetName() + ": " + started.error().message);
}

void CameraAlarm::stop_timer(std::unique_ptr<DelayTimer>& timer)
{
    // An empty pointer means no timer, so stopping before the first start or twice in a row does
    // nothing.
    if (timer) {
        timer->Stop();
        timer.reset();
    }
}

TimeBase CameraAlarm::time_base()
{
    return m_store.UseUtc() != 0 ? TimeBase::Utc : TimeBase::Local;
}

void CameraAlarm::log_failure(const std::string& text)
{
    // Folder, encoding, picture, job and timer failures share this one flag, and only a successful
    // write_picture clears it. After a failed job, a failing timer start stays unlogged until a
    // picture has been written.
    if (m_failing)
        return;
    m_failing = true;
    m_store.LogError(text);
}

CameraAlarm::State CameraAlarm::state() const
{
    // The two atomics are loaded one after the other, so a timer may change one in between. The
    // other fields are plain and belong to the frame thread.
    return { m_armed.load(), m_leave_started, m_enter_done.load(), m_enter_started, m_alarm_posted,
        m_folders.picture_number(), m_folders.prealarm_count() };
}

} // namespace kov
