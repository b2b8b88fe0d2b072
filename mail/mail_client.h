// The mail client: mails alarm texts and pictures through the owner's SMTP
// account to the e-mail recipients, and mails the test messages. The module
// kovsmtp serves it as its object; the SMTP settings dialog links it too.
//
// Every call builds its own context: the SMTP record as stored now, the
// recipients as one committed state of their list, one use of the dial-up
// line and a run flag of its own. A call dials at most once (its first send,
// with auto connect on) and gives its use of the line back once, at its end.
// Every failure is shown when the caller asks, written to the communication
// log, and makes the result 0; the remaining recipients are still tried.
//
// One thread calls the four methods at a time; Cancel may come from any
// thread and only clears the run flag of the call under way. The method
// names are the system's own.
#pragma once

#include "platform/clock.h"
#include "platform/hresult.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kov {

inline constexpr char kAlarmMailSubject[] = "KOVRA alarm mail";
inline constexpr char kSocketsFailedText[] = "Failed to initialise the Winsock stack\n";
inline constexpr char kMailErrorTitle[] = "Error";

// Every wait of a call ends: the dial, the connection and a silent server.
inline constexpr platform::Millis kMailDialTimeout { 60000 };
inline constexpr platform::Millis kSmtpConnectBound { 30000 };
inline constexpr platform::Millis kSmtpInactivityBound { 60000 };

// The three texts a failing step gives.
std::string connect_failed_text(int code, std::string_view last_response);
std::string send_failed_text(std::string_view last_response);
std::string dial_failed_text(int code);

// The paths of a picture list ("a.jpg, b.jpg"): split at ",", blanks around
// each trimmed, empty pieces skipped.
std::vector<std::string> split_picture_list(std::string_view list);

// The body of an HTML mail: the text escaped, its line breaks made "<br>".
std::string html_mail_body(std::string_view text);

class MailCall; // one call's context, mail_client.cpp

class MailClient {
public:
    MailClient();
    MailClient(const MailClient&) = delete;
    MailClient& operator=(const MailClient&) = delete;

    // Shows the SMTP settings dialog through `show_dialog` while an
    // administrator and a user are logged in at the console.
    void Edit(const std::function<void()>& show_dialog);
    // The test mails to the enabled recipients; *var 1 when they went out.
    void Test(int32_t* var);
    void SendSMTPPics(const char* sPictureString, int32_t bShowMes, int32_t* bResult);
    void SendSMTPMessage(const char* sMessage, int32_t bShowMes, int32_t* bResult);
    // Ends the call under way; nothing when there is none.
    void Cancel();

private:
    // The guard, then one call of `sends` with its context; *result from it.
    void run_sending_call(int32_t show, int32_t* result, const std::function<void(MailCall&)>& sends);
    std::shared_ptr<std::atomic<bool>> begin_call();
    void end_call();

    std::mutex m_call_lock;
    std::shared_ptr<std::atomic<bool>> m_call_run; // the run flag of the call under way
};

} // namespace kov
