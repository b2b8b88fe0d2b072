// The web server's settings: port, host name, logging, when it runs and the
// random web user of an alarm. A record of 616 bytes, value "Binary1" of
// section "COMM\\HTTPSVR", guarded by "KOVRAHttpDBMutex" while it is loaded or
// saved. The in-memory fields are not locked: one object per thread.
#pragma once

#include "foundation/record_support.h"
#include "foundation/settings_store.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kov {

inline constexpr char kHttpServerSettingsSection[] = "COMM\\HTTPSVR";
inline constexpr char kHttpServerSettingsMutexName[] = "KOVRAHttpDBMutex";

// How the server names itself.
enum class ServerNameMode : int32_t {
    ComputerName = 0,
    FixedName = 1, // a fixed DNS name or IP address
    DynamicIp = 2, // the dynamic IP service
};

// When the server runs.
enum class ServerRunMode : int32_t {
    Always = 0,
    WhileGuarding = 1,
    AfterAlarm = 2, // from an alarm, for the run hours
};

struct HttpServerRecord {
    int32_t Port;
    int32_t NameMode;
    int32_t LogHits;
    int32_t FolderListing;
    int32_t Enabled;
    int32_t DisplayIcons;
    char DnsName[128];
    char reserved_152[260];
    int32_t reserved_412;
    char reserved_416[128];
    int32_t RunHours;
    int32_t RunMode;
    int32_t RandomUserMode;
    int32_t reserved_556;
    int32_t PasswordExpiryHours;
    char RandomUserName[10];
    char RandomPassword[10];
    uint8_t reserved_584[32];
};

static_assert(std::endian::native == std::endian::little, "the record is stored in the machine's own byte order");
static_assert(sizeof(HttpServerRecord) == 616);
static_assert(offsetof(HttpServerRecord, DisplayIcons) == 20);
static_assert(offsetof(HttpServerRecord, DnsName) == 24);
static_assert(offsetof(HttpServerRecord, reserved_412) == 412);
static_assert(offsetof(HttpServerRecord, RunHours) == 544);
static_assert(offsetof(HttpServerRecord, RunMode) == 548);
static_assert(offsetof(HttpServerRecord, RandomUserMode) == 552);
static_assert(offsetof(HttpServerRecord, reserved_556) == 556);
static_assert(offsetof(HttpServerRecord, PasswordExpiryHours) == 560);
static_assert(offsetof(HttpServerRecord, RandomUserName) == 564);
static_assert(offsetof(HttpServerRecord, RandomPassword) == 574);
static_assert(offsetof(HttpServerRecord, reserved_584) == 584);

// Port 16080, the computer's name, hits logged, enabled, always running.
HttpServerRecord default_http_server_record();

class HttpServerSettings {
public:
    // Starts from the defaults and loads the stored record; when there is
    // none yet, saves the defaults, in the same hold of the mutex.
    HttpServerSettings();

    void Load();
    void Save();
    void LoadSettings() { Load(); }
    void SaveSettings() { Save(); }

    // The fixed name in mode 1, the computer's name in mode 0, "" in mode 2.
    std::string HostName() const;

    int32_t GetPort() const { return m_record.Port; }
    void SetPort(int32_t port) { m_record.Port = port; }
    int32_t GetNameMode() const { return m_record.NameMode; }
    void SetNameMode(int32_t mode) { m_record.NameMode = mode; }
    int32_t GetLogHits() const { return m_record.LogHits; }
    void SetLogHits(int32_t on) { m_record.LogHits = on; }
    int32_t GetFolderListing() const { return m_record.FolderListing; }
    void SetFolderListing(int32_t on) { m_record.FolderListing = on; }
    int32_t GetEnabled() const { return m_record.Enabled; }
    void SetEnabled(int32_t on) { m_record.Enabled = on; }
    int32_t GetDisplayIcons() const { return m_record.DisplayIcons; }
    void SetDisplayIcons(int32_t on) { m_record.DisplayIcons = on; }
    std::string GetDnsName() const { return text_field(m_record.DnsName); }
    void SetDnsName(std::string_view text) { set_text_field(m_record.DnsName, text); }
    int32_t GetRunHours() const { return m_record.RunHours; }
    void SetRunHours(int32_t hours) { m_record.RunHours = hours; }
    int32_t GetRunMode() const { return m_record.RunMode; }
    void SetRunMode(int32_t mode) { m_record.RunMode = mode; }
    int32_t GetRandomUserMode() const { return m_record.RandomUserMode; }
    void SetRandomUserMode(int32_t on) { m_record.RandomUserMode = on; }
    int32_t GetPasswordExpiryHours() const { return m_record.PasswordExpiryHours; }
    void SetPasswordExpiryHours(int32_t hours) { m_record.PasswordExpiryHours = hours; }
    std::string GetRandomUserName() const { return text_field(m_record.RandomUserName); }
    void SetRandomUserName(std::string_view text) { set_text_field(m_record.RandomUserName, text); }
    std::string GetRandomPassword() const { return text_field(m_record.RandomPassword); }
    void SetRandomPassword(std::string_view text) { set_text_field(m_record.RandomPassword, text); }

    const HttpServerRecord& record() const { return m_record; }

private:
    SettingsStore m_store;
    HttpServerRecord m_record;
    platform::NamedMutex m_mutex;
};

} // namespace kov
