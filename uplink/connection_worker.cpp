/*
 * Runs one alarm on its own thread: it waits for work, dials, greets the server, prepares the
 * site's folders, then moves upload jobs from disk to the FTP sessions until the deadline passes.
 * The state of a job lives in its own file, so claiming and releasing are file operations, and a
 * camera's jobs are seen only after BuildCameraFolders has filled the camera lists. The sessions
 * are locals of the thread; StopThread reaches the one that is greeting or preparing through Stop,
 * under its mutex. StartThread and StopThread bracket a run, and the hold on the alarm and the use
 * of the line are given back before the thread ends.
 */
#include "uplink/connection_worker.h"

#include "foundation/ftp_settings.h"
#include "foundation/history_logger.h"
#include "foundation/upload_job.h"
#include "platform/file_names.h"
#include "platform/named_event.h"
#include "platform/paths.h"
#include "platform/shared_file.h"
#include "platform/thread_priority.h"
#include "uplink/ftp_session.h"
#include "uplink/server_session.h"

#include <algorithm>
#include <mutex>

namespace kov {

namespace {

// Used for both kinds of session, and also as the number of errors in one pass that turns FTP off.
constexpr int kSessionCount = 5;
constexpr size_t kRemoteNameLength = 12; // "00000031.jpg" of a camera's picture
constexpr char kJobPattern[] = "*.ipr";

// A path that cannot be joined becomes "", so callers get an empty path instead of an error.
std::string joined(const std::string& base, std::initializer_list<std::string_view> parts)
{
    auto path = platform::join_path(base, parts);
    return path ? *path : std::string();
}

// With length 12, "Cam1_00000031.jpg" gives "00000031.jpg"; a shorter text comes back whole.
std::string tail(const std::string& text, size_t length)
{
    return text.size() <= length ? text : text.substr(text.size() - length);
}

// A folder that cannot be listed counts as one without jobs, so a camera that has no Ftp folder
// does not stop the search.
std::vector<std::string> job_files(const std::string& folder)
{
    std::vector<std::string> paths;
    auto listed = platform::list_folder(folder, kJobPattern, platform::ListKind::FilesOnly);
    if (!listed)
        return paths;
    for (const auto& entry : *listed)
        paths.push_back(joined(folder, { entry.name }));
    return paths;
}

// The open itself is the lock: sharing is None, and `lock_bound` is how long to wait for another
// holder. The file must stay open from reading the in-use flag to writing it back.
platform::Result<platform::SharedFile> open_job(const std::string& path, platform::FileAccess access,
    platform::Millis lock_bound)
{
    platform::SharedFileOptions options;
    options.lock_bound = lock_bound;
    return platform::SharedFile::open(path, access, platform::FileShare::None, platform::FileDisposition::OpenExisting,
        options);
}

} // namespace

// Only the first call sets the start, so dialling again does not push the maximum further out.
void AlarmDeadline::Start(platform::SteadyTime now)
{
    if (!m_start)
        m_start = now;
}

// With a minimum of 5 and a maximum of 20 minutes and the first dial at 0, work at 12 gives a
// deadline of 17, and work at 18 gives 20 instead of 23. Start comes first so that `m_start` has a
// value to read.
void AlarmDeadline::Extend(platform::SteadyTime now)
{
    Start(now);
    const auto from_now = now + m_minimum;
    const auto last = *m_start + m_maximum;
    m_deadline = from_now < last ? from_now : last;
}

// What StopThread reaches while the thread runs: the event that ends the
// worker's waits, the session greeting the server (its retries end when its
// run flag is cleared) and the session preparing the site's folders.
struct ConnectionWorker::Stop {
    platform::Event event;
    // Guards both pointers. StopThread holds it while it uses a session, so the thread cannot
    // withdraw the pointer and go on to destroy that session meanwhile.
    std::mutex mutex;
    ServerSession* greeter { nullptr };
    FtpSession* preparer { nullptr };
};

ConnectionWorker::ConnectionWorker()
    : m_stop(std::make_unique<Stop>())
{
    const std::string root = m_store.RootFolder();
    m_data_folder = joined(root, { platform::kDataFolder });
    m_alarm_folder = joined(root, { platform::kAlarmFolder });
}

// The thread is joined before the line is given back, because it uses `m_line` and the other
// members until it ends.
ConnectionWorker::~ConnectionWorker()
{
    StopThread();
    m_line.HangUp();
}

int ConnectionWorker::Connect(const std::atomic<bool>* run, platform::Millis timeout)
{
    return m_line.Connect(run, timeout);
}

void ConnectionWorker::HangUp() { m_line.HangUp(); }

bool ConnectionWorker::StartThread()
{
    if (m_thread.joinable())
        return true;
    // The event and the flag are set up before the thread exists; a stop left from an earlier run
    // would otherwise end the new one at once.
    m_stop->event.reset();
    m_run = true;
    m_thread = std::thread([this] { run_thread(); });
    return true;
}

void ConnectionWorker::StopThread()
{
    if (!m_thread.joinable())
        return;
    // Cleared before the mutex is taken. The thread checks this flag under the same mutex before
    // it publishes a session, so it either sees the stop or has a session published that is
    // interrupted below.
    m_run = false;
    {
        std::lock_guard lock(m_stop->mutex);
        if (m_stop->greeter)
            m_stop->greeter->run_flag() = false;
        if (m_stop->preparer)
            m_stop->preparer->CancelMaintenance();
    }
    // Ends the thread's own waits, which the calls on the sessions above do not reach.
    m_stop->event.set();
    m_thread.join();
}

// The answer comes from the run flag, not from the wait, so a full pause and an early wake are
// told apart only by whether the thread was stopped.
bool ConnectionWorker::pause(platform::Millis duration)
{
    if (m_run.load())
        m_stop->event.wait(duration);
    return m_run.load();
}

// --------------------------------------------------------------- job queue

void ConnectionWorker::BuildCameraFolders()
{
    // The two lists run in parallel: index i is the same camera in both, and job_folders relies on
    // that. With the site "home", "Cam1" becomes "home/Cam1/" and the pictures folder.
    const FtpSettings ftp;
    const std::string site = ftp.GetDirectoryName(0);
    m_local_cameras = camera_folder_names(m_store);
    m_remote_cameras.clear();
    for (const auto& camera : m_local_cameras)
        m_remote_cameras.push_back(site + "/" + camera + "/" + platform::kPicturesFolder);
}

std::vector<ConnectionWorker::JobFolder> ConnectionWorker::job_folders() const
{
    // The Data folder comes first, so the fixed files are claimed before the pictures of any
    // camera.
    std::vector<JobFolder> folders { { m_data_folder, {} } };
    for (size_t i = 0; i < m_local_cameras.size(); ++i)
        folders.push_back({ joined(m_alarm_folder, { m_local_cameras[i], platform::kPicturesFolder, platform::kFtpFolder }),
            m_remote_cameras[i] });
    return folders;
}

bool ConnectionWorker::claim(const std::string& path, const std::string& remote_folder)
{
    // One try: a file another thread or process holds is theirs for now.
    auto file = open_job(path, platform::FileAccess::ReadWrite, platform::Millis(0));
    if (!file)
        return false;
    // Flag and remote path are read, changed and written in the one exclusive open; closing the
    // file in between would let two claimers both see it free.
    auto job = UploadJob::ReadFrom(*file);
    if (!job || job->Record().InUse != 0)
        return false;
    job->SetInUse(1);
    // A picture "Cam1_00000031.jpg" with the remote folder "home/Cam1/JPG" goes to
    // "home/Cam1/JPG/00000031.jpg". Jobs of the Data folder pass an empty remote folder and keep
    // the path they were written with.
    if (!remote_folder.empty() && !job->SetRemotePath(remote_folder + "/" + tail(job->FileName(), kRemoteNameLength)).ok())
        (void)job->SetRemotePath(""); // claimed, never handed out
    return job->WriteTo(*file).ok();
}

// Only a hint: a file someone else has open counts as not free, and another claimer may take the
// job right after. The decision is made again in claim.
bool ConnectionWorker::is_free(const std::string& path) const
{
    auto file = open_job(path, platform::FileAccess::Read, platform::Millis(0));
    if (!file)
        return false;
    auto job = UploadJob::ReadFrom(*file);
    return job && job->Record().InUse == 0;
}

std::string ConnectionWorker::ClaimNextJob()
{
    m_current_job.clear();
    for (const auto& folder : job_folders()) {
        for (const auto& path : job_files(folder.folder)) {
            // A job that is taken, held or unreadable is passed over, so one bad file does not
            // block those behind it.
            if (claim(path, folder.remote_folder)) {
                m_current_job = path;
                return path;
            }
        }
    }
    return {};
}

void ConnectionWorker::ReleaseJob(const std::string& path)
{
    if (path.empty())
        return;
    // Unlike a claim, this waits for another holder up to the default bound; if that runs out, the
    // job stays claimed.
    auto file = open_job(path, platform::FileAccess::ReadWrite, platform::kDefaultShareLockBound);
    if (!file)
        return;
    auto job = UploadJob::ReadFrom(*file);
    if (!job || job->Record().InUse == 0)
        return;
    job->SetInUse(0);
    (void)job->WriteTo(*file);
}

void ConnectionWorker::ReleaseAllJobs()
{
    // Frees jobs without asking who claimed them. The thread calls it before its first session
    // starts, after an attempt to prepare the folders, and when the line's time is up.
    for (const auto& folder : job_folders())
        for (const auto& path : job_files(folder.folder))
            ReleaseJob(path);
}

bool ConnectionWorker::HasWork()
{
    for (const auto& folder : job_folders())
        for (const auto& path : job_files(folder.folder))
            if (is_free(path))
                return true;
    return false;
}

void ConnectionWorker::write_fixed_job(FixedJob, const std::string& name, const std::string& local,
    const std::string& remote)
{
    // Both paths must be accepted before anything is written, so no job file with half its data
    // enters the queue.
    UploadJob job;
    if (!job.SetLocalPath(local).ok() || !job.SetRemotePath(remote).ok())
        return;
    (void)job.Write(m_data_folder, name);
}

void ConnectionWorker::WriteFixedJobs()
{
    const FtpSettings ftp;
    if (!ftp.IsAlarmPageEnabled())
        return;
    const std::string site = ftp.GetDirectoryName(0);
    if (!m_written[kAlarmPagesJob]) {
        const std::string page = joined(m_data_folder, { platform::kAlarmPage });
        // Each camera gets its own job for the same local page. Camera index 1 gives "01.ipr", and
        // the leading zero keeps it apart from "1.ipr" of the fixed files below.
        for (size_t i = 0; i < m_local_cameras.size() && !m_stop->event.is_set(); ++i)
            write_fixed_job(kAlarmPagesJob, "0" + std::to_string(i) + ".ipr", page,
                site + "/" + m_local_cameras[i] + "/" + platform::kAlarmPage);
        m_written[kAlarmPagesJob] = true;
    }
    struct Fixed {
        FixedJob flag;
        int number;
        // A reference to a member string; the table is local to this call and does not outlive it.
        const std::string& folder;
        const char* name;
    };
    const Fixed fixed[] = {
        { kHistoryJob, 1, m_alarm_folder, platform::kHistoryPage },
        { kJpgGifJob, 2, m_alarm_folder, "jpg.gif" },
        { kJpgNotGifJob, 3, m_alarm_folder, "jpgnot.gif" },
        { kBlackJob, 4, m_alarm_folder, "black.jpg" },
        { kCameraPictureJob, 9, m_alarm_folder, platform::kCameraPicture },
        { kLogoJob, 10, m_alarm_folder, platform::kLogoPicture },
        { kIndexJob, 11, m_data_folder, platform::kCameraIndexPage },
    };
    for (const auto& file : fixed) {
        // A disabled history page is skipped without being marked as written, so it still gets its
        // job if a later call finds it enabled.
        if (m_written[file.flag] || (file.flag == kHistoryJob && !ftp.IsHistoryPageEnabled()))
            continue;
        write_fixed_job(file.flag, std::to_string(file.number) + ".ipr", joined(file.folder, { file.name }),
            site + "/" + file.name);
        m_written[file.flag] = true;
    }
}

// ------------------------------------------------------------ alarm thread

void ConnectionWorker::run_thread()
{
    platform::set_current_thread_priority(platform::ThreadPriority::Lowest);
    // Read once per thread: the alarm times and the no-connection setting stay as they are now
    // until the next alarm.
    m_settings.Load();
    const bool no_connection = m_settings.GetNoConnection() != 0;
    AlarmDeadline deadline(std::chrono::minutes(m_settings.GetMinAlarmMinutes()),
        std::chrono::minutes(m_settings.GetMaxAlarmMinutes()));
    BuildCameraFolders();
    auto opened = platform::NamedEvent::open(kStartConnectionEvent, platform::OpenMode::OpenOrCreate);
    // If the event could not be opened, `work` stays closed and the loop waits on the stop event
    // alone; `woken` then stays false and nothing is dialled.
    platform::NamedEvent work = opened ? std::move(*opened) : platform::NamedEvent();
    if (work.is_open())
        (void)work.reset();

    std::vector<std::unique_ptr<FtpSession>> ftp;
    std::vector<std::unique_ptr<ServerSession>> servers;
    // `made` means the sessions exist, `held` that this thread counts in the busy count,
    // `connected` that it uses the line. `finished` is never cleared: after it the thread only
    // waits to be stopped.
    bool made = false, held = false, connected = false, greeted = false, prepared = false, finished = false;
    bool ftp_off = false; // every FTP session failed in one pass

    // May be called at any time: `held` makes sure one increment is matched by one decrement.
    auto release_hold = [&] {
        if (held)
            m_store.DecrementAlarmBusyCount();
        held = false;
    };
    auto all_ftp_ready = [&](bool ready) {
        for (auto& session : ftp)
            session->SetReady(ready);
    };
    auto greet = [&] {
        // The list is filled by now, since greet runs only once `made` is set.
        ServerSession& greeter = *servers.back();
        {
            std::lock_guard lock(m_stop->mutex);
            if (!m_run.load())
                return false;
            m_stop->greeter = &greeter;
        }
        // Runs outside the mutex, as StopThread needs it to interrupt these calls. Status is asked
        // only after Hello succeeded.
        const bool ok = greeter.Hello(false) == 1 && greeter.Status(false) == 1;
        std::lock_guard lock(m_stop->mutex);
        m_stop->greeter = nullptr;
        return ok;
    };

    // A job whose upload ended is removed; left claimed, it would be given
    // back and uploaded again at the next connection. Making a session not
    // ready forgets that its upload ended, so this comes first.
    auto remove_done_job = [](FtpSession& session) {
        const std::string job = session.GetJobPath();
        if (session.GetState() != kFtpDone || job.empty())
            return false;
        (void)platform::remove_shared_file(job);
        session.ClearJob();
        return true;
    };

    auto prepare = [&](FtpSession& session) {
        {
            std::lock_guard lock(m_stop->mutex);
            if (!m_run.load())
                return false;
            m_stop->preparer = &session;
        }
        // As in greet, the session is published first and the long call runs without the mutex, so
        // a stop can cancel it.
        const bool ok = session.Maintain(false, kFtpPrepareFolders) == 1;
        std::lock_guard lock(m_stop->mutex);
        m_stop->preparer = nullptr;
        return ok;
    };

    while (m_run.load()) {
        // The thread wakes itself for jobs already on disk, but only while a session could take
        // one. Such a wake also extends the deadline, so a waiting queue keeps the line up to the
        // maximum.
        if (!ftp_off && !finished && work.is_open()) {
            const bool can_take = std::any_of(ftp.begin(), ftp.end(), [](const auto& session) {
                const int state = session->GetState();
                return state == kFtpIdle || state == kFtpDone;
            });
            if (can_take && HasWork())
                (void)work.set();
        }
        bool woken = false;
        if (work.is_open()) {
            auto woke = platform::wait_any({ work, m_stop->event }, kWorkerPollPeriod);
            // Index 0 is the work event and 1 the stop event; an error and a timeout both count as
            // not woken.
            woken = woke && *woke && **woke == 0;
        } else {
            m_stop->event.wait(kWorkerPollPeriod);
        }
        if (!m_run.load())
            break;

        if (woken && made && !finished) {
            const auto now = platform::current_clock().steady_now();
            if (!connected) {
                if (!held) {
                    // Taken before the dial and kept if it fails, so later wakes try again under
                    // the same hold until the deadline.
                    m_store.IncrementAlarmBusyCount();
                    held = true;
                }
                deadline.Start(now);
                connected = Connect(&m_run, kWorkerDialTimeout) == 0;
                if (!connected)
                    HangUp(); // the failed attempt gives its use of the line back
                // Done after a failed dial too, so the jobs lie in the queue and HasWork can wake
                // the thread for another try.
                ForgetHistoryPageJob();
                WriteFixedJobs();
            }
            // The clock is read again because the dial may have taken up to a minute; the minimum
            // counts from here.
            deadline.Extend(platform::current_clock().steady_now());
            if (connected && !greeted && m_run.load()) {
                // Without a server connection the greeting is skipped and counts as done, so the
                // FTP part still runs.
                if (!no_connection && !greet()) {
                    // The messages stay in the post box for a later alarm.
                    pause(kGreetingFailedPause);
                    HangUp();
                    connected = false;
                    release_hold();
                    finished = true;
                } else {
                    for (auto& session : servers)
                        session->SetReady(1);
                    const FtpSettings ftp_record;
                    for (auto& session : ftp) {
                        // The site needs preparing once: the sessions take turns until one
                        // succeeds, and `prepared` then stays set for the thread's life.
                        if (!prepared && m_run.load()) {
                            if (no_connection || !ftp_record.IsEnabled()) {
                                prepared = true;
                            } else {
                                prepared = prepare(*session);
                                // No FTP session has been made ready yet at this point, so no
                                // upload loses its claim here.
                                ReleaseAllJobs();
                            }
                        }
                        if (prepared)
                            session->SetReady(true);
                    }
                    // Set even when the preparation failed: the server sessions then work alone,
                    // since handing out jobs also needs `prepared`.
                    greeted = true;
                }
            }
            if (work.is_open())
                (void)work.reset();
        }

        // Made in the first pass, not ready, so they take no work before the line is up. A wake in
        // this pass is not acted on, as `made` is still false above.
        if (!made) {
            for (int i = 0; i < kSessionCount; ++i) {
                auto session = std::make_unique<FtpSession>();
                session->SetIndex(i);
                session->SetReady(false);
                if (i == 0)
                    ReleaseAllJobs(); // claims a crashed run left behind
                session->StartThread();
                ftp.push_back(std::move(session));
            }
            for (int i = 0; i < kSessionCount; ++i) {
                auto session = std::make_unique<ServerSession>();
                session->SetIndex(i);
                session->SetReady(0);
                session->StartThread();
                servers.push_back(std::move(session));
            }
            made = true;
            continue;
        }

        if (!finished && held && deadline.Passed(platform::current_clock().steady_now())) {
            // The line's time is up, whether the dial ever succeeded or not.
            for (auto& session : ftp)
                (void)remove_done_job(*session);
            if (greeted) {
                for (auto& session : servers)
                    session->SetReady(0);
                all_ftp_ready(false);
                greeted = false;
            }
            // A failed dial has already given its use back, so only a successful one is undone.
            if (connected)
                HangUp();
            connected = false;
            release_hold();
            // Comes after the sessions were made not ready; jobs that were not finished are then
            // free for a later alarm.
            ReleaseAllJobs();
            finished = true;
        } else if (greeted && prepared && !ftp_off && !finished) {
            int errors = 0;
            for (auto& session : ftp) {
                if (!m_run.load())
                    break;
                const int state = session->GetState();
                // Copied before remove_done_job, which clears the session's job; the error branch
                // needs the path to release it.
                const std::string job = session->GetJobPath();
                if (state == kFtpBusy)
                    continue;
                if (!remove_done_job(*session) && (state == kFtpDisabled || state == kFtpError)) {
                    // A failure counts once, when its job comes back; a
                    // disabled session counts at every pass.
                    if (state == kFtpDisabled || !job.empty())
                        ++errors;
                    // After an ordinary error the session goes on to claim a job in this same
                    // pass; a disabled one gets none.
                    ReleaseJob(job);
                    session->ClearJob();
                    if (state == kFtpDisabled)
                        continue;
                }
                const std::string claimed = ClaimNextJob();
                if (claimed.empty())
                    continue;
                auto record = UploadJob::Read(claimed);
                // A job whose remote path could not be set has an empty one and is not handed out.
                if (record && !record->RemotePath().empty())
                    session->AssignJob(record->RemotePath(), record->LocalPath(), claimed);
            }
            // The count starts anew at each pass, so five failures spread over several passes do
            // not turn FTP off. The line and the server sessions go on until the deadline.
            if (errors == kSessionCount) {
                all_ftp_ready(false);
                ftp_off = true;
                HistoryLogger().WriteError(kAllFtpSessionsFailed);
            }
        }
    }

    for (auto& session : ftp) {
        // The thread is stopped first so that the state is final, then a finished job is removed
        // before SetReady makes the session forget it. A job still unfinished stays claimed in its
        // file until the next worker starts.
        session->StopThread();
        (void)remove_done_job(*session);
        session->SetReady(false);
    }
    ftp.clear();
    for (auto& session : servers) {
        session->SetReady(0);
        session->StopThread();
    }
    servers.clear();
    if (connected)
        HangUp();
    // Comes after all sessions have ended, so the alarm counts as busy while any of them could
    // still work.
    release_hold();
    if (work.is_open())
        (void)work.reset();
}

} // namespace kov
