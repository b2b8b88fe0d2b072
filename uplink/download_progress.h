// The progress program's window during a download to a file: kovdownl is
// started from the bin folder, found as a process and by its window
// "KOVRA Download", and fed with three kinds of data: the local path (code 0,
// 260 bytes, NUL-terminated), the expected size in KB (code 1) and the KB
// received so far (code 2), both 32-bit. Every wait is bounded: a progress
// program that does not appear within its start bound is logged and the
// download goes on without it; one that does not end within its end bound
// after the transfer is asked to close. One thread uses an object.
#pragma once

#include "platform/clock.h"
#include "platform/process_snapshot.h"
#include "platform/window_directory.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace kov {

inline constexpr char kDownloadWindowTitle[] = "KOVRA Download";

inline constexpr uint32_t kDownloadPathCode = 0;
inline constexpr uint32_t kDownloadTotalCode = 1;
inline constexpr uint32_t kDownloadProgressCode = 2;
inline constexpr size_t kDownloadPathSize = 260;

// Clock-seam bounds: the program and its window must appear within the
// first; after the transfer it must end within the second. Both are looked
// at every step.
inline constexpr platform::Millis kProgressStartBound { 10000 };
inline constexpr platform::Millis kProgressEndBound { 10000 };
inline constexpr platform::Millis kProgressPollStep { 100 };
// How long one message may wait for the window's answer.
inline constexpr platform::Millis kProgressSendBound { 2000 };

class DownloadProgress {
public:
    using LogLine = std::function<void(const std::string&)>;

    // `log` takes the lines about the progress program; `run` (may be null)
    // ends the waits when cleared.
    DownloadProgress(LogLine log, const std::atomic<bool>* run);
    // A window still fed is asked to close.
    ~DownloadProgress();
    DownloadProgress(const DownloadProgress&) = delete;
    DownloadProgress& operator=(const DownloadProgress&) = delete;

    // Starts `bin_folder`/kovdownl, waits for it and its window, and sends
    // the path, the expected KB and a progress of 0.
    void Start(const std::string& bin_folder, const std::string& local_path, uint64_t expected_bytes);
    // Sends the KB received so far.
    void Report(uint64_t received_bytes);
    // After a complete transfer: waits for the program to end, then asks a
    // window still there to close.
    void Finish();
    // After a failed transfer: asks the window to close at once.
    void Abandon();

    bool feeding() const { return m_feeding; }

private:
    bool wait_for_start(const std::string& program, pid_t started);
    bool still_runs() const;
    void send(uint32_t code, std::span<const uint8_t> data);
    void send_number(uint32_t code, uint64_t kilobytes);
    void close_window();

    LogLine m_log;
    const std::atomic<bool>* m_run;
    std::string m_program;
    std::optional<platform::ProcessEntry> m_process;
    std::optional<platform::WindowAddress> m_window; // to close it
    bool m_feeding { false };                         // false once a message failed
};

} // namespace kov
