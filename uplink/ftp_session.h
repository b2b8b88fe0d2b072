// One uploader of the owner's homepage: a thread that uploads the job the
// connection worker assigned over its kept FTP connection, and the
// maintenance operations of the FTP and connection dialogs (the test picture
// put and removed, the site's folders prepared, the FTP test server reached,
// the alarm site removed) on a connection of their own. The site lives below
// the folder of the FTP record's address: its first hidden folder, in it a
// folder per camera with "JPG" below.
//
// Every wait ends: the thread's polls and sleeps end at once on a stop, a
// cleared run flag aborts the transfer under way, Maintain waits a bounded
// time for the thread to drop its connection, and every folder walk is
// bounded. No password reaches a log line.
#pragma once

#include "foundation/connection_settings.h"
#include "foundation/ftp_settings.h"
#include "foundation/history_logger.h"
#include "foundation/settings_store.h"
#include "platform/ftp_connection.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kov {

enum FtpSessionState : int32_t {
    kFtpIdle = 0,
    kFtpBusy = 1,     // a job is assigned
    kFtpDone = 2,     // uploaded, or consumed without an upload
    kFtpError = 3,    // the last upload failed; the worker releases the job
    kFtpDisabled = 4, // more than 4 faults
};

enum FtpMaintenance : int {
    kFtpPutTestPicture = 1,
    kFtpRemoveTestPicture = 2,
    kFtpPrepareFolders = 3,
    kFtpReachTestServer = 4,
    kFtpRemoveSite = 5,
};

inline constexpr int kMsgInvalidFtpUrl = 32794;
inline constexpr int kMsgFtpConnectionException = 32795;
std::string_view ftp_message_text(int id);

inline constexpr int kFtpModuleSessionIndex = 5;
inline constexpr int kMaxFaults = 4;              // one more disables the session
inline constexpr int kMaxFolderLevels = 10;       // GoToFolder's walk
inline constexpr int kSiteRemovalDepth = 3;       // levels of folders the removal enters
inline constexpr size_t kMaxCameraFolders = 32;
inline constexpr platform::Millis kFtpPollPeriod { 500 };
inline constexpr platform::Millis kMaintainWaitBound { 15000 };
inline constexpr platform::Millis kHeldFileBound { 5000 };

// "Cam" + number of every numbered sub-key of "CAM32", at most 32.
std::vector<std::string> camera_folder_names(SettingsStore&);

class FtpSession {
public:
    // Index 5, idle, not ready; loads the FTP record and reads the
    // installation root.
    FtpSession();
    ~FtpSession(); // stops the thread
    FtpSession(const FtpSession&) = delete;
    FtpSession& operator=(const FtpSession&) = delete;

    void SetIndex(int index) { m_index = index; }
    // Faults and state back to 0, the ready flag as given.
    void SetReady(bool ready);
    // A job: its remote path (relative to the address's folder), the local
    // file and the job file; the state becomes busy.
    void AssignJob(std::string remote_path, std::string local_file, std::string job_path);
    // Forgets the job once the worker has deleted or released its file, so
    // that no later pass acts on a job file another session may now hold.
    void ClearJob();
    int GetState() const { return m_state.load(); }
    std::string GetJobPath() const;
    int fault_count() const { return m_faults.load(); }

    // Starts the thread unless it runs; returns whether it runs.
    bool StartThread();
    // Stops the thread; a transfer under way is aborted.
    void StopThread();

    // Uploads the assigned job (the thread's step).
    void Upload();
    // One maintenance operation; 1 on success, 0 on failure.
    int Maintain(bool show_messages, int operation);
    // Ends an operation under way from another thread, for an owner about to
    // stop the session; StopThread makes the session usable again.
    void CancelMaintenance() { m_maintain_run = false; }

    const std::vector<std::string>& camera_folders() const { return m_camera_folders; }

private:
    struct Address {
        std::string host;
        std::string path; // the folder (or, for the test server, the file) below the log-in folder
        int message { 0 };
    };
    static Address split_address(std::string_view address);

    void run_thread();
    // The proxy the connection record asks for, logged.
    std::optional<std::pair<std::string, int>> open_internet_session(const ConnectionSettings&);
    void close_connection();
    platform::FtpLogin login_for(const std::string& host, int port, const std::string& user,
        const std::string& password, bool passive, const std::optional<std::pair<std::string, int>>& gateway) const;
    void log_login(const std::string& host, int port, const std::string& user, bool passive);

    bool go_to_folder(platform::FtpConnection&, const std::string& path);
    bool change_or_make(platform::FtpConnection&, const std::string& folder);
    bool prepare_folders(platform::FtpConnection&, const std::string& path, const std::string& site_name);
    bool remove_site(platform::FtpConnection&, const std::string& path, const std::string& site_name);
    bool remove_entries(platform::FtpConnection&, const std::string& folder, int level);

    // The logger is shared by the thread and Maintain's caller.
    void write_com(const std::string& line);
    void com(const char* what, const std::string& text);
    void error_line(const std::string& text, bool show_messages = false);
    std::string session_prefix() const;
    int session_number() const { return m_index + 10; }
    bool pause(platform::Millis);

    SettingsStore m_store;
    FtpSettings m_settings;
    ConnectionSettings m_connection_record;
    std::mutex m_log_mutex;
    HistoryLogger m_logger;
    std::string m_root;
    int m_index { kFtpModuleSessionIndex };

    std::atomic<int> m_state { kFtpIdle };
    std::atomic<int> m_faults { 0 };
    std::atomic<bool> m_ready { false };
    std::atomic<bool> m_close_allowed { true };
    std::atomic<bool> m_run { false };
    std::atomic<bool> m_connected { false }; // the thread holds its connection
    bool m_internet_open { false };
    std::optional<std::pair<std::string, int>> m_gateway; // a TIS gateway
    std::atomic<bool> m_disabled_logged { false };
    std::thread m_thread;

    mutable std::mutex m_job_mutex;
    std::string m_remote_path, m_local_file, m_job_path;

    std::string m_login_folder;
    std::vector<std::string> m_camera_folders;
    platform::FtpConnection m_connection;
    // Maintenance runs with its own run flag, so that its transfers end too
    // when the session is stopped meanwhile.
    std::atomic<bool> m_maintain_run { true };
};

} // namespace kov
