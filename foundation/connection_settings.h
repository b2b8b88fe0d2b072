// How the computer reaches the Internet (not at all, the local network with
// optional proxies, or a dial-up entry with the provider's log-in), the
// communication-log switch and the alarm times that bound how long the line
// is kept. Stored sealed as "COMM\CONNECT"/"Binary1" (356 bytes, a format
// other programs read: offsets never move), guarded by "KOVRAConnectionMutex".
// One object per user and thread; Load and Save hold the mutex for their one
// registry access only, never together with another record's mutex.
#pragma once

#include "foundation/settings_store.h"
#include "platform/named_mutex.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace kov {

inline constexpr char kConnectionSection[] = "COMM\\CONNECT";
inline constexpr char kConnectionValueName[] = "Binary1";
inline constexpr char kConnectionMutexName[] = "KOVRAConnectionMutex";

inline constexpr size_t kConnectionTextSize = 32;

// Texts are zero-terminated 8-bit strings padded to their width.
struct ConnectionRecord {
    char EntryName[kConnectionTextSize];
    int32_t NoConnection;
    char reserved_36[kConnectionTextSize];
    char reserved_68[kConnectionTextSize];
    int32_t MinAlarmMinutes;
    int32_t MaxAlarmMinutes;
    int32_t CommLog;
    int32_t reserved_112;
    int32_t HttpProxyOn;
    char HttpProxyHost[kConnectionTextSize];
    char HttpProxyPort[kConnectionTextSize]; // decimal text
    int32_t FtpProxyOn;
    char FtpProxyHost[kConnectionTextSize];
    char FtpProxyPort[kConnectionTextSize]; // decimal text
    char ProviderPassword[kConnectionTextSize];
    char ProviderUser[kConnectionTextSize];
    char ProviderDomain[kConnectionTextSize];
    int32_t reserved_348;
    int32_t UseModem;
};

inline constexpr size_t kConnectionRecordSize = 356;
static_assert(sizeof(ConnectionRecord) == kConnectionRecordSize);
static_assert(std::has_unique_object_representations_v<ConnectionRecord>, "every byte is part of the format");
static_assert(offsetof(ConnectionRecord, NoConnection) == 32);
static_assert(offsetof(ConnectionRecord, MinAlarmMinutes) == 100);
static_assert(offsetof(ConnectionRecord, MaxAlarmMinutes) == 104);
static_assert(offsetof(ConnectionRecord, CommLog) == 108);
static_assert(offsetof(ConnectionRecord, HttpProxyOn) == 116);
static_assert(offsetof(ConnectionRecord, HttpProxyHost) == 120);
static_assert(offsetof(ConnectionRecord, HttpProxyPort) == 152);
static_assert(offsetof(ConnectionRecord, FtpProxyOn) == 184);
static_assert(offsetof(ConnectionRecord, FtpProxyHost) == 188);
static_assert(offsetof(ConnectionRecord, FtpProxyPort) == 220);
static_assert(offsetof(ConnectionRecord, ProviderPassword) == 252);
static_assert(offsetof(ConnectionRecord, ProviderUser) == 284);
static_assert(offsetof(ConnectionRecord, ProviderDomain) == 316);
static_assert(offsetof(ConnectionRecord, UseModem) == 352);

// Connect nowhere, dial-up type, alarm times of 3 and 20 minutes, log off.
ConnectionRecord default_connection_record();

class ConnectionSettings {
public:
    // The defaults; opens (or creates) the mutex. Reads nothing.
    ConnectionSettings();
    virtual ~ConnectionSettings();
    ConnectionSettings(const ConnectionSettings&) = delete;
    ConnectionSettings& operator=(const ConnectionSettings&) = delete;

    // Reads the stored record; a missing or damaged one leaves what the
    // object held. Reload does the same.
    void Load();
    void Reload() { Load(); }
    // Writes the record as held, reserved fields as they were read.
    void Save();

    // Getters return what the object holds; texts are zero-terminated in the
    // object and valid while it lives. Setters change the object only (the
    // caller saves); a text longer than 31 characters is cut there.
    const char* GetEntryName() const { return m_record.EntryName; }
    void SetEntryName(std::string_view text);
    int32_t GetNoConnection() const { return m_record.NoConnection; }
    void SetNoConnection(int32_t value) { m_record.NoConnection = value; }
    int32_t GetMinAlarmMinutes() const { return m_record.MinAlarmMinutes; }
    void SetMinAlarmMinutes(int32_t value) { m_record.MinAlarmMinutes = value; }
    int32_t GetMaxAlarmMinutes() const { return m_record.MaxAlarmMinutes; }
    void SetMaxAlarmMinutes(int32_t value) { m_record.MaxAlarmMinutes = value; }
    int32_t GetCommLog() const { return m_record.CommLog; }
    void SetCommLog(int32_t value) { m_record.CommLog = value; }
    int32_t GetHttpProxyOn() const { return m_record.HttpProxyOn; }
    void SetHttpProxyOn(int32_t value) { m_record.HttpProxyOn = value; }
    const char* GetHttpProxyHost() const { return m_record.HttpProxyHost; }
    void SetHttpProxyHost(std::string_view text);
    const char* GetHttpProxyPort() const { return m_record.HttpProxyPort; }
    void SetHttpProxyPort(std::string_view text);
    int32_t GetFtpProxyOn() const { return m_record.FtpProxyOn; }
    void SetFtpProxyOn(int32_t value) { m_record.FtpProxyOn = value; }
    const char* GetFtpProxyHost() const { return m_record.FtpProxyHost; }
    void SetFtpProxyHost(std::string_view text);
    const char* GetFtpProxyPort() const { return m_record.FtpProxyPort; }
    void SetFtpProxyPort(std::string_view text);
    const char* GetProviderPassword() const { return m_record.ProviderPassword; }
    void SetProviderPassword(std::string_view text);
    const char* GetProviderUser() const { return m_record.ProviderUser; }
    void SetProviderUser(std::string_view text);
    const char* GetProviderDomain() const { return m_record.ProviderDomain; }
    void SetProviderDomain(std::string_view text);
    int32_t GetUseModem() const { return m_record.UseModem; }
    void SetUseModem(int32_t value) { m_record.UseModem = value; }

    const ConnectionRecord& record() const { return m_record; }

private:
    ConnectionRecord m_record;
    SettingsStore m_store;
    platform::NamedMutex m_mutex;
};

} // namespace kov
