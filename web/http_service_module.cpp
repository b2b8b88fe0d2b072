/*
 * Runs the web server: it owns the listener, the connection counts, the sessions, the requests and
 * the live pictures, and drives them from one event loop. The constructor sets up the answering
 * objects and starts a repeating tick; Run() opens the port, stays in the loop until it ends and
 * then shuts down. The tick releases finished requests, expires sessions, and applies the run time
 * limit and the random-user mode. Durations are measured with the steady clock, so setting the
 * system time does not disturb them.
 */
#include "web/http_service_module.h"

#include "foundation/camera_settings.h"
#include "foundation/history_logger.h"
#include "foundation/object_names.h"
#include "platform/async_socket.h"
#include "platform/file_names.h"
#include "platform/paths.h"
#include "platform/prompt.h"
#include "web/address_answerer.h"
#include "web/html_page_builder.h"
#include "web/phone_pages.h"
#include "web/info_block_segment.h"
#include "web/info_block_text.h"
#include "web/live_answers.h"
#include "web/live_pictures.h"
#include "web/listen_socket.h"
#include "web/session_authorizer.h"
#include "web/request_socket.h"

#include <cstdio>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace kov::web {

namespace {

constexpr auto kSettingsReload = std::chrono::seconds(1);
constexpr auto kRefusalLogInterval = std::chrono::minutes(1);

// A null error means that the port number itself was refused before a socket was tried; it gets
// the general text, as errors other than a port in use do.
std::string port_error_text(const platform::Error* error, int port)
{
    char text[512];
    if (error && error->code == platform::ErrorCode::AlreadyExists)
        std::snprintf(text, sizeof text,
            "Port %d is already in use!\n\nMake sure there is no other applications or instances of HttpSvr running "
            "that are already bound to that port.",
            port);
    else
        std::snprintf(text, sizeof text,
            "Can't listen on port %d!\n\nMake sure the TCP/IP transport is set up correctly and that no other "
            "applications are already listening on that port.",
            port);
    return text;
}

// Many clients at once need many descriptors: take all the system allows.
void raise_descriptor_limit()
{
    rlimit limit {};
    // A process may raise its soft limit up to the hard one without special rights. A failure is
    // ignored, and the server goes on with the limit it has.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Whole minutes from `since` to `now`.
int64_t whole_minutes(platform::SteadyTime since, platform::SteadyTime now)
{
    return std::chrono::duration_cast<std::chrono::minutes>(now - since).count();
}

} // namespace

// Members are initialised in the order of their declaration, not of this list: the store must come
// before m_install_root, and m_install_root before m_web_log, which takes it.
HttpServiceModule::HttpServiceModule(platform::EventLoop& loop, HttpServiceLimits limits)
    : m_loop(loop)
    , m_limits(limits)
    , m_settings_loaded(platform::current_clock().steady_now())
    , m_install_root(m_store.RootFolder())
    , m_web_log(m_install_root)
    , m_info(default_info_settings())
    , m_start_time(platform::current_clock().steady_now())
{
    auto data = platform::join_path(m_install_root, platform::kDataFolder);
    // The callback passes the need for live pictures on to the store: true asks for the preview,
    // false removes the picture files and withdraws the request.
    m_live = std::make_unique<LivePictures>(m_loop, data.ok() ? *data : std::string(), [this](bool wanted) {
        if (wanted)
            m_store.SetWebPreviewRequested(1);
        else
            live_resources_released();
    });
    m_address_answerer = std::make_unique<AddressAnswerer>(*this);
    m_answerer = m_address_answerer.get();
    // The three calls enter their actions in the table of the address answerer, so that object has
    // to be made first.
    set_live_actions(m_address_answerer->dynamic_names(), *this);
    install_html_pages(*this);
    install_phone_pages(*this);
    m_session_authorizer = std::make_unique<SessionAuthorizer>(*this);
    m_authorizer = m_session_authorizer.get();
    Init();
    // Comes last, since OnTick() works with the objects and settings prepared above.
    schedule_tick();
}

HttpServiceModule::~HttpServiceModule()
{
    // The timer's callback holds `this`, so it must not fire once the module is going away.
    if (m_tick_timer)
        m_loop.cancel_timer(*m_tick_timer);
    StopListening();
    // Every connection still open ends now; each takes itself off the set.
    std::vector<CRequestSocket*> open(m_connections.begin(), m_connections.end());
    // Walks the copy: closing a socket erases it from m_connections, which would invalidate an
    // iterator into that set.
    for (auto* socket : open)
        socket->OnClose();
    m_requests.clear();
    // Released by hand while the store and the paths that its callback uses still exist.
    m_live.reset();
}

void HttpServiceModule::Init()
{
    const HttpServerSettings& settings = Settings();
    // Copies taken here stay as they are when Settings() reads the settings again, so a new port
    // number does not move a running listener.
    m_configured_port = settings.GetPort();
    m_host_name = settings.HostName();
    m_log_hits = settings.GetLogHits() != 0;
    m_folder_listing = settings.GetFolderListing() != 0;
    auto root = platform::join_path(m_install_root, platform::kAlarmFolder);
    m_web_root = root.ok() ? *root : std::string();
    struct stat status {};
    m_show_icons = !m_web_root.empty() && ::stat(m_web_root.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    // In random-user mode there is no user until an alarm makes one.
    if (m_settings.GetRandomUserMode())
        RemoveUsers();
    else
        LoadUsers();
    (void)ensure_local_login_pair();
}

// Blocks until the loop is stopped. False means that the port could not be opened; the resources
// are released by then and the stop callback has been called.
bool HttpServiceModule::Run()
{
    // The alarm information is read at once; its editor sets the event after
    // every change, and the next information block reads it again.
    watch_new_info();

    m_start_time = platform::current_clock().steady_now();
    if (!StartListening().ok()) {
        Shutdown();
        request_stop();
        return false;
    }
    char line[512];
    std::snprintf(line, sizeof line, "KOVRA HTTP server started as http://%s:%d", m_host_name.c_str(), int(m_port));
    HistoryLogger().Write(line);
    m_store.SetWebPreviewRequested(0);

    m_loop.run();

    HistoryLogger().Write("KOVRA HTTP server stoped");
    Shutdown();
    return true;
}

void HttpServiceModule::Shutdown()
{
    StopListening();
    m_requests.clear();
    RemoveUsers();
    m_live->ReleaseAll();
    m_new_info_event.close();
}

void HttpServiceModule::request_stop()
{
    if (m_request_stop)
        m_request_stop();
}

void HttpServiceModule::watch_new_info()
{
    // If the event cannot be opened, m_new_info_event stays closed. AlarmInformation() then comes
    // back here for each block, so the information is read afresh each time instead of on a
    // signal.
    auto event = platform::NamedEvent::open(kernel_object_name(kNewInfoEventName, KernelObjectKind::Event),
        platform::OpenMode::OpenOrCreate);
    if (event.ok()) {
        m_new_info_event = std::move(*event);
        (void)m_new_info_event.set();
    } else {
        m_store.LogError("The web server cannot watch for new alarm information: " + event.error().message);
    }
    m_info = load_info_settings(m_store);
    if (m_new_info_event.is_open())
        (void)m_new_info_event.reset();
}

const InfoSettings& HttpServiceModule::AlarmInformation()
{
    // A module that did not run the run step (tests) watches from its first block on.
    if (!m_new_info_event.is_open())
        watch_new_info();
    // The event is reset before the reading, not after it: a change made during the reading sets
    // it again and is picked up by the next block.
    if (m_new_info_event.is_open() && m_new_info_event.is_set()) {
        (void)m_new_info_event.reset();
        m_info = load_info_settings(m_store);
    }
    return m_info;
}

void HttpServiceModule::schedule_tick()
{
    // The next tick is set only after OnTick() has returned, so ticks do not overlap and the pause
    // counts from the end of the work. m_tick_timer then holds the new timer, the one the
    // destructor has to cancel.
    m_tick_timer = m_loop.add_timer(kRunLoopTick, [this] {
        OnTick();
        schedule_tick();
    });
}

void HttpServiceModule::OnTick()
{
    ReleaseDoneRequests();
    ExpireSessions();
    apply_run_time_limit();
    watch_win9x_stop();
    apply_random_user();
}

void HttpServiceModule::ExpireSessions()
{
    size_t before = m_sessions.size();
    m_sessions.ExpireSessions([this](CConnectSession& session) { LogSession(session); });
    // Compares with the count from before, so the release is asked for once, when the last session
    // goes, and not at each tick of an idle server.
    if (before > 0 && m_sessions.size() == 0)
        ReleaseLiveResources();
}

void HttpServiceModule::ReleaseLiveResources()
{
    m_live->ReleaseWhenIdle();
}

// Deletes the three picture files of each camera from the web root, then withdraws the preview
// request. The result of unlink is ignored, as a camera nobody looked at may have no files.
void HttpServiceModule::live_resources_released()
{
    for (int camera = 0; camera < kCameraCount; ++camera) {
        char folder[16];
        std::snprintf(folder, sizeof folder, platform::kCameraFolderFormat, camera);
        for (const char* name : { platform::kLivePicture, platform::kLiveWbmp, platform::kLiveGif }) {
            auto path = platform::join_path(m_web_root, std::string(folder) + "\\" + name);
            if (path.ok())
                ::unlink(path->c_str());
        }
    }
    m_store.SetWebPreviewRequested(0);
}

namespace {

bool camera_watches_an_installation(int camera)
{
    CameraSettings record;
    record.SetNumber(camera);
    record.Load();
    return record.WatchesAnInstallation();
}

} // namespace

// The shared picture is never changed. Where no block is due, the same pointer goes back, null
// included; otherwise the caller gets a new string that holds the picture with its block.
std::shared_ptr<const std::string> HttpServiceModule::AddInfoBlock(int camera, const CRequest& request,
    std::shared_ptr<const std::string> picture)
{
    if (!picture || !wants_info_block(request.GetHeader("user-agent")))
        return picture;
    const InfoSettings& info = AlarmInformation();
    // Only a camera that watches another installation passes its comment on
    // (that installation's information); any other camera's comment is its
    // maker's text, never sent in place of this installation's information.
    std::string comment = m_live->Comment(camera);
    if (!comment.empty() && !camera_watches_an_installation(camera))
        comment.clear();
    // Either reason is enough: sending is enabled here, or a watched installation's comment has to
    // be passed on.
    if (!info.SendEnabled && comment.empty())
        return picture;
    InfoTextSources sources;
    sources.comment = comment;
    sources.info = &info;
    sources.state = m_store.GetAlarmState();
    // Declared outside the block so that the text is still alive when build_info_text() reads the
    // sources.
    std::optional<std::string> last_alarms;
    if (info.IncludeLastAlarms) {
        auto path = platform::join_path(m_install_root, std::string(platform::kDataFolder) + "\\" + platform::kLast5Log);
        if (path.ok())
            last_alarms = read_last_alarms(*path);
    }
    if (last_alarms)
        sources.last_alarms = *last_alarms;
    std::string text = build_info_text(sources);
    // The working buffer has a fixed size, so a larger picture has to leave before the copy, which
    // would otherwise run past the buffer's end.
    if (picture->size() > kPictureBufferSize)
        return picture;
    std::vector<uint8_t> buffer(kPictureBufferSize);
    std::copy(picture->begin(), picture->end(), buffer.begin());
    // The key is the whole cookie header as it came, empty without one.
    size_t length = add_info_block(buffer, picture->size(), text, request.GetHeader("cookie"));
    return std::make_shared<const std::string>(reinterpret_cast<const char*>(buffer.data()), length);
}

void HttpServiceModule::apply_run_time_limit()
{
    const HttpServerSettings& settings = Settings();
    if (settings.GetRunMode() != int32_t(ServerRunMode::AfterAlarm))
        return;
    auto now = platform::current_clock().steady_now();
    // Counts whole minutes, so a limit of 2 hours holds through minute 120 and the request goes
    // out once 121 full minutes have passed.
    if (whole_minutes(m_start_time, now) <= int64_t(settings.GetRunHours()) * 60)
        return;
    // The tick comes here again and again after the limit; this keeps the requests
    // kStopRequestRepeat apart while the server waits to be stopped.
    if (m_next_stop_request && now < *m_next_stop_request)
        return;
    m_next_stop_request = now + kStopRequestRepeat;
    // Whoever stops the server (the engine) holds the event; without it
    // nobody would see the request.
    (void)platform::signal_event_if_exists(kernel_object_name(kStopHttpServerEvent, KernelObjectKind::Event));
}

void HttpServiceModule::watch_win9x_stop()
{
    if (!m_store.IsWin9x())
        return;
    auto event = platform::NamedEvent::open(kernel_object_name(kStopHttpServerWin9xEvent, KernelObjectKind::Event),
        platform::OpenMode::OpenExisting);
    // Reset before stopping, so that the same signal does not end a server started later as well.
    // An event that does not exist counts as no request.
    if (event.ok() && event->is_set()) {
        (void)event->reset();
        request_stop();
    }
}

// Keeps a user available from an alarm until its time is up. Inactive and without alarm it waits;
// an alarm makes it active and starts the time. Expiry removes the users, and
// m_random_user_expired then holds off a new one until the alarm has ended.
void HttpServiceModule::apply_random_user()
{
    if (!Settings().GetRandomUserMode())
        return;
    bool in_alarm = m_store.GetAlarmState() == AlarmState::Alarm;
    auto now = platform::current_clock().steady_now();
    if (!m_random_user_active) {
        if (!in_alarm) {
            m_random_user_expired = false;
            return;
        }
        if (m_random_user_expired)
            return;
        // A user left over from an earlier alarm is kept and only its time starts anew.
        if (m_users.empty())
            LoadUsers();
        m_random_user_time = now;
        m_random_user_active = true;
        return;
    }
    if (whole_minutes(m_random_user_time, now) > int64_t(Settings().GetPasswordExpiryHours()) * 60) {
        RemoveUsers();
        m_random_user_active = false;
        // With an expiry of 2 hours and an alarm that goes on, the users go after 121 whole
        // minutes and the flag is set; the same alarm then loads no new ones. If the alarm is
        // already over, the next one may do so at once.
        m_random_user_expired = in_alarm;
    } else if (!in_alarm) {
        m_random_user_active = false; // the user stays until it expires in a later alarm
    }
}

platform::Status HttpServiceModule::StartListening()
{
    StopListening();
    int configured = m_configured_port;
    m_start_time = platform::current_clock().steady_now();
    // Port 0 lets the system choose a free port and is accepted only when the limits allow it.
    bool any_port = configured == 0 && m_limits.any_free_port;
    // The check also protects the cast to 16 bits below, where 65536 would turn into 0.
    if (!any_port && (configured < 1 || configured > 65535)) {
        HistoryLogger().WriteError(port_error_text(nullptr, configured));
        return platform::make_error(platform::ErrorCode::InvalidArgument, "no valid port: " + std::to_string(configured));
    }
    raise_descriptor_limit();
    auto listening = platform::AsyncSocket::listen_ipv4(uint16_t(configured), m_limits.backlog);
    if (!listening.ok()) {
        HistoryLogger().WriteError(port_error_text(&listening.error(), configured));
        return listening.error();
    }
    // Held locally until start() has succeeded: on failure it is destroyed on return and
    // m_listener stays empty.
    auto listener = std::make_unique<CListenSocket>(*this, std::move(*listening));
    if (auto started = listener->start(); !started.ok()) {
        platform::show_prompt({ platform::kWebServerProgram, "Can't start server!", platform::PromptIcon::Error, platform::PromptButtons::Ok });
        HistoryLogger().WriteError("The web server cannot watch its listening socket: " + started.error().message);
        return started;
    }
    // Asked of the listener, because with a configured port of 0 the real number is known only
    // now.
    m_port = listener->port();
    m_listener = std::move(listener);
    return {};
}

void HttpServiceModule::StopListening()
{
    m_listener.reset();
}

void HttpServiceModule::AddRequest(CRequest* request)
{
    m_requests.push_back(RequestRef::share(request));
}

void HttpServiceModule::ReleaseDoneRequests()
{
    // Logging and removal happen in one step, so a finished request is logged once. Requests
    // dropped by Shutdown() or the destructor are not logged.
    std::erase_if(m_requests, [this](const RequestRef& request) {
        if (!request->done)
            return false;
        LogHit(*request);
        return true;
    });
}

void HttpServiceModule::LogHit(const CRequest& request)
{
    if (!m_log_hits)
        return;
    // The watching installation fetches live pictures without pause.
    if (request.head.target.find(platform::kLivePicture) != std::string::npos
        || request.address.find(platform::kLivePicture) != std::string::npos)
        return;
    m_web_log.Append(request.request_time, hit_line(request));
}

void HttpServiceModule::LogSession(const CConnectSession& session)
{
    if (!m_log_hits)
        return;
    auto now = platform::current_clock().now();
    m_web_log.Append(now, session_line(session, now));
}

// Rereads the settings at most once a second, however many requests ask. The reference leads to
// m_settings itself, so a later call may change the values seen through it.
const HttpServerSettings& HttpServiceModule::Settings()
{
    auto now = platform::current_clock().steady_now();
    if (now - m_settings_loaded >= kSettingsReload) {
        m_settings.Load();
        m_settings_loaded = now;
    }
    return m_settings;
}

// Only checks: the counts change in connection_started() and connection_ended(), so an admitted
// connection must be reported there to count against the limits.
bool HttpServiceModule::admit_connection(const std::string& address)
{
    auto found = m_connections_per_address.find(address);
    size_t from_address = found == m_connections_per_address.end() ? 0 : found->second;
    if (m_connections.size() < m_limits.max_connections && from_address < m_limits.max_connections_per_address)
        return true;
    log_refusal(address);
    return false;
}

void HttpServiceModule::log_refusal(const std::string& address)
{
    auto now = platform::current_clock().steady_now();
    // Entries a minute old are dropped first, which allows one line per address and minute and
    // keeps the table from growing with old addresses.
    std::erase_if(m_refusal_logged, [&](const auto& entry) { return now - entry.second >= kRefusalLogInterval; });
    if (m_refusal_logged.contains(address))
        return;
    m_refusal_logged.emplace(address, now);
    HistoryLogger().WriteError("Too many connections: a connection from " + address + " was closed");
}

void HttpServiceModule::connection_started(CRequestSocket* socket, const std::string& address)
{
    m_connections.insert(socket);
    // A new address starts at 0 and becomes 1. connection_ended() must be given the same address
    // text, or this count would never fall.
    ++m_connections_per_address[address];
}

void HttpServiceModule::connection_ended(CRequestSocket* socket, const std::string& address)
{
    m_connections.erase(socket);
    // Counts down only when the address is found: 2 becomes 1 and stays, 1 becomes 0 and the entry
    // goes, so the table holds only addresses with open connections.
    if (auto found = m_connections_per_address.find(address); found != m_connections_per_address.end() && --found->second == 0)
        m_connections_per_address.erase(found);
}

} // namespace kov::web
