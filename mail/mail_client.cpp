/*
 * Mails one text or a set of pictures over SMTP, with everything a call needs held in a context
 * object that lives only for that call. A public method first passes the account check, then
 * registers a fresh run flag, builds the context, sends through it and writes the result before
 * the context is destroyed. Each send takes the dial-up line if needed, opens its own SMTP session
 * and turns a failure into a text for the prompt and the log. The run flag is the only state
 * shared with another thread: Cancel clears it under the lock, and the sends watch it.
 */
#include "mail/mail_client.h"

#include "foundation/account_checks.h"
#include "foundation/dialup_line.h"
#include "foundation/history_logger.h"
#include "foundation/markup_escape.h"
#include "foundation/message_poster.h"
#include "foundation/record_support.h"
#include "foundation/settings_store.h"
#include "foundation/system_time_fields.h"
#include "platform/curl_session.h"
#include "platform/file_names.h"
#include "platform/paths.h"
#include "platform/prompt.h"
#include "platform/shared_file.h"
#include "platform/smtp_connection.h"
#include "uplink/recipient_settings.h"
#include "uplink/smtp_settings.h"

#include <optional>

namespace kov {

// What one call of the client works with, built when the call begins.
class MailCall {
public:
    MailCall(std::shared_ptr<std::atomic<bool>> run, bool show)
        : m_run(std::move(run))
        , m_show(show)
    {
        // The list is read once here, so every send of the call works on the same recipients even
        // if the stored list changes meanwhile.
        m_recipients = read_numbered_records(m_store, kEmailList, EmailSettings().record());
    }

    // Gives the call's use of the line back, once.
    ~MailCall()
    {
        // The test is on the attempt and not on its success, so a dial that failed is followed by
        // a HangUp too.
        if (m_dial_tried)
            m_line.HangUp();
    }

    // A copy would hang up the line a second time when it is destroyed.
    MailCall(const MailCall&) = delete;
    MailCall& operator=(const MailCall&) = delete;

    const std::vector<EmailRecord>& recipients() const { return m_recipients; }
    bool cancelled() const { return !m_run->load(); }
    bool result() const { return m_result; }

    // One message to each enabled recipient, one session each.
    void send_text(std::string_view text)
    {
        for (const auto& recipient : m_recipients) {
            // The flag is checked before each recipient. A cancelled call gets result false here
            // without going through fail(), so this path shows no prompt and logs nothing.
            if (cancelled()) {
                m_result = false;
                return;
            }
            // A skipped recipient leaves the result alone: a list with nobody enabled ends as
            // success.
            if (recipient.Enabled == 0)
                continue;
            platform::MailMessage message = message_for({ address_of(recipient) });
            set_body(message, text);
            send(message);
        }
    }

    // One message with `pictures` to every picture recipient at once.
    void send_pictures(std::string_view pictures)
    {
        std::vector<platform::MailAddress> addresses;
        for (const auto& recipient : m_recipients) {
            if (recipient.Enabled != 0 && recipient.AttachPictures != 0)
                addresses.push_back(address_of(recipient));
        }
        const std::vector<std::string> paths = split_picture_list(pictures);
        // Nothing to send counts as success, and returning here keeps the line from being dialled
        // for it.
        if (addresses.empty() || paths.empty())
            return;
        platform::MailMessage message = message_for(std::move(addresses));
        for (const auto& path : paths) {
            // All pictures are read before send() is reached, so one unreadable file drops the
            // whole mail before any dial or session.
            auto attachment = read_picture(path);
            if (!attachment) {
                fail(send_failed_text(""));
                return;
            }
            message.attachments.push_back(std::move(*attachment));
        }
        send(message);
    }

    // Records a failure. The result only ever goes from true to false, so a later send that
    // succeeds cannot hide an earlier failure.
    void fail(const std::string& text)
    {
        m_result = false;
        if (m_show)
            platform::show_prompt({ kMailErrorTitle, text, platform::PromptIcon::Error, platform::PromptButtons::Ok });
        m_log.WriteCom(text);
    }

private:
    static platform::MailAddress address_of(const EmailRecord& recipient)
    {
        return { text_field(recipient.Name), text_field(recipient.Address) };
    }

    platform::MailMessage message_for(std::vector<platform::MailAddress> recipients) const
    {
        platform::MailMessage message;
        message.sender = { m_smtp.GetSenderName(), m_smtp.GetSenderAddress() };
        message.recipients = std::move(recipients);
        message.subject = kAlarmMailSubject;
        message.priority = m_smtp.GetPriority();
        message.charset = m_smtp.GetCharset();
        return message;
    }

    // The HTML flag and the body are set together, because escaped text sent as plain would show
    // its entities to the reader.
    void set_body(platform::MailMessage& message, std::string_view text) const
    {
        message.html = m_smtp.GetHtmlMessages();
        message.body = message.html ? html_mail_body(text) : std::string(text);
    }

    std::optional<platform::MailAttachment> read_picture(const std::string& path)
    {
        auto file = platform::SharedFile::open(path, platform::FileAccess::Read, platform::FileShare::Read,
            platform::FileDisposition::OpenExisting);
        // A failed open is carried over as a failed read, so one test below handles both.
        auto bytes = file ? file->read_all() : platform::Result<std::string>(file.error());
        if (!bytes) {
            m_log.WriteError("The picture " + path + " cannot be mailed: " + bytes.error().message);
            return std::nullopt;
        }
        // The mail shows only the file name: "/x/Data/cam0.jpg" has its last slash at 7 and is
        // attached as "cam0.jpg". A path without a slash is used whole.
        const size_t slash = path.find_last_of('/');
        return platform::MailAttachment { slash == std::string::npos ? path : path.substr(slash + 1),
            std::move(*bytes) };
    }

    platform::SmtpServer server() const
    {
        platform::SmtpServer server;
        server.host = m_smtp.GetHost();
        server.port = m_smtp.GetPort();
        server.bind_address = m_smtp.GetBindAddress();
        server.auth = static_cast<platform::SmtpAuthMethod>(m_smtp.GetAuthMethod());
        server.user = m_smtp.GetUserName();
        server.password = m_smtp.GetPassword();
        server.connect_bound = kSmtpConnectBound;
        server.inactivity_bound = kSmtpInactivityBound;
        return server;
    }

    // The first send of a call with auto connect on takes the line; a dial
    // that failed is not tried again by the call's later sends.
    void connect_line()
    {
        if (!m_smtp.GetAutoConnect() || m_dial_tried)
            return;
        // Set before the dial, so that a failed attempt also counts as the one this call may make.
        m_dial_tried = true;
        const int code = m_line.Connect(m_run.get(), kMailDialTimeout);
        // A failed dial makes the result false but does not stop send(), which still goes on to
        // the server.
        if (code != 0)
            fail(dial_failed_text(code));
    }

    void send(const platform::MailMessage& message)
    {
        connect_line();
        // The run flag goes along, so that a Cancel from another thread can reach a send already
        // in progress.
        const platform::SmtpResult sent = platform::SmtpConnection().send(server(), message, m_run.get());
        // The warning is logged whether or not the mail went out, and does not change the result.
        if (!sent.charset_warning.empty())
            m_log.WriteError("SMTP " + sent.charset_warning);
        if (sent.ok)
            return;
        // The stage picks the text: a failure while connecting also reports the curl code, a later
        // one only the server's last line.
        if (sent.failed_at == platform::SmtpStage::Connect)
            fail(connect_failed_text(sent.curl_code, sent.last_line));
        else
            fail(send_failed_text(sent.last_line));
    }

    // Shared with the client, so the flag outlives whichever of the two lets go of it first.
    std::shared_ptr<std::atomic<bool>> m_run;
    bool m_show;
    SettingsStore m_store;
    SmtpSettings m_smtp; // as stored now: a record saved since the last call counts
    std::vector<EmailRecord> m_recipients;
    HistoryLogger m_log;
    DialUpLine m_line;
    bool m_dial_tried { false };
    bool m_result { true };
};

namespace {

// On the NT family only the system account may use the client.
bool refused()
{
    return SettingsStore().IsNt() && !SystemAccountCheck::IsLocalSystem();
}

void show_sockets_failure()
{
    platform::show_prompt({ kMailErrorTitle, kSocketsFailedText, platform::PromptIcon::Error, platform::PromptButtons::Ok });
}

} // namespace

std::string connect_failed_text(int code, std::string_view last_response)
{
    // Code 7 with no response gives "SMTP Couldn't connect to server!, Error:7", a line break and
    // "Last Response: ".
    return "SMTP Couldn't connect to server!, Error:" + std::to_string(code) + "\nLast Response: "
        + std::string(last_response);
}

std::string send_failed_text(std::string_view last_response)
{
    return "SMTP Couldn't send message!\nLast Response:" + std::string(last_response);
}

std::string dial_failed_text(int code)
{
    return "SMTP Couldn't connect to the internet!, Error:" + std::to_string(code) + "\nLast";
}

std::vector<std::string> split_picture_list(std::string_view list)
{
    std::vector<std::string> paths;
    size_t start = 0;
    // With "<=" an empty list still makes one pass, whose blank piece is dropped. The last piece
    // sets end to the size, so start becomes size + 1 and the loop stops.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string_view::npos)
            end = list.size();
        std::string_view piece = list.substr(start, end - start);
        const size_t first = piece.find_first_not_of(" \t");
        if (first != std::string_view::npos) {
            // For " b.jpg " first is 1 and the last non-blank is at 5, so 5 - 1 + 1 = 5 characters
            // are kept.
            piece = piece.substr(first, piece.find_last_not_of(" \t") - first + 1);
            paths.emplace_back(piece);
        }
        start = end + 1;
    }
    return paths;
}

std::string html_mail_body(std::string_view text)
{
    // Escaping has to come first: done afterwards, it would turn the added "<br>" tags into
    // visible text.
    const std::string escaped = html_escaped(text);
    std::string body;
    for (size_t at = 0; at < escaped.size(); ++at) {
        if (escaped[at] == '\r' && at + 1 < escaped.size() && escaped[at + 1] == '\n')
            continue; // the "\n" that follows makes the break
        // "a\r\nb" gives one break, while a lone "\r" or "\n" gives one each, so "a\n\nb" keeps
        // its empty line.
        if (escaped[at] == '\n' || escaped[at] == '\r')
            body += "<br>";
        else
            body += escaped[at];
    }
    return body;
}

MailClient::MailClient() = default;

std::shared_ptr<std::atomic<bool>> MailClient::begin_call()
{
    // A new flag for each call means a Cancel aimed at an earlier call cannot stop this one.
    auto run = std::make_shared<std::atomic<bool>>(true);
    std::lock_guard lock(m_call_lock);
    m_call_run = run;
    return run;
}

void MailClient::end_call()
{
    std::lock_guard lock(m_call_lock);
    m_call_run.reset();
}

void MailClient::Cancel()
{
    // The lock keeps begin_call() and end_call() from swapping the pointer between the test and
    // the store.
    std::lock_guard lock(m_call_lock);
    if (m_call_run)
        m_call_run->store(false);
}

void MailClient::Edit(const std::function<void()>& show_dialog)
{
    if (!platform::network_stack_ready()) {
        show_sockets_failure();
        return;
    }
    if (refused())
        return;
    SettingsStore store;
    if (store.GetAdministratorLoggedIn() != 0 && store.GetUserLoggedIn() != 0)
        show_dialog();
}

void MailClient::run_sending_call(int32_t show, int32_t* result, const std::function<void(MailCall&)>& sends)
{
    // A refused call leaves *result as the caller set it, so it can be told apart from a failed
    // one, which writes 0.
    if (refused() || !result)
        return;
    auto run = begin_call();
    {
        // The inner block destroys the context, and so hangs up the line, before end_call() drops
        // the flag.
        MailCall call(run, show != 0);
        sends(call);
        *result = call.result() ? 1 : 0;
    }
    end_call();
}

void MailClient::Test(int32_t* var)
{
    if (!platform::network_stack_ready()) {
        show_sockets_failure();
        return;
    }
    if (refused() || !var)
        return;
    auto run = begin_call();
    {
        // Failures of a test are shown regardless, as there is no parameter to ask for it.
        MailCall call(run, true);
        // The last enabled recipient gives the text and the picture flag; the
        // e-mail editor keeps only the recipient under test while it tests.
        std::optional<std::string> text;
        bool with_picture = false;
        SettingsStore store;
        const TimeBase base = store.UseUtc() != 0 ? TimeBase::Utc : TimeBase::Local;
        for (const auto& recipient : call.recipients()) {
            if (recipient.Enabled == 0)
                continue;
            text = kAlarmMessagePrefix + alarm_message_time_stamp(platform::current_clock().now(), base)
                + "test email to " + text_field(recipient.Name) + " !";
            with_picture = recipient.AttachPictures != 0;
        }
        // Starts as false, so a test without an enabled recipient reports 0, unlike the sending
        // methods, which report 1 for nothing to send.
        bool result = false;
        if (text) {
            call.send_text(*text);
            result = call.result();
            // The picture mail follows only when each text mail went out.
            if (result && with_picture) {
                auto picture = platform::join_path(store.RootFolder(), std::string(platform::kDataFolder) + "\\" + platform::kTestPicture);
                if (picture)
                    call.send_pictures(*picture);
                else
                    call.fail(send_failed_text(""));
                result = call.result();
            }
        }
        *var = result ? 1 : 0;
    }
    end_call();
}

void MailClient::SendSMTPPics(const char* sPictureString, int32_t bShowMes, int32_t* bResult)
{
    // A null list is treated as empty and ends as success without a send.
    run_sending_call(bShowMes, bResult, [&](MailCall& call) { call.send_pictures(sPictureString ? sPictureString : ""); });
}

void MailClient::SendSMTPMessage(const char* sMessage, int32_t bShowMes, int32_t* bResult)
{
    // A null text is mailed as an empty body.
    run_sending_call(bShowMes, bResult, [&](MailCall& call) { call.send_text(sMessage ? sMessage : ""); });
}

} // namespace kov
