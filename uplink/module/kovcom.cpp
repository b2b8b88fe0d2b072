// The connection module: the alarm uploads for the engine, the tests of an
// SMS number and an e-mail address for the editors, the central server's
// picture index and pictures for the history viewer, the update check, the
// dynamic-IP report, the hang-up of the shared line, and the removal of the
// alarm site from the homepage.
//
// Every object of a process shares one line holder and one central-server
// session. Each holds at most one use of the dial-up line, so a caller that
// connects at every refresh and hangs up once at its end leaves the line's
// user count where it found it. Every method returns S_OK, also when its
// guard refuses; results go through the out-parameters, which a refused call
// leaves as they were.
#include "foundation/account_checks.h"
#include "foundation/connection_settings.h"
#include "foundation/dialup_line.h"
#include "foundation/ftp_settings.h"
#include "foundation/history_logger.h"
#include "foundation/message_poster.h"
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "foundation/os_version.h"
#include "foundation/settings_store.h"
#include "foundation/system_time_fields.h"
#include "platform/clock.h"
#include "platform/component.h"
#include "platform/component_module.h"
#include "platform/file_names.h"
#include "platform/paths.h"
#include "platform/prompt.h"
#include "platform/trace_points.h"
#include "uplink/connection_worker.h"
#include "uplink/ftp_session.h"
#include "uplink/recipient_settings.h"
#include "uplink/server_session.h"
#include "uplink/smtp_settings.h"
#include "uplink/update_state.h"

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kov {

namespace {

inline constexpr char kNotSent[] = "No message is send.\r\nPlease check your connection.";
inline constexpr char kEmailSent[] = "KOVRA alarm test email send.\r\nPlease check your email.";
inline constexpr char kSmsSent[] = "KOVRA alarm test SMS send.\r\nPlease check the the mobile phone.";
inline constexpr char kClearSiteQuestion[] = "Clear your alarms on your website too ?";
inline constexpr char kFilesRemoved[] = "Files removed !";
inline constexpr char kNoFilesRemoved[] = "No files removed !";
inline constexpr char kNoWizardText[] = "Connection wizard is not available on this computer";
inline constexpr char kNoFtpSetupText[] = "FTP setup is not available on this computer";

// What every object of the process shares, made when the module is loaded
// and destroyed when it is unloaded.
struct ModuleConnection {
    OsVersion os;

    // The module's own line holder, never with a thread. Nothing cancels its
    // dials; every Connect and HangUp of it takes this lock for the call,
    // before the line's own locks.
    std::mutex line_turn;
    ConnectionWorker worker;

    // The module-wide central-server session (index 5), one request at a time.
    std::mutex session_turn;
    ServerSession session;

    // The alarm's worker, from StartAlarm to StopAlarm. Its thread outlives
    // the call that started it, so the module stays locked until it has
    // been joined.
    std::mutex alarm_turn;
    std::unique_ptr<ConnectionWorker> alarm;
    std::optional<platform::ModuleLock> alarm_hold;
    bool alarm_running { false };

    int connect()
    {
        std::lock_guard turn(line_turn);
        return worker.Connect(nullptr, kWorkerDialTimeout);
    }
    void hang_up()
    {
        std::lock_guard turn(line_turn);
        worker.HangUp();
    }
};

ModuleConnection& module_connection()
{
    static ModuleConnection connection;
    return connection;
}

// On the NT family only the system account is served.
bool not_system()
{
    return module_connection().os.IsNt() && !SystemAccountCheck::IsLocalSystem();
}

bool not_administrator()
{
    return module_connection().os.IsNt() && !SystemAccountCheck::IsAdministrator();
}

bool console_user_logged_in()
{
    SettingsStore store;
    return store.GetAdministratorLoggedIn() && store.GetUserLoggedIn();
}

void tell(const char* text, platform::PromptIcon icon = platform::PromptIcon::Information)
{
    platform::show_prompt({ platform::kConnectionModule, text, icon, platform::PromptButtons::Ok });
}

void tell_result(bool sent, const char* sent_text)
{
    if (sent)
        tell(sent_text);
    else
        tell(kNotSent, platform::PromptIcon::Warning);
}

// "KOVRA Alarm " + the time + `what` + the name + " !", and the time as the
// message's time stamp.
struct TestText {
    std::string text;
    SystemTimeFields time {};
};

TestText test_text(const char* what, const std::string& name)
{
    SettingsStore store;
    const TimeBase base = store.UseUtc() != 0 ? TimeBase::Utc : TimeBase::Local;
    const platform::SystemTime now = platform::current_clock().now();
    return { kAlarmMessagePrefix + alarm_message_time_stamp(now, base) + what + name + " !",
        system_time_fields(now, base) };
}

// Greeting and status on a fresh session, then the text; 1 when it was sent.
// `after_text` runs only when the text went out.
struct TextSend {
    bool greeted { false };
    bool sent { false };
};

TextSend send_test_text(const TestText& text, const std::function<bool(ServerSession&)>& after_text = {})
{
    ServerSession session;
    TextSend result;
    result.greeted = session.Hello(true) == 1 && session.Status(true) == 1;
    if (!result.greeted)
        return result;
    result.sent = session.SendTextMessage(text.text, true, text.time) == 1;
    if (result.sent && after_text)
        result.sent = after_text(session);
    return result;
}

void log_error(const char* text)
{
    HistoryLogger logger;
    logger.WriteError(text);
}

// The e-mail test through the owner's mail server: the mail client's own.
void test_email_through_owner()
{
    platform::ApartmentScope apartment(platform::ApartmentKind::SingleThreaded);
    int32_t result = 0;
    {
        platform::InterfacePtr<ISmtpClient> client;
        if (platform::succeeded(platform::component_runtime().create_instance(CLSID_SmtpClient, client)))
            client->Test(&result);
    }
    tell_result(result != 0, kEmailSent);
}

void test_email_through_server()
{
    EmailSettings entry;
    entry.Load(0);
    if (entry.GetName().empty() || entry.GetAddress().empty() || !entry.IsEnabled())
        return;
    auto& connection = module_connection();
    if (connection.connect() != 0) {
        tell(kNotSent, platform::PromptIcon::Warning);
    } else {
        const TestText text = test_text("test email to ", entry.GetName());
        const bool pictures = entry.GetAttachPictures();
        const TextSend send = send_test_text(text, [&](ServerSession& session) {
            if (!pictures)
                return true;
            auto picture = platform::join_path(SettingsStore().RootFolder(),
                std::string(platform::kDataFolder) + "\\" + platform::kTestPicture);
            return picture && session.SendTestPicture(*picture, true) == 1;
        });
        tell_result(send.sent, kEmailSent);
    }
    connection.hang_up();
}

class CONNECT final : public platform::ModuleObject<ICONNECT> {
public:
    // The module-wide state is made with the first object, in its creator's
    // identity, not by whichever caller comes first.
    CONNECT() { module_connection(); }

    HRESULT Edit() override
    {
        if (not_system())
            return platform::S_OK;
        log_error(kNoWizardText);
        return platform::S_OK;
    }

    HRESULT StartAlarm() override
    {
        if (not_system())
            return platform::S_OK;
        auto& connection = module_connection();
        std::lock_guard turn(connection.alarm_turn);
        if (connection.alarm_running)
            return platform::S_OK;
        connection.alarm_hold.emplace();
        connection.alarm = std::make_unique<ConnectionWorker>();
        connection.alarm->StartThread();
        connection.alarm_running = true;
        platform::trace_point("connection alarm start");
        return platform::S_OK;
    }

    HRESULT StopAlarm() override
    {
        if (not_system())
            return platform::S_OK;
        auto& connection = module_connection();
        std::lock_guard turn(connection.alarm_turn);
        if (!connection.alarm_running)
            return platform::S_OK;
        connection.alarm->StopThread();
        connection.alarm.reset();
        connection.alarm_running = false;
        connection.alarm_hold.reset();
        platform::trace_point("connection alarm stop");
        return platform::S_OK;
    }

    HRESULT TestEmailAddress() override
    {
        if (not_system())
            return platform::S_OK;
        const SmtpSettings smtp;
        if (!smtp.GetMailViaServer())
            test_email_through_owner();
        else if (console_user_logged_in())
            test_email_through_server();
        return platform::S_OK;
    }

    HRESULT TestSMSNumber() override
    {
        if (not_system() || !console_user_logged_in())
            return platform::S_OK;
        SmsSettings entry;
        entry.Load(0);
        if (entry.GetName().empty() || entry.GetPhoneNumber().empty() || !entry.IsEnabled())
            return platform::S_OK;
        auto& connection = module_connection();
        if (connection.connect() != 0) {
            tell(kNotSent, platform::PromptIcon::Warning);
        } else {
            const TextSend send = send_test_text(test_text("test SMS to ", entry.GetName()));
            tell_result(send.sent, kSmsSent);
        }
        connection.hang_up();
        return platform::S_OK;
    }

    HRESULT HangUp() override
    {
        if (not_system() && not_administrator())
            return platform::S_OK;
        module_connection().hang_up();
        return platform::S_OK;
    }

    // Always with messages and the line dialled, whatever the caller asks.
    HRESULT DoUpDate(int32_t, int32_t, int32_t* bretresult) override
    {
        if (not_administrator() || !bretresult)
            return platform::S_OK;
        UpdateState update;
        *bretresult = update.Run(true, true);
        return platform::S_OK;
    }

    // Leaves the line up for the pictures that follow; the caller hangs up.
    HRESULT NewIndex(const uint8_t* startTijd, int32_t* bretresult) override
    {
        if (not_system() || !bretresult)
            return platform::S_OK;
        if (!console_user_logged_in() || !startTijd) {
            *bretresult = 0;
            return platform::S_OK;
        }
        SystemTimeFields start {};
        std::memcpy(&start, startTijd, sizeof start);
        auto& connection = module_connection();
        connection.connect();
        std::lock_guard turn(connection.session_turn);
        ServerSession& session = connection.session;
        const bool fetched = session.Hello(true) == 1 && session.Status(true) == 1
            && session.RequestIndexFile(ServerCode::FirstIndex, start, true) == 1
            && session.RequestIndexFile(ServerCode::SecondIndex, start, true) == 1;
        *bretresult = fetched ? 1 : 0;
        return platform::S_OK;
    }

    // Relies on the line NewIndex left up: it does not dial.
    HRESULT SendAskPic(int32_t bshowmsg, uint32_t DBIndex, uint32_t DBTransIndex) override
    {
        if (not_system() || !console_user_logged_in())
            return platform::S_OK;
        auto& connection = module_connection();
        std::lock_guard turn(connection.session_turn);
        connection.session.RequestPicture(bshowmsg != 0, DBIndex, DBTransIndex);
        return platform::S_OK;
    }

    HRESULT DynamicIP(int32_t bshowmsg, int32_t* bresult) override
    {
        auto& connection = module_connection();
        bool reported = false;
        if (connection.connect() == 0) {
            std::lock_guard turn(connection.session_turn);
            reported = connection.session.Get(ServerCode::DynamicIp, bshowmsg != 0) == 1;
        }
        connection.hang_up();
        if (bresult)
            *bresult = reported ? 1 : 0;
        if (!reported && bshowmsg)
            tell(kNotSent, platform::PromptIcon::Warning);
        return platform::S_OK;
    }
};

class FTP final : public platform::ModuleObject<IFTP> {
public:
    FTP() { module_connection(); }

    HRESULT Edit() override
    {
        if (not_system() || !console_user_logged_in())
            return platform::S_OK;
        log_error(kNoFtpSetupText);
        return platform::S_OK;
    }

    HRESULT RemoveFTPDir() override
    {
        if (not_system() || !console_user_logged_in())
            return platform::S_OK;
        FtpSettings ftp;
        ConnectionSettings connection_record;
        connection_record.Load();
        if (!ftp.IsEnabled() || connection_record.GetNoConnection() != 0)
            return platform::S_OK;
        const auto answer = platform::show_prompt({ platform::kConnectionModule, kClearSiteQuestion,
            platform::PromptIcon::Question, platform::PromptButtons::YesNo });
        if (answer != platform::PromptAnswer::Yes)
            return platform::S_OK;
        // A line use of its own: the site removal is no user of the module's.
        DialUpLine line;
        if (line.Connect(nullptr, kWorkerDialTimeout) == 0) {
            FtpSession session;
            const bool removed = session.Maintain(true, kFtpRemoveSite) == 1;
            tell(removed ? kFilesRemoved : kNoFilesRemoved,
                removed ? platform::PromptIcon::Information : platform::PromptIcon::Warning);
        }
        line.HangUp();
        return platform::S_OK;
    }
};

constexpr platform::ModuleClass kClasses[] = {
    { class_registration(CLSID_CONNECT), &platform::create_module_object<CONNECT> },
    { class_registration(CLSID_FTP), &platform::create_module_object<FTP> },
};

} // namespace

} // namespace kov

KOV_MODULE(kov::type_library_of(kov::platform::kConnectionModule), kov::kClasses)
