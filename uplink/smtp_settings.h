// The owner's mail account and whether alarm mail goes through the central
// server or through that account: a record of 352 bytes, value "Binary1" of
// section "COMM\\SMTP", guarded by "KOVRASMTPMutex" for each registry access.
// The connection module and the mail client share it. The in-memory fields
// are not locked: one object per thread.
#pragma once

#include "foundation/record_support.h"
#include "foundation/settings_store.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kov {

inline constexpr char kSmtpSettingsSection[] = "COMM\\SMTP";
inline constexpr char kSmtpSettingsMutexName[] = "KOVRASMTPMutex";

enum class SmtpAuthMethod : int32_t { None = 0, CramMd5 = 1, Login = 2, Plain = 3 };
enum class MailPriority : int32_t { NoneDefined = 0, Low = 1, Normal = 2, High = 3 };

struct SmtpRecord {
    char SenderAddress[40];
    int32_t AuthMethod;
    int32_t Port;
    int32_t AutoConnect; // dial before sending
    char BindAddress[40]; // "" binds to any
    char Host[40];
    char SenderName[40];
    char UserName[40];
    char Password[40];
    char EncodingName[40]; // what the dialog shows for the charset
    char Charset[40];      // the MIME name
    int32_t MimeEncoded;
    int32_t HtmlMessages;
    int32_t Priority;
    int32_t reserved_344;
    int32_t MailViaServer; // 1: through the central server, 0: through this account
};

static_assert(std::endian::native == std::endian::little, "the record is stored in the machine's own byte order");
static_assert(sizeof(SmtpRecord) == 352);
static_assert(offsetof(SmtpRecord, AuthMethod) == 40);
static_assert(offsetof(SmtpRecord, Port) == 44);
static_assert(offsetof(SmtpRecord, AutoConnect) == 48);
static_assert(offsetof(SmtpRecord, BindAddress) == 52);
static_assert(offsetof(SmtpRecord, Host) == 92);
static_assert(offsetof(SmtpRecord, SenderName) == 132);
static_assert(offsetof(SmtpRecord, UserName) == 172);
static_assert(offsetof(SmtpRecord, Password) == 212);
static_assert(offsetof(SmtpRecord, EncodingName) == 252);
static_assert(offsetof(SmtpRecord, Charset) == 292);
static_assert(offsetof(SmtpRecord, MimeEncoded) == 332);
static_assert(offsetof(SmtpRecord, HtmlMessages) == 336);
static_assert(offsetof(SmtpRecord, Priority) == 340);
static_assert(offsetof(SmtpRecord, MailViaServer) == 348);

// A placeholder sender, port 25, dialling on, ISO-8859-1, MIME, high priority,
// mail through the central server.
SmtpRecord default_smtp_record();

class SmtpSettings {
public:
    // Starts from the defaults and loads the stored record; when there is
    // none, saves the defaults, in the same hold of the mutex. A record that
    // is there is never written back by a construction.
    SmtpSettings();

    void Load();
    void Save();

    std::string GetSenderAddress() const { return text_field(m_record.SenderAddress); }
    void SetSenderAddress(std::string_view text) { set_text_field(m_record.SenderAddress, text); }
    int32_t GetAuthMethod() const { return m_record.AuthMethod; }
    void SetAuthMethod(int32_t method) { m_record.AuthMethod = method; }
    int32_t GetPort() const { return m_record.Port; }
    void SetPort(int32_t port) { m_record.Port = port; }
    bool GetAutoConnect() const { return m_record.AutoConnect != 0; }
    void SetAutoConnect(bool on) { m_record.AutoConnect = on ? 1 : 0; }
    std::string GetBindAddress() const { return text_field(m_record.BindAddress); }
    void SetBindAddress(std::string_view text) { set_text_field(m_record.BindAddress, text); }
    std::string GetHost() const { return text_field(m_record.Host); }
    void SetHost(std::string_view text) { set_text_field(m_record.Host, text); }
    std::string GetSenderName() const { return text_field(m_record.SenderName); }
    void SetSenderName(std::string_view text) { set_text_field(m_record.SenderName, text); }
    std::string GetUserName() const { return text_field(m_record.UserName); }
    void SetUserName(std::string_view text) { set_text_field(m_record.UserName, text); }
    // Never written to a log line.
    std::string GetPassword() const { return text_field(m_record.Password); }
    void SetPassword(std::string_view text) { set_text_field(m_record.Password, text); }
    std::string GetEncodingName() const { return text_field(m_record.EncodingName); }
    void SetEncodingName(std::string_view text) { set_text_field(m_record.EncodingName, text); }
    std::string GetCharset() const { return text_field(m_record.Charset); }
    void SetCharset(std::string_view text) { set_text_field(m_record.Charset, text); }
    bool GetMimeEncoded() const { return m_record.MimeEncoded != 0; }
    void SetMimeEncoded(bool on) { m_record.MimeEncoded = on ? 1 : 0; }
    bool GetHtmlMessages() const { return m_record.HtmlMessages != 0; }
    void SetHtmlMessages(bool on) { m_record.HtmlMessages = on ? 1 : 0; }
    int32_t GetPriority() const { return m_record.Priority; }
    void SetPriority(int32_t priority) { m_record.Priority = priority; }
    bool GetMailViaServer() const { return m_record.MailViaServer != 0; }
    void SetMailViaServer(bool on) { m_record.MailViaServer = on ? 1 : 0; }

    const SmtpRecord& record() const { return m_record; }

private:
    SettingsStore m_store;
    SmtpRecord m_record;
    platform::NamedMutex m_mutex;
};

} // namespace kov
