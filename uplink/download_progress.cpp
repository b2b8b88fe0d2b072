/*
 * Starts a separate progress program for a download and feeds its window with the path, the total
 * and the amount received. Start launches it and waits for process and window, Report sends
 * numbers, and Finish waits for the program to end by itself, while Abandon and the destructor ask
 * its window to close. The window is optional: if it fails to appear or stops answering, sends do
 * nothing and the download is not held up further.
 */
#include "uplink/download_progress.h"

#include "platform/file_names.h"
#include "platform/paths.h"
#include "platform/process_launch.h"

#include <algorithm>
#include <cstring>

namespace kov {

namespace {

// Without a flag the download cannot be stopped, so null means false.
bool stopped(const std::atomic<bool>* run) { return run && !run->load(); }

} // namespace

DownloadProgress::DownloadProgress(LogLine log, const std::atomic<bool>* run)
    : m_log(std::move(log))
    , m_run(run)
{
}

DownloadProgress::~DownloadProgress() { close_window(); }

void DownloadProgress::Start(const std::string& bin_folder, const std::string& local_path, uint64_t expected_bytes)
{
    auto program = platform::join_path(bin_folder, platform::kDownloadProgram);
    if (!program) {
        m_log("the progress program has no path: " + program.error().message);
        return;
    }
    m_program = *program;
    platform::ProcessStart start;
    start.program = m_program;
    auto started = platform::start_detached(start);
    if (!started) {
        m_log("the progress program " + m_program + " could not be started: " + started.error().message);
        return;
    }
    if (!wait_for_start(m_program, *started)) {
        if (!stopped(m_run))
            m_log("the progress program " + m_program + " showed no window \"" + kDownloadWindowTitle
                + "\" in time; the download goes on without it");
        return;
    }
    // The buffer is sent whole, at its fixed size. A longer path is cut to one byte less, which
    // keeps the closing zero.
    char path[kDownloadPathSize] {};
    std::memcpy(path, local_path.data(), std::min(local_path.size(), kDownloadPathSize - 1));
    send(kDownloadPathCode, std::span(reinterpret_cast<const uint8_t*>(path), sizeof path));
    // Sizes go out in whole kilobytes: 10000 bytes become 9.
    send_number(kDownloadTotalCode, expected_bytes / 1024);
    send_number(kDownloadProgressCode, 0);
}

bool DownloadProgress::wait_for_start(const std::string& program, pid_t started)
{
    auto& clock = platform::current_clock();
    const auto end = clock.steady_now() + kProgressStartBound;
    for (;;) {
        if (!m_process) {
            if (auto found = platform::find_processes(program); found && !found->empty()) {
                auto ours = std::find_if(found->begin(), found->end(),
                    [started](const platform::ProcessEntry& entry) { return entry.pid == started; });
                // The process with the started id is preferred; if none has it, the first one
                // running the same program is taken.
                m_process = ours != found->end() ? *ours : found->front();
            }
        }
        if (m_process) {
            // Looked for only once the process is known. `m_process` stays set if no window comes
            // in time, so Finish still waits for that program.
            if (auto window = platform::WindowDirectory::find(kDownloadWindowTitle)) {
                m_window = *window;
                m_feeding = true;
                return true;
            }
        }
        // Checked after a look, so there is at least one try even when already stopped.
        if (stopped(m_run) || clock.steady_now() >= end)
            return false;
        clock.sleep_for(kProgressPollStep);
    }
}

bool DownloadProgress::still_runs() const
{
    if (!m_process)
        return false;
    auto found = platform::find_processes(m_program);
    // A list that cannot be read counts as ended, so Finish does not wait on it.
    if (!found)
        return false;
    return std::any_of(found->begin(), found->end(), [this](const platform::ProcessEntry& entry) {
        // The start time is compared too, as the system may give the id to a new process.
        return entry.pid == m_process->pid && entry.start_time == m_process->start_time;
    });
}

void DownloadProgress::send(uint32_t code, std::span<const uint8_t> data)
{
    if (!m_window || !m_feeding)
        return;
    auto sent = platform::WindowDirectory::send(*m_window, code, data, kProgressSendBound);
    if (!sent) {
        // A window that is gone or does not answer gets nothing more.
        if (sent.error().code != platform::ErrorCode::NotFound)
            m_log("the progress window did not take a message (" + sent.error().message + "); it is fed no more");
        // Only the feeding ends; `m_window` is kept so that close_window can still ask it to
        // close.
        m_feeding = false;
    }
}

void DownloadProgress::send_number(uint32_t code, uint64_t kilobytes)
{
    // Capped, since the message carries a signed 32-bit number and a larger count would turn
    // negative.
    const int32_t value = int32_t(std::min<uint64_t>(kilobytes, INT32_MAX));
    send(code, std::span(reinterpret_cast<const uint8_t*>(&value), sizeof value));
}

void DownloadProgress::Report(uint64_t received_bytes) { send_number(kDownloadProgressCode, received_bytes / 1024); }

void DownloadProgress::Finish()
{
    if (!m_process)
        return;
    auto& clock = platform::current_clock();
    const auto end = clock.steady_now() + kProgressEndBound;
    while (still_runs()) {
        // A stop ends the wait at once and closes the window as a timeout does, only without the
        // log line.
        if (stopped(m_run) || clock.steady_now() >= end) {
            if (!stopped(m_run))
                m_log("the progress program did not end after the download; its window is asked to close");
            close_window();
            return;
        }
        clock.sleep_for(kProgressPollStep);
    }
    // The program ended by itself, so there is no window left to close.
    m_process.reset();
    m_window.reset();
    m_feeding = false;
}

void DownloadProgress::Abandon() { close_window(); }

void DownloadProgress::close_window()
{
    if (m_window) {
        // The window may have gone meanwhile; that is its end as well.
        (void)platform::WindowDirectory::request_close(*m_window, kProgressSendBound);
        m_window.reset();
    }
    m_feeding = false;
    // Forgetting the process makes a later Finish return at once, and a second close has nothing
    // to do.
    m_process.reset();
}

} // namespace kov
