// The connection module's worker: its use of the shared dial-up line and,
// for an alarm, a thread that decides when to dial, greet the central server
// and hang up, runs the five central-server sessions and the five FTP
// sessions, and hands the homepage's upload jobs (".ipr") to the FTP
// sessions.
//
// The module keeps one worker without a thread for its own calls (Connect and
// HangUp); each alarm gets a worker whose thread runs from StartThread to
// StopThread. While the alarm thread has work it holds the alarm
// (`GlobalState::AlarmBusyCount`) and keeps the line until a deadline: the
// minimum alarm time after the last work, never past the maximum alarm time
// after the first dial. A dial that keeps failing gives its hold back at that
// deadline too.
//
// Every wait ends: clearing the run flag (StopThread) ends the worker's
// pauses, a dial under way, the sessions' requests, mail sends and
// transfers, so StopThread returns within a few seconds.
//
// Job files are claimed across threads and processes by opening them
// exclusively, one try, and flipping the in-use flag inside that open; a
// file another holder has open is skipped.
#pragma once

#include "foundation/connection_settings.h"
#include "foundation/dialup_line.h"
#include "foundation/settings_store.h"
#include "platform/clock.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kov {

// The event the sessions and the worker set when work waits; it lives only in
// the connection module's process.
inline constexpr char kStartConnectionEvent[] = "KOVRAStartConnection";
// How long the worker's dial may take.
inline constexpr platform::Millis kWorkerDialTimeout { 60000 };
// The worker's pass, and its pause after a failed greeting.
inline constexpr platform::Millis kWorkerPollPeriod { 500 };
inline constexpr platform::Millis kGreetingFailedPause { 10000 };
inline constexpr char kAllFtpSessionsFailed[]
    = "All sessions give errors. Please check your settings or your ftp server. FTP disabled for this alarm";

// When the alarm's line ends: the minimum after the last work, never past the
// maximum after the first attempt to connect. Monotonic time (the clock
// seam's steady_now), so a change of the system time neither ends nor
// stretches an alarm.
class AlarmDeadline {
public:
    AlarmDeadline(platform::Millis minimum, platform::Millis maximum)
        : m_minimum(minimum)
        , m_maximum(maximum)
    {
    }
    // The first attempt to connect; later calls change nothing.
    void Start(platform::SteadyTime now);
    // Work arrived at `now`.
    void Extend(platform::SteadyTime now);
    bool started() const { return m_start.has_value(); }
    bool Passed(platform::SteadyTime now) const { return m_deadline && now > *m_deadline; }
    std::optional<platform::SteadyTime> deadline() const { return m_deadline; }

private:
    platform::Millis m_minimum;
    platform::Millis m_maximum;
    std::optional<platform::SteadyTime> m_start;
    std::optional<platform::SteadyTime> m_deadline;
};

class ConnectionWorker {
public:
    // Loads the connection record and reads the installation root.
    ConnectionWorker();
    // Stops the thread and gives back a use of the line still held.
    ~ConnectionWorker();
    ConnectionWorker(const ConnectionWorker&) = delete;
    ConnectionWorker& operator=(const ConnectionWorker&) = delete;

    // Takes this worker's use of the line, dialling `EntryName` when needed,
    // under `run` (nullptr: the caller's dial is never cancelled) and
    // `timeout`. 0 on success, also when nothing needed dialling; else the
    // dial's result (platform/dialer.h).
    int Connect(const std::atomic<bool>* run = nullptr, platform::Millis timeout = kDefaultDialTimeout);
    // Gives this worker's use of the line back; the last user ends the link.
    void HangUp();

    // Starts the alarm thread unless it runs. Returns whether it runs.
    bool StartThread();
    // Ends the alarm thread and waits for it (bounded by the run flag every
    // wait of the worker and its sessions watches). Nothing when none runs.
    void StopThread();
    bool running() const { return m_thread.joinable(); }

    // --- The job queue. Jobs live in the Data folder (the fixed files of the
    // alarm site) and in every camera's "JPG/Ftp" folder below the Alarm
    // folder.
    // Claims the first free job and returns its path ("" when none). A camera
    // job gets its remote path: the camera's remote folder and the last 12
    // characters of the picture's name.
    std::string ClaimNextJob();
    // Frees a claimed job.
    void ReleaseJob(const std::string& path);
    // Frees every job, also those a crashed run left claimed.
    void ReleaseAllJobs();
    // Whether a free job waits.
    bool HasWork();
    // The camera lists from the numbered sub-keys of "CAM32": local folders
    // ("Cam" + number) and remote folders ("<site>/Cam<n>/JPG").
    void BuildCameraFolders();
    // The jobs of the alarm site's fixed files, each once per worker (the
    // history page once per connection), only with the alarm page enabled.
    void WriteFixedJobs();
    // The next connection writes the history page's job again.
    void ForgetHistoryPageJob() { m_written[kHistoryJob] = false; }

    const std::vector<std::string>& local_camera_folders() const { return m_local_cameras; }
    const std::vector<std::string>& remote_camera_folders() const { return m_remote_cameras; }

private:
    enum FixedJob { kAlarmPagesJob, kHistoryJob, kJpgGifJob, kJpgNotGifJob, kBlackJob, kCameraPictureJob,
        kLogoJob, kIndexJob, kFixedJobCount };
    struct JobFolder {
        std::string folder;
        std::string remote_folder; // "" for the Data folder's jobs
    };
    struct Stop;

    void run_thread();
    std::vector<JobFolder> job_folders() const;
    // Claims the job at `path` when it is free and nobody holds its file.
    bool claim(const std::string& path, const std::string& remote_folder);
    bool is_free(const std::string& path) const;
    void write_fixed_job(FixedJob, const std::string& name, const std::string& local, const std::string& remote);
    // Waits `duration` unless the thread is stopped first; false when stopped.
    bool pause(platform::Millis duration);

    SettingsStore m_store;
    ConnectionSettings m_settings;
    DialUpLine m_line;
    std::string m_data_folder;
    std::string m_alarm_folder;
    std::vector<std::string> m_local_cameras;
    std::vector<std::string> m_remote_cameras;
    bool m_written[kFixedJobCount] {};
    std::string m_current_job;

    std::atomic<bool> m_run { false };
    std::thread m_thread;
    std::unique_ptr<Stop> m_stop;
};

} // namespace kov
