/*
 * Runs an upload thread and, on a caller's thread, single maintenance operations over a second FTP
 * connection. A job enters through AssignJob, which sets the state to busy; the thread then calls
 * Upload, and the outcome is read back from the state as done, error or disabled. The thread keeps
 * its connection from job to job, so SetReady(false) has to come before Maintain, which waits for
 * that connection to be dropped. Both paths share the address, log-in and folder-walk helpers. The
 * job strings are guarded by the job mutex and the logger by the log mutex, while the flags both
 * threads use are atomic.
 */
#include "uplink/ftp_session.h"

#include "foundation/camera_settings.h"
#include "platform/curl_session.h"
#include "platform/file_names.h"
#include "platform/paths.h"
#include "platform/prompt.h"
#include "platform/shared_file.h"
#include "uplink/configured_servers.h"

#include <charconv>
#include <cstdio>
#include <filesystem>

namespace kov {

namespace {

// Step of Maintain's wait for the thread's connection. pause sleeps up to five steps at once, so a
// stop is noticed after about 50 ms.
constexpr platform::Millis kStopPollStep { 10 };

// Folder texts as the server names them: "//" made "/", no trailing "/"
// except for the top.
std::string folder_text(std::string text)
{
    // Erases one slash and searches again from the start, so longer runs shrink too: "a///b"
    // becomes "a//b", then "a/b".
    for (size_t at; (at = text.find("//")) != std::string::npos;)
        text.erase(at, 1);
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text.empty() ? "/" : text;
}

// "/a/b" gives "/a"; "/a" and a text without a slash both give "/".
std::string parent_of(const std::string& folder)
{
    const size_t slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and "/" gives nothing.
std::vector<std::string> components_of(std::string_view path)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        // The last part has no slash behind it: it runs to the end of the text, and the step past
        // it ends the loop.
        if (end == std::string_view::npos)
            end = path.size();
        if (end > at)
            parts.emplace_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// An unknown operation gives an empty text, which Maintain takes as its sign to return 0 before it
// touches the connection.
const char* maintenance_message(int operation)
{
    switch (operation) {
    case kFtpPutTestPicture: return "Test.jpg could not be written (FTP) !";
    case kFtpRemoveTestPicture: return "Test.jpg could not be removed (FTP) !) !";
    case kFtpPrepareFolders: return "Directorys could not be maded (FTP) !";
    case kFtpReachTestServer: return "File could not be read (FTP) !";
    case kFtpRemoveSite: return "Files and directorys could not be deleted (FTP) !";
    default: return "";
    }
}

// Falls back to 21 when the text does not start with a number, overflows, or lies outside 1 to
// 65535. Digits are read up to the first other character. The text must not be null.
int port_number(const char* text)
{
    int port = 0;
    const std::string_view view(text);
    auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), port);
    return ec == std::errc() && port > 0 && port < 65536 ? port : 21;
}

} // namespace

// The views point at string literals and stay valid for the whole run; an unknown id gives an
// empty view.
std::string_view ftp_message_text(int id)
{
    switch (id) {
    case 32789:
        return "Cannot open an Internet Session. Please check your internet configuration.";
    case kMsgInvalidFtpUrl:
        return "Invalid FTP URL. Please check your internet configuration.";
    case kMsgFtpConnectionException:
        return "An exception occurred when attempting to create an FTP connection.\r\n  Please check your internet "
               "configuration and make sure your environment\r\n is set up with WININET.DLL in the path.";
    default:
        return {};
    }
}

std::vector<std::string> camera_folder_names(SettingsStore& store)
{
    std::vector<std::string> names;
    std::string subkey;
    platform::SystemTime written;
    // The index runs over the sub-keys while the limit counts accepted names, so skipped keys do
    // not use up any of the 32 places.
    for (size_t i = 0; names.size() < kMaxCameraFolders && store.EnumSettingsSubkey(kCamerasList, i, subkey, written); ++i) {
        int number = 0;
        auto [end, ec] = std::from_chars(subkey.data(), subkey.data() + subkey.size(), number);
        // The whole name must be a number of 0 or more: "3" gives "Cam3", while "3a" and "-1" are
        // skipped.
        if (ec != std::errc() || end != subkey.data() + subkey.size() || number < 0)
            continue;
        names.push_back("Cam" + std::to_string(number));
    }
    return names;
}

FtpSession::FtpSession()
{
    m_root = m_store.RootFolder();
}

// The thread must be joined before the members it uses go away; destroying a joinable std::thread
// would also end the program.
FtpSession::~FtpSession() { StopThread(); }

void FtpSession::SetReady(bool ready)
{
    // Clearing the faults puts a disabled session back to work. The state leaves busy, so a job
    // not yet begun is not picked up until it is assigned again. The ready flag is set last, when
    // the counters are already clean.
    m_faults = 0;
    m_disabled_logged = false;
    m_state = kFtpIdle;
    m_ready = ready;
}

void FtpSession::AssignJob(std::string remote_path, std::string local_file, std::string job_path)
{
    std::lock_guard lock(m_job_mutex);
    m_remote_path = std::move(remote_path);
    m_local_file = std::move(local_file);
    m_job_path = std::move(job_path);
    // Set after the three strings are in place and under the same lock, so Upload, which copies
    // them under that lock, cannot see half a job.
    m_state = kFtpBusy;
}

// Leaves the state as it is; with no local file the thread only pauses, whatever the state says.
void FtpSession::ClearJob()
{
    std::lock_guard lock(m_job_mutex);
    m_remote_path.clear();
    m_local_file.clear();
    m_job_path.clear();
}

std::string FtpSession::GetJobPath() const
{
    std::lock_guard lock(m_job_mutex);
    return m_job_path;
}

// The number is the index plus 10, so the default index 5 logs as "Session:15, ".
std::string FtpSession::session_prefix() const
{
    char text[32];
    std::snprintf(text, sizeof text, "Session:%d, ", session_number());
    return text;
}

// Takes the log mutex itself, so it must not be called with that mutex held.
void FtpSession::write_com(const std::string& line)
{
    std::lock_guard lock(m_log_mutex);
    m_logger.WriteCom(line);
}

void FtpSession::com(const char* what, const std::string& text)
{
    write_com(session_prefix() + "FTP " + what + " " + text + " ");
}

void FtpSession::error_line(const std::string& text, bool show_messages)
{
    {
        // The inner scope gives the log mutex back before the prompt is shown, so an open prompt
        // does not hold up the other thread's log lines.
        std::lock_guard lock(m_log_mutex);
        m_logger.WriteError(session_prefix() + "FTP " + text);
    }
    if (show_messages)
        platform::show_prompt({ platform::kConnectionModule, text, platform::PromptIcon::Warning,
            platform::PromptButtons::Ok });
}

// Returns true when the full time has passed and false when the run flag was cleared first.
bool FtpSession::pause(platform::Millis duration)
{
    auto& clock = platform::current_clock();
    const auto end = clock.steady_now() + duration;
    while (m_run.load()) {
        const auto now = clock.steady_now();
        if (now >= end)
            return true;
        // Rounding the rest up keeps the last sleep from becoming 0 ms and the loop from spinning:
        // 0.4 ms left sleeps 1 ms.
        clock.sleep_for(std::min(kStopPollStep * 5, std::chrono::ceil<platform::Millis>(end - now)));
    }
    return false;
}

// Message 0 means success; otherwise it is an id for ftp_message_text and the host and path are
// empty.
FtpSession::Address FtpSession::split_address(std::string_view address)
{
    auto parts = platform::split_url(address, "ftp");
    if (!parts || parts->scheme != "ftp" || parts->host.empty())
        return { {}, {}, kMsgInvalidFtpUrl };
    std::string path = parts->path;
    // Only the part before a query names the folder: "/home?x=1" becomes "/home".
    if (auto query = path.find('?'); query != std::string::npos)
        path.erase(query);
    return { parts->host, path, 0 };
}

std::optional<std::pair<std::string, int>> FtpSession::open_internet_session(const ConnectionSettings& record)
{
    const std::string flags = ", flags=INTERNET_FLAG_DONT_CACHE";
    // The modem is looked at first, so proxy settings have no effect while it is used. An empty
    // result means a direct connection.
    if (record.GetUseModem()) {
        write_com(session_prefix() + "HTTP No proxy" + flags);
        return std::nullopt;
    }
    if (record.GetFtpProxyOn()) {
        const std::string host = record.GetFtpProxyHost();
        const int port = port_number(record.GetFtpProxyPort());
        write_com(session_prefix() + "FTP Proxy=ftp=ftp://" + host + ":" + std::to_string(port) + flags);
        return std::make_pair(host, port);
    }
    write_com(session_prefix() + "FTP No proxy" + flags);
    return std::nullopt;
}

platform::FtpLogin FtpSession::login_for(const std::string& host, int port, const std::string& user,
    const std::string& password, bool passive, const std::optional<std::pair<std::string, int>>& gateway) const
{
    platform::FtpLogin login;
    login.host = host;
    login.port = port > 0 && port < 65536 ? port : 21;
    login.user = user;
    login.password = password;
    login.passive = passive;
    if (gateway) {
        login.gateway_host = gateway->first;
        login.gateway_port = gateway->second;
    }
    return login;
}

void FtpSession::log_login(const std::string& host, int port, const std::string& user, bool passive)
{
    write_com(session_prefix() + "FTP Server=" + host + ", Port=" + std::to_string(port) + ", User=" + user
        + ", Passive=" + (passive ? "TRUE" : "FALSE"));
}

void FtpSession::close_connection()
{
    m_connection.close();
    // Cleared after the close, because Maintain waits on this flag before it opens its own
    // connection. The flag below makes the next Upload work out the gateway again.
    m_connected = false;
    m_internet_open = false;
}

// Builds the path one level at a time below the log-in folder: with log-in "/home" and path
// "/web/cam" it makes and enters "/home/web", then "/home/web/cam". The answers to make and change
// are not used; success means that the server names the target as its current folder.
bool FtpSession::go_to_folder(platform::FtpConnection& ftp, const std::string& path)
{
    const std::string login = ftp.login_folder();
    const std::string target = folder_text(login + "/" + path);
    std::string current = ftp.current_folder();
    com("read current directory", current);
    std::string built = login;
    const auto parts = components_of(path);
    // Stops as soon as the server reports the target, so nothing is made when it already stands
    // there. A path deeper than ten levels ends in false.
    for (size_t level = 0; current != target && level < parts.size() && level < size_t(kMaxFolderLevels); ++level) {
        built = folder_text(built + "/" + parts[level]);
        com("make directory", built);
        (void)ftp.make_folder(built); // an existing folder is no error
        com("goto directory", built);
        (void)ftp.change_folder(built);
        current = ftp.current_folder();
        com("read current directory", current);
    }
    return current == target;
}

// Entering comes first, so an existing folder costs no make command. After a make the second
// change decides, whatever the make answered.
bool FtpSession::change_or_make(platform::FtpConnection& ftp, const std::string& folder)
{
    com("goto directory", folder);
    if (ftp.change_folder(folder).ok())
        return true;
    com("make directory", folder);
    (void)ftp.make_folder(folder);
    com("goto directory", folder);
    return ftp.change_folder(folder).ok();
}

bool FtpSession::prepare_folders(platform::FtpConnection& ftp, const std::string& path, const std::string& site_name)
{
    // An empty site name is refused because the camera folders would otherwise land directly in
    // the address's folder.
    if (!go_to_folder(ftp, path) || site_name.empty())
        return false;
    const std::string site = folder_text(ftp.current_folder() + "/" + site_name);
    if (!change_or_make(ftp, site))
        return false;
    com("read current directory", ftp.current_folder());
    for (const std::string& camera : camera_folder_names(m_store)) {
        // Looked at once per camera, so a cancelled operation ends between two folders.
        if (!m_maintain_run.load())
            return false;
        const std::string camera_folder = folder_text(site + "/" + camera);
        if (!change_or_make(ftp, camera_folder) || !change_or_make(ftp, camera_folder + "/JPG"))
            return false;
        com("read current directory", ftp.current_folder());
        // Back to the site by its absolute path: climbing ".." until the
        // camera's name is gone never ends when the address holds the name.
        com("goto directory", site);
        if (!ftp.change_folder(site).ok())
            return false;
    }
    // Leaves the connection in the address's folder, and failing to get back there counts as a
    // failure of the whole operation.
    return go_to_folder(ftp, path);
}

// Empties a folder by trial, since the listing does not tell files from folders: each entry is
// deleted as a file, then removed as an empty folder, and only then entered. Returns false when
// the listing fails or something was left behind.
bool FtpSession::remove_entries(platform::FtpConnection& ftp, const std::string& folder, int level)
{
    auto names = ftp.list_names(folder);
    if (!names)
        return false;
    bool all = true;
    for (const std::string& listed : *names) {
        // A listing may hold bare names or whole paths; only the last part is used, so
        // "/web/site/Cam1" counts as "Cam1".
        const size_t slash = listed.rfind('/');
        const std::string name = slash == std::string::npos ? listed : listed.substr(slash + 1);
        // Following "." or ".." would carry the removal to the folder itself or out of the site.
        if (name.empty() || name == "." || name == "..")
            continue;
        const std::string entry = folder_text(folder + "/" + name);
        com("RemoveFile", entry);
        if (ftp.delete_file(entry).ok())
            continue;
        // The site is level 1, its camera folders level 2 and their "JPG" folders level 3, so
        // whatever is a folder inside "JPG" stays.
        if (level >= kSiteRemovalDepth) {
            all = false; // the deepest level only loses its files
            continue;
        }
        if (ftp.remove_folder(entry).ok())
            continue;
        com("goto directory", entry);
        if (!ftp.change_folder(entry).ok()) {
            all = false;
            continue;
        }
        // The result is not needed: removing the emptied folder below shows whether anything was
        // left. The step back to the parent comes first because a server may refuse to remove its
        // current folder.
        remove_entries(ftp, entry, level + 1);
        com("goto directory", folder);
        (void)ftp.change_folder(folder);
        if (!ftp.remove_folder(entry).ok())
            all = false;
    }
    return all;
}

bool FtpSession::remove_site(platform::FtpConnection& ftp, const std::string& path, const std::string& site_name)
{
    go_to_folder(ftp, path);
    const std::string site = folder_text(ftp.login_folder() + "/" + path + "/" + site_name);
    com("goto directory", site);
    // This check has to stay ahead of the removal: with an empty site name the path is the
    // address's own folder, and everything in it would be deleted. A site that does not exist
    // counts as a failure.
    if (site_name.empty() || !ftp.change_folder(site).ok())
        return false;
    remove_entries(ftp, site, 1);
    com("goto directory", parent_of(site));
    (void)ftp.change_folder(parent_of(site));
    com("RemoveFile", site);
    // The outcome of the whole operation rests on this one answer; the result of emptying the site
    // and of the walk back is not used.
    const bool removed = ftp.remove_folder(site).ok();
    go_to_folder(ftp, path);
    return removed;
}

void FtpSession::Upload()
{
    std::string remote, local;
    {
        // Works on copies, so the mutex is free during the transfer and the worker can still read
        // the job path.
        std::lock_guard lock(m_job_mutex);
        remote = m_remote_path;
        local = m_local_file;
    }
    // Drops the connection so that the next attempt logs in afresh. Counting the fault is left to
    // the caller.
    auto failed = [this] {
        m_state = kFtpError;
        close_connection();
    };
    // The proxy choice is kept as long as the connection and made again only after a close.
    if (!m_internet_open) {
        m_gateway = open_internet_session(m_connection_record);
        m_internet_open = true;
    }
    const Address address = split_address(m_settings.GetServerAddress());
    if (address.message) {
        error_line(std::string(ftp_message_text(address.message)));
        ++m_faults;
        return failed();
    }
    const bool passive = m_settings.IsPassive();
    log_login(address.host, m_settings.GetPort(), m_settings.GetUserName(), passive);
    if (!m_connection.is_open()) {
        auto opened = m_connection.open(login_for(address.host, m_settings.GetPort(), m_settings.GetUserName(),
                                            m_settings.GetPassword(), passive, m_gateway),
            &m_run);
        if (!opened.ok()) {
            error_line(opened.error().message);
            ++m_faults;
        } else {
            m_connected = true;
            com("read login directory", m_connection.login_folder());
        }
    }
    if (!m_connection.is_open() || !m_run.load()) {
        error_line(std::string(ftp_message_text(kMsgInvalidFtpUrl)));
        ++m_faults;
        return failed();
    }
    // Walked for each job, also on a kept connection, because the remote path is relative to this
    // folder.
    if (!go_to_folder(m_connection, address.path)) {
        error_line("the folder " + folder_text(m_connection.login_folder() + "/" + address.path) + " could not be reached");
        ++m_faults;
        return failed();
    }

    platform::SharedFileOptions options;
    options.lock_bound = kHeldFileBound;
    auto file = platform::SharedFile::open(local, platform::FileAccess::Read, platform::FileShare::None,
        platform::FileDisposition::OpenExisting, options);
    if (!file && file.error().code == platform::ErrorCode::NotFound) {
        // Nothing left to upload: the job is over.
        error_line(local + " does not exist");
        std::lock_guard lock(m_job_mutex);
        m_local_file.clear();
        m_state = kFtpDone;
        return;
    }
    // A local file problem says nothing about the server, so this exit and the one after reading
    // count no fault and keep the connection open.
    if (!file) {
        // Held by another program: the worker hands the job out again later.
        error_line(local + ": " + file.error().message);
        m_state = kFtpError;
        return;
    }
    auto bytes = file->read_all();
    // The content is in memory by now, so the file is released before the transfer and other
    // programs are not shut out while it runs.
    file = platform::SharedFile();
    if (!bytes) {
        error_line(local + ": " + bytes.error().message);
        m_state = kFtpError;
        return;
    }
    write_com(session_prefix() + "FTP Putfile Sourcefile=" + local + ", Destinationfile=" + remote);
    auto put = m_connection.put(*bytes, remote,
        m_settings.IsBinary() ? platform::FtpTransferMode::Binary : platform::FtpTransferMode::Ascii);
    if (!put.ok()) {
        error_line(put.error().message.empty() ? std::string(ftp_message_text(kMsgFtpConnectionException))
                                               : put.error().message);
        ++m_faults;
        return failed();
    }
    {
        // Cleared before the state turns done. The other way round, a worker that saw done could
        // assign the next job and have its local file wiped here.
        std::lock_guard lock(m_job_mutex);
        m_local_file.clear();
    }
    m_state = kFtpDone;
}

void FtpSession::run_thread()
{
    // Loaded once per thread start, before the first job.
    m_connection_record.Load();
    while (m_run.load()) {
        std::string local;
        {
            std::lock_guard lock(m_job_mutex);
            local = m_local_file;
        }
        // True from the fifth fault on. A successful upload does not lower the count; only
        // SetReady and StartThread reset it. The state is set again on each pass, so a job
        // assigned meanwhile soon shows as disabled instead of busy.
        if (m_faults.load() > kMaxFaults) {
            if (!m_disabled_logged) {
                error_line("Session disabled after 5 faults");
                m_disabled_logged = true;
            }
            m_state = kFtpDisabled;
            pause(kFtpPollPeriod);
        } else if (local.empty() || m_state.load() != kFtpBusy) {
            pause(kFtpPollPeriod);
        } else if (!m_settings.IsEnabled() || m_connection_record.GetNoConnection()) {
            m_state = kFtpDone;
        } else if (m_ready.load()) {
            Upload();
        } else {
            pause(kFtpPollPeriod);
        }
        // Reached on each pass, at the latest one poll period of 500 ms after the ready flag
        // falls. This is what ends Maintain's wait.
        if (!m_ready.load() && m_close_allowed.load() && (m_connection.is_open() || m_internet_open))
            close_connection();
    }
    // Closed by the thread itself, so once StopThread has joined it the connection is gone.
    close_connection();
}

bool FtpSession::StartThread()
{
    // Assigning to a std::thread that is still joinable would end the program, so a thread already
    // there is kept.
    if (m_thread.joinable())
        return m_run.load();
    m_camera_folders = camera_folder_names(m_store);
    m_faults = 0;
    m_disabled_logged = false;
    // Must be true before the thread exists, as its loop tests the flag first and would otherwise
    // end at once.
    m_run = true;
    m_thread = std::thread([this] { run_thread(); });
    return true;
}

void FtpSession::StopThread()
{
    // Aborts a maintenance transfer that another thread has under way. It is set back to true on
    // both ways out, or each later Maintain would find its run flag cleared.
    m_maintain_run = false;
    if (!m_thread.joinable()) {
        m_maintain_run = true;
        return;
    }
    m_run = false;
    m_thread.join();
    m_maintain_run = true;
}

// Blocks its caller through the wait and the transfer. The cases only set the result and leave the
// switch, so the failure text of the operation is reported in one place at the end.
int FtpSession::Maintain(bool show_messages, int operation)
{
    const char* message = maintenance_message(operation);
    if (!*message)
        return 0;
    // The thread drops its connection while the session is not ready.
    auto& clock = platform::current_clock();
    const auto give_up = clock.steady_now() + kMaintainWaitBound;
    // Gives up after 15 seconds, for example when the session was left ready and the thread has no
    // reason to close.
    while (m_connected.load()) {
        if (clock.steady_now() >= give_up) {
            error_line(message, show_messages);
            return 0;
        }
        clock.sleep_for(kStopPollStep);
    }
    m_close_allowed = false;
    // Gives the flag back on every return below; if it stayed false, the thread would no longer
    // close its connection when the session is not ready.
    struct AllowClose {
        std::atomic<bool>& flag;
        ~AllowClose() { flag = true; }
    } allow_close { m_close_allowed };

    // Records of its own: the thread keeps reading the session's.
    ConnectionSettings connection_record;
    connection_record.Load();
    FtpSettings settings;
    const auto gateway = open_internet_session(connection_record);
    std::string address_text, user, password;
    int port = 21;
    bool passive = true;
    // The test server is reached without the owner's user name and password, and in passive mode.
    // The port comes from the address, or stays 21 when that cannot be split.
    if (operation == kFtpReachTestServer) {
        address_text = "ftp://" + configured_ftp_test_server() + "/test";
        if (auto parts = platform::split_url(address_text, "ftp"))
            port = parts->port;
    } else {
        address_text = settings.GetServerAddress();
        user = settings.GetUserName();
        password = settings.GetPassword();
        port = settings.GetPort();
        passive = settings.IsPassive();
    }
    const Address address = split_address(address_text);
    if (address.message) {
        error_line(std::string(ftp_message_text(address.message)), show_messages);
        return 0;
    }
    log_login(address.host, port, user, passive);
    platform::FtpConnection ftp;
    auto opened = ftp.open(login_for(address.host, port, user, password, passive, gateway), &m_maintain_run);
    if (!opened.ok()) {
        error_line(opened.error().message, show_messages);
        return 0;
    }
    com("read login directory", ftp.login_folder());

    const auto mode = settings.IsBinary() ? platform::FtpTransferMode::Binary : platform::FtpTransferMode::Ascii;
    auto data_file = [this](const char* name) { return platform::join_path(m_root, { platform::kDataFolder, name }); };
    bool done = false;
    switch (operation) {
    case kFtpPutTestPicture: {
        auto local = data_file(platform::kTestPicture);
        if (!go_to_folder(ftp, address.path) || !local)
            break;
        auto file = platform::SharedFile::open(*local, platform::FileAccess::Read, platform::FileShare::Read,
            platform::FileDisposition::OpenExisting);
        // Carries an open error over as the read result, so one check below covers both failures.
        auto bytes = file ? file->read_all() : platform::Result<std::string>(file.error());
        if (!bytes) {
            error_line(*local + ": " + bytes.error().message);
            break;
        }
        write_com(session_prefix() + "FTP Putfile Sourcefile=" + *local + ", Destinationfile="
            + platform::kTestPicture);
        done = ftp.put(*bytes, platform::kTestPicture, mode).ok();
        break;
    }
    case kFtpRemoveTestPicture:
        if (!go_to_folder(ftp, address.path))
            break;
        com("RemoveFile", platform::kTestPicture);
        done = ftp.delete_file(platform::kTestPicture).ok();
        break;
    case kFtpPrepareFolders:
        done = prepare_folders(ftp, address.path, settings.GetDirectoryName(0));
        break;
    case kFtpReachTestServer: {
        // The address names the file, below the log-in folder.
        auto local = data_file(platform::kTestMessage);
        // With log-in folder "/home" and address path "/test" the file fetched is "/home/test".
        const std::string remote = folder_text(ftp.login_folder() + "/" + address.path);
        if (!local)
            break;
        write_com(session_prefix() + "FTP Getfile Sourcefile=" + remote + ", Destinationfile=" + *local);
        auto got = ftp.get(remote, platform::FtpTransferMode::Binary);
        if (!got)
            break;
        // An error in making the folder needs no check of its own, because opening the file below
        // then fails.
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(*local).parent_path(), ignored);
        auto file = platform::SharedFile::open(*local, platform::FileAccess::Write, platform::FileShare::None,
            platform::FileDisposition::CreateAlways);
        done = file && file->write(got->data(), got->size()).ok();
        // Closed before the removal, since a file held open without sharing cannot be deleted on
        // Windows. The file serves only to show that the download can be stored, so it is removed
        // whatever the result.
        file = platform::SharedFile();
        std::filesystem::remove(*local, ignored);
        break;
    }
    case kFtpRemoveSite:
        done = remove_site(ftp, address.path, settings.GetDirectoryName(0));
        break;
    }
    if (!done)
        error_line(message, show_messages);
    ftp.close();
    return done ? 1 : 0;
}

} // namespace kov
